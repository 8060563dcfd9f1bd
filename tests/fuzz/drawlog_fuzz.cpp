// drawlog_fuzz.cpp: fuzz target for the drawlog frame reader mtx_read_datos.
// The input's first four bytes are the frame size (rows, columns: signed 16-bit, as -x and -y
// give them; sizes too big for a quick run fall back to small ones), the fifth picks a memory or
// a file stream and its block size (small blocks make values straddle the blocks and stop the
// batch reads at every block's end); the rest is the drawlog.
// Every delivered frame must have the asked counts and hold exactly the values the reference
// reads (the lone sign keeping the value before it); the reader must stop where the reference
// says, with one warning naming the line and column when text stopped it, and a zero count must
// end with the allocation message and status -1. Mode bit 0x40 reads through mtx_read_frame with
// a drw_shape (values taken one by one while the first lines are counted): the same frames, the
// values of a frame cut by the end as the reference counts them, and the counts of values on
// the first lines that hold any. Mode bit 0x20 sets the stream and the reference lenient (with
// separators). Each input is read on one thread and on several (see the end), with each boundary
// scanner. Through mtx_read_frames (a few frames a call, read together on threads) the frames,
// the warning and the cut frame are the reference's too, and where the stream stands after each
// frame and at the end is where one thread reading frame by frame stands. Through
// mtx_read_frame_cells (on one thread), the frames as bytes where they are whole numbers of
// 0..255, the rows' padding zeros, and the places of one thread reading frame by frame too.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "fz_hooks.h"
#include "fz_ref.h"
#include "grilla.h"
#include "text_stream.h"

// Largest frame tried, in values: enough for every shape, small enough for a fast run.
static const uint64_t fz_max_values = 1u << 16;

static const size_t fz_blocks[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 5, 8, 16, 64, 4096};

// Where the reference stopped at text no number can begin (the reader warns there).
struct fz_stop {
    bool warned = false;
    long line = 0, column = 0;
};

// What the reference saw of the log's shape: the values of a frame the end cut short, and the
// line on which each value taken began.
struct fz_shape {
    uint64_t cut = 0;
    std::vector<long> value_lines;
};

// The frames the reference reads, until the reader's null result.
static std::vector<std::vector<float>> fz_expected(fz_ref *r, unsigned rows, unsigned cols, size_t limit, fz_stop *stop,
                                                   fz_shape *shape)
{
    std::vector<std::vector<float>> frames;
    while (frames.size() < limit) {
        std::vector<float> frame;
        frame.reserve((size_t)rows * cols);
        float dato = 0.0f;
        for (unsigned i = 0; i < rows; ++i) {
            for (unsigned j = 0; j < cols; ++j) {
                float v;
                long line, column;
                fz_ref_skip(r);
                fz_ref_where(r, &line, &column);
                txt_result k = fz_ref_float(r, &v);
                if (k == TXT_OK) {
                    dato = v;
                } else if (r->eof) {
                    shape->cut = frame.size();
                    return frames; // the end of the log
                } else if (k == TXT_NONE) {
                    stop->warned = true; // text no number begins: the log ends here, with a warning
                    fz_ref_where(r, &stop->line, &stop->column);
                    return frames;
                }
                frame.push_back(dato);
                shape->value_lines.push_back(line);
            }
            fz_ref_skip(r);
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

// The counts of values on the first lines that hold any, as drw_shape keeps them.
static std::vector<uint64_t> fz_line_counts(const std::vector<long> &value_lines)
{
    std::vector<uint64_t> counts;
    for (size_t k = 0; k < value_lines.size(); ++k) {
        if (k == 0 || value_lines[k] != value_lines[k - 1]) {
            if (counts.size() == DRW_LAYOUT_LINES) break;
            counts.push_back(0);
        }
        ++counts.back();
    }
    return counts;
}

// How one pass reads: `threads` for frames read on threads; batched: through mtx_read_frames, a few
// frames a call, each frame smaller than what is read on threads alone but the frames of a call
// together large enough (so that small frames are read together, in parts of 16 bytes or more).
struct fz_path {
    txt_scan scan;
    int threads;
    bool batched;
    bool cells = false; // through mtx_read_frame_cells, frame by frame
};

// Where one thread reading frame by frame, with the block the batched pass grows to, stands after
// each frame and at the end of the log (txt_tell counts the carriage returns of a block as read,
// so the block size shows in it).
struct fz_places {
    std::vector<uint64_t> ends;
    uint64_t tell = 0;
    long line = 0, column = 0;
    bool eof = false;
};

static fz_places fz_frame_by_frame(const uint8_t *text, size_t len, uint8_t mode, unsigned lenient, bool grow,
                                   int16_t rows, int16_t cols, bool *ok)
{
    fz_places places;
    txt_stream *s = nullptr;
    if (mode & 0x80) *ok = fz_open_file_stream(text, len, fz_blocks[mode & 15], &s);
    else s = txt_open_memory_sized(text, len, "fuzz.drw", fz_blocks[mode & 15]);
    if (!s) *ok = false;
    if (!*ok) return places;
    txt_set_lenient(s, lenient);
    if (grow) txt_grow_block(s, 16 * 128);
    drw_shape shape = {};
    while (matrix *m = mtx_read_frame(s, rows, cols, (mode & 0x40) ? &shape : nullptr)) {
        places.ends.push_back(txt_tell(s));
        mtx_drop(m);
    }
    places.tell = txt_tell(s);
    txt_where(s, &places.line, &places.column);
    places.eof = txt_eof(s);
    txt_close(s);
    return places;
}

static int fz_one(const uint8_t *data, size_t size, const fz_path &path)
{
    if (size < 5) return 0;
    int16_t rows, cols;
    memcpy(&rows, data, 2);
    memcpy(&cols, data + 2, 2);
    if ((uint64_t)(uint16_t)rows * (uint16_t)cols > fz_max_values) {
        rows = (int16_t)(data[0] % 9);
        cols = (int16_t)(data[2] % 9);
    }
    uint8_t mode = data[4];
    const uint8_t *text = data + 5;
    size_t len = size - 5;
    unsigned urows = (uint16_t)rows, ucols = (uint16_t)cols;
    if (txs_sniff(text, len) != TXS_PLAIN) return 0; // compressed: the decoding target's inputs

    fz_ref r = fz_ref_make(text, len);
    const bool with_shape = (mode & 0x40) != 0;
    const unsigned lenient = (mode & 0x20) ? TXT_LENIENT_NUMBERS | TXT_LENIENT_SEPARATORS : 0;
    r.lenient = lenient;
    txt_stream *s = nullptr;
    if (mode & 0x80) {
        if (!fz_open_file_stream(text, len, fz_blocks[mode & 15], &s)) return 0;
    } else {
        s = txt_open_memory_sized(text, len, "fuzz.drw", fz_blocks[mode & 15]);
    }
    FZ_CHECK(s, "stream not opened");
    txt_set_lenient(s, lenient);
    const size_t limit = len + 2; // every frame takes at least one byte
    std::vector<std::vector<float>> want;
    fz_stop stop;
    fz_shape want_shape;
    if (urows && ucols) want = fz_expected(&r, urows, ucols, limit, &stop, &want_shape);
    drw_shape shape = {};
    // Batched: calls of `want` frames; the frames of a call are handed out one by one below.
    const unsigned want_frames = path.batched ? 2 + (unsigned)(len % 7) : 0;
    const bool places_known = path.batched || path.cells;
    fz_places places;
    if (places_known && urows && ucols) {
        bool ok = true;
        drw_set_parallel(0, 0, 1);
        places = fz_frame_by_frame(text, len, mode, lenient, path.threads > 1, rows, cols, &ok);
        fz_clear_warnings();
        if (!ok) {
            txt_close(s);
            return 0;
        }
    }
    drw_set_parallel(path.batched ? (uint64_t)urows * ucols + 1 : 1, 16, path.threads);
    fz_clear_warnings();
    std::vector<matrix *> held;
    std::vector<uint64_t> held_ends;
    size_t held_at = 0;
    bool batch_ended = false;
    uint64_t frame_end = 0;
    const size_t stride = ((size_t)ucols + 63) / 64 * 64 + 64; // a line of padding past the row's
    std::vector<uint8_t> cell_memory(path.cells ? stride * urows + 64 : 0);
    uint8_t *const cells = path.cells ? (uint8_t *)(((uintptr_t)cell_memory.data() + 63) & ~(uintptr_t)63) : nullptr;
    auto next_frame = [&]() -> matrix * {
        if (path.cells) {
            // A shape only with mode 0x40, as the other paths: then the first frames come as
            // matrices while the first lines are counted.
            memset(cells, 0xAB, stride * urows);
            matrix *m = nullptr;
            const int kind = mtx_read_frame_cells(s, rows, cols, cells, stride, with_shape ? &shape : nullptr, &m);
            frame_end = txt_tell(s);
            FZ_CHECK((kind == 2) == (m != nullptr), "a matrix given without its kind, or the other way");
            if (kind != 1) return m;
            m = mtx_new(rows, cols);
            for (unsigned i = 0; i < urows; ++i) {
                for (unsigned j = 0; j < ucols; ++j) mtx_set(m, (uint16_t)(i + 1), (uint16_t)(j + 1), cells[i * stride + j]);
                for (size_t j = ucols; j < stride; ++j) FZ_CHECK(cells[i * stride + j] == 0, "a row's padding is not zero");
            }
            return m;
        }
        if (!path.batched) return with_shape ? mtx_read_frame(s, rows, cols, &shape) : mtx_read_datos(s, rows, cols);
        if (held_at == held.size()) {
            if (batch_ended) return nullptr;
            held.assign(want_frames, nullptr);
            held_ends.assign(want_frames, 0);
            const unsigned n = mtx_read_frames(s, rows, cols, held.data(), held_ends.data(), want_frames,
                                               with_shape ? &shape : nullptr);
            FZ_CHECK(n <= want_frames, "more frames than asked for");
            held.resize(n);
            held_at = 0;
            batch_ended = n < want_frames;
            if (n == 0) return nullptr;
        }
        frame_end = held_ends[held_at];
        return held[held_at++];
    };

    size_t got = 0;
    for (;;) {
        matrix *m = nullptr;
        fz_end end;
        bool returned = fz_call([&] { m = next_frame(); }, &end);
        if (!returned) {
            FZ_CHECK(urows == 0 || ucols == 0, "the reader ended the program on a frame it can hold");
            FZ_CHECK(end.status == -1 && end.out == "mtx_new: Error en la alocacion de la memoria\n",
                     "zero count: not the allocation message and status -1");
            break;
        }
        FZ_CHECK(urows && ucols, "a zero count did not end the program");
        if (!m) {
            FZ_CHECK(got == want.size(), "fewer frames than the reference reads");
            if (with_shape) {
                FZ_CHECK(shape.cut == want_shape.cut, "the values of the cut frame differ from the reference's");
                const std::vector<uint64_t> lines = fz_line_counts(want_shape.value_lines);
                FZ_CHECK(shape.layout_known, "the first lines are still being counted at the end");
                FZ_CHECK(shape.lines == lines.size(), "not as many lines counted as the reference's");
                for (size_t k = 0; k < lines.size(); ++k)
                    FZ_CHECK(shape.line_values[k] == lines[k], "values on a line differ from the reference's");
            }
            break;
        }
        if (with_shape && !batch_ended) FZ_CHECK(shape.cut == 0, "a cut frame told beside a whole one");
        FZ_CHECK(got < want.size(), "more frames than the reference reads");
        if (places_known) {
            FZ_CHECK(got < places.ends.size() && frame_end == places.ends[got],
                     "a frame's end differs from where one thread stands after it");
        }
        FZ_CHECK(m->Filas == urows && m->Columnas == ucols && m->ColExt == 0, "frame counts differ from the asked ones");
        const std::vector<float> &w = want[got];
        for (unsigned i = 0; i < urows; ++i)
            for (unsigned j = 0; j < ucols; ++j)
                FZ_CHECK(fz_same_float(mtx_get(m, (uint16_t)(i + 1), (uint16_t)(j + 1)), w[(size_t)i * ucols + j]),
                         "frame value differs from the reference");
        mtx_drop(m);
        FZ_CHECK(fz_live_matrices() == (int)(held.size() - held_at), "a frame outlives its release");
        ++got;
        FZ_CHECK(got <= limit, "the reader does not come to an end");
    }
    FZ_CHECK(fz_live_matrices() == 0, "a frame was left behind");
    if (places_known && urows && ucols) {
        long line, column;
        txt_where(s, &line, &column);
        FZ_CHECK(got == places.ends.size(), "not as many frames as one thread reads");
        FZ_CHECK(txt_tell(s) == places.tell && line == places.line && column == places.column &&
                     txt_eof(s) == places.eof,
                 "the stream stands elsewhere than after one thread's reading");
    }
    // One warning where the reading stopped at text, naming the file, line and column; none at
    // the end of the log. A reader given a shape may also tell, once, that the frames from one
    // on are shifted (a frame that ends inside a line): that line is judged apart.
    std::vector<fz_warning> w = fz_warnings();
    int shifts = 0;
    for (size_t k = 0; k < w.size();) {
        if (w[k].text.find("on are shifted") == std::string::npos) {
            ++k;
            continue;
        }
        FZ_CHECK(with_shape, "a shifted-frames line from a reader given no shape");
        FZ_CHECK(w[k].file == txt_name(s), "the shifted-frames line does not name the drawlog");
        ++shifts;
        w.erase(w.begin() + (long)k);
    }
    FZ_CHECK(shifts <= 1, "the shifted-frames line told more than once");
    if (stop.warned) {
        // A stop at the data's first text may be followed by one hint on what the file is.
        if (w.size() == 2) {
            FZ_CHECK(w[1].file == txt_name(s), "the hint does not name the drawlog");
            FZ_CHECK(w[1].text.find("not a drawlog") != std::string::npos || w[1].text.find("a header line?") != std::string::npos,
                     "a second line after the stop is not a hint on what the file is");
            w.pop_back();
        }
        FZ_CHECK(w.size() == 1, "not one warning where reading stopped");
        FZ_CHECK(w[0].file == txt_name(s), "the warning does not name the drawlog");
        FZ_CHECK(w[0].line == stop.line && w[0].column == stop.column, "the warning's line and column differ");
        FZ_CHECK(w[0].text.rfind("reading stopped: ", 0) == 0 && w[0].text.find("cannot begin a number") != std::string::npos,
                 "the warning does not say why reading stopped");
    } else {
        FZ_CHECK(w.empty(), "a warning at the end of the log");
    }
    txt_close(s);
    return 0;
}

// Every input is read on one thread with the plain and the AVX-512 boundary scanners, and on three
// threads in parts of 16 bytes or more (every frame, however small) with the SSE2, AVX2 and AVX-512 scanners,
// each run against the reference: the paths agree frame for frame, message for message. Then
// through mtx_read_frames, small frames read together on two and three threads, and on one; and
// as cells, with the plain, SSE2 and AVX-512 scanners.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fz_path paths[] = {{TXT_SCAN_PLAIN, 1, false}, {TXT_SCAN_SSE2, 3, false}, {TXT_SCAN_AVX2, 3, false},
                             {TXT_SCAN_PLAIN, 2, false}, {TXT_SCAN_AVX2, 3, true},  {TXT_SCAN_SSE2, 2, true},
                             {TXT_SCAN_PLAIN, 1, true},  {TXT_SCAN_AVX512, 1, false}, {TXT_SCAN_AVX512, 3, false},
                             {TXT_SCAN_AVX512, 2, true}, {TXT_SCAN_PLAIN, 1, false, true},
                             {TXT_SCAN_SSE2, 1, false, true}, {TXT_SCAN_AVX512, 1, false, true}};
    for (const auto &path : paths) {
        if (txt_set_scan(path.scan) != path.scan) continue;
        fz_one(data, size, path);
    }
    drw_set_parallel(0, 0, 0);
    txt_set_scan(TXT_SCAN_AUTO);
    return 0;
}
