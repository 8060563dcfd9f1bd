// drawlog.cpp: the drawlog frame reader. Each call of mtx_read_datos reads the next frame of
// iFilas x iColumnas values from an open text stream and returns it as a new matrix, or NULL when
// the drawlog has no further frame (its end, or text where no number can begin). mtx_read_frame
// also tells how many values of a frame cut by the end of the data were read, for the line
// drw_warn_cut writes. This file holds the one-thread reading and the public calls; large frames
// are read on threads by drawlog_threads.cpp, the warnings and hints about the layout are
// drawlog_hints.cpp's.
#include "drawlog_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#ifdef __x86_64__
#include <immintrin.h>
#endif

#include "fail.h"
#include "text_block.h"
#include "text_stream.h"

// Values are taken from the stream a batch at a time (txt_read_floats reads the everyday ones);
// each still goes through mtx_set. The value a batch stops at is read alone, with every rule.
enum { DRW_BATCH = 512 };

// The bytes of the stream's current block not read yet.
static size_t drw_unread(const txt_stream *f)
{
    const txt_block_view bl = txt_view_block(f);
    return (size_t)(bl.end - bl.pos);
}

// A lenient log's ',' and ';' are white space: its numbers are read, up to `n` of them, by
// txt_read_span from a copy of the block's next bytes with a blank for each separator (the
// separators are all that the scanner would stop at there and the lenient syntax reads as white
// space), as far as the last separator or white space before the block's end. The copy's
// reading stops where the scanner stops (a word, a D exponent, a comment's '#'...), which the
// stream's own reading then reads; the stream stands after the last number read, as after txt_read_floats.
enum { DRW_SEPARATED_BYTES = 16 * 1024, DRW_SCAN_PAST = 128 };

static inline bool drw_is_separator(unsigned char c) { return c == ',' || c == ';'; }

// to[0..n) = from[0..n) with a blank for each separator.
static void drw_blank_separators(unsigned char *to, const unsigned char *from, size_t n)
{
    size_t q = 0;
#ifdef __x86_64__
    const __m128i comma = _mm_set1_epi8(','), semicolon = _mm_set1_epi8(';'), blank = _mm_set1_epi8(' ');
    for (; q + 16 <= n; q += 16) {
        const __m128i c = _mm_loadu_si128((const __m128i *)(from + q));
        const __m128i sep = _mm_or_si128(_mm_cmpeq_epi8(c, comma), _mm_cmpeq_epi8(c, semicolon));
        _mm_storeu_si128((__m128i *)(to + q), _mm_or_si128(_mm_and_si128(sep, blank), _mm_andnot_si128(sep, c)));
    }
#endif
    for (; q < n; ++q) to[q] = drw_is_separator(from[q]) ? ' ' : from[q];
}

static size_t drw_read_separated(txt_stream *f, float *out, size_t n)
{
    static thread_local unsigned char copy[DRW_SEPARATED_BYTES + DRW_SCAN_PAST];
    static thread_local double per = 32; // bytes a value
    size_t k = 0;
    while (k < n) {
        const txt_block_view bl = txt_view_block(f);
        const unsigned char *a = bl.pos;
        // About the bytes the values asked for take, as the last copy's values took them (more
        // would be copied for nothing), at most the copy's room.
        const size_t room = std::min<size_t>(
            {(size_t)(bl.end - a), (size_t)DRW_SEPARATED_BYTES - 1, (size_t)((double)(n - k) * per * 1.0625) + 64});
        // (a '#' is copied too: the scanner stops at a token that holds one, and the stream's
        // reading takes the comment)
        drw_blank_separators(copy, a, room);
        size_t len = room;
        // The last token may be cut (by the block's end or the room): the copy ends at the white
        // space before it.
        while (len > 0 && !drw_is_space(copy[len - 1])) --len;
        if (len == 0) break;
        --len;
        memset(copy + len, ' ', DRW_SCAN_PAST);
        const unsigned char *stop;
        const size_t got = txt_read_span(copy, copy + len, out + k, n - k, &stop);
        k += got;
        if (got > 0) per = (double)(stop - copy) / (double)got;
        const unsigned char *at = a + (stop - copy);
        if (got > 0 && stop == copy + len)
            while (at > a && (drw_is_space(at[-1]) || drw_is_separator(at[-1]))) --at; // after the last number
        txt_block_take(f, at);
        if (got == 0 || stop != copy + len) break;
    }
    return k;
}

matrix *mtx_read_datos(txt_stream *f, int16_t iFilas, int16_t iColumnas)
{
    return mtx_read_frame(f, iFilas, iColumnas, nullptr);
}

// The layout count: `lf` line ends were passed; a line that held values is complete.
static void drw_count_lines(drw_shape *shape, size_t lf)
{
    if (lf == 0 || shape->current == 0) return;
    shape->line_values[shape->lines++] = shape->current;
    shape->current = 0;
    if (shape->lines == DRW_LAYOUT_LINES) shape->layout_known = true;
}

// The data ended, or reading stopped: the line being read counts if it held values.
static void drw_count_end(drw_shape *shape)
{
    drw_count_lines(shape, 1);
    shape->layout_known = true;
}

// The white space after the last value of frame number `frame`, skipped: a frame followed by a
// value on its last line is noted (the line structure's watch, drw_watch), as are the lines while
// they are counted. Where the data that has come ends (a followed drawlog), nothing is known yet.
static void drw_after_frame(txt_stream *f, drw_shape *shape, uint64_t frame)
{
    if (!shape) {
        txt_skip_space(f);
        return;
    }
    const size_t lf = txt_skip_space_lines(f);
    if (!shape->layout_known) drw_count_lines(shape, lf);
    if (lf == 0 && !shape->midline_frame) {
        const txt_block_view bl = txt_view_block(f);
        if (bl.pos < bl.end) shape->midline_frame = frame;
    }
}

// A new frame whose elements the reading below all stores before it is returned (a frame not
// finished is dropped).
static matrix *drw_new_frame(unsigned rows, unsigned columns)
{
    matrix *m = mtx_try_new_unset((uint16_t)rows, (uint16_t)columns);
    if (!m) {
        drw_store_held(); // into frames the caller holds
        fail_exit(-1, "%s", mtx_alloc_message);
    }
    return m;
}

// Reads frame m (filas x columnas) on from its value `done`, fDato the value a lone sign stores
// (the last value read of it; 0.0 before its first), as one call of mtx_read_frame goes on from
// there: m when it is complete, otherwise NULL with m dropped. With a batch (mtx_read_frames),
// a threaded read may go on into the frames after m (batch->past).
static matrix *drw_read_frame(txt_stream *f, matrix *m, unsigned filas, unsigned columnas, uint64_t done, float fDato,
                              drw_shape *shape, int threads, drw_batch *batch)
{
    if (shape) shape->cut = 0;
    if (batch) batch->past = 0;
    const bool lenient = txt_lenient(f) != 0, separated = (txt_lenient(f) & TXT_LENIENT_SEPARATORS) != 0;
    float batch_values[DRW_BATCH];
    const uint64_t total = (uint64_t)filas * columnas;
    unsigned i = (unsigned)(done / columnas) + 1, j0 = (unsigned)(done % columnas) + 1;
    if (done > 0 && j0 == 1) txt_skip_space(f); // the row just completed ends as on one thread
    for (; i <= filas; ++i) {
        unsigned j = j0;
        j0 = 1;
        while (j <= columnas) {
            // While the first lines are counted, values are taken one at a time with the line
            // ends before them; then a batch at a time.
            const bool counting = shape && !shape->layout_known;
            if (threads > 1 && !counting && drw_unread(f) >= 2 * drw_part_bytes) {
                const uint64_t done_now = (uint64_t)(i - 1) * columnas + (j - 1);
                float last = fDato;
                const uint64_t got = drw_read_parallel(f, m, filas, columnas, done_now, batch, threads, &last);
                if (got > 0) {
                    const uint64_t now = done_now + got;
                    if (now > total) {
                        // The frame is complete and later ones were read into: the last of them
                        // that the values completed ends here as on one thread.
                        batch->past = now - total;
                        batch->last = last;
                        if (batch->past % total == 0)
                            drw_after_frame(f, shape, (shape ? shape->frames : 0) + 1 + batch->past / total);
                        return m;
                    }
                    fDato = last;
                    if (now == total) {
                        i = filas;
                        j = columnas + 1;
                    } else {
                        const unsigned row = (unsigned)(now / columnas) + 1;
                        j = (unsigned)(now % columnas) + 1;
                        if (row != i && j == 1) txt_skip_space(f); // the row just completed ends as on one thread
                        i = row;
                    }
                    continue;
                }
            }
            unsigned want = columnas - j + 1 < (unsigned)DRW_BATCH ? columnas - j + 1 : (unsigned)DRW_BATCH;
            if (counting) {
                drw_count_lines(shape, txt_skip_space_lines(f));
                want = 1;
                if (shape->lines == 0 && shape->current == 0 && !shape->first_line) {
                    long column;
                    txt_where(f, &shape->first_line, &column);
                }
            }
            unsigned got = separated && !counting ? (unsigned)drw_read_separated(f, batch_values, want)
                                                  : (unsigned)txt_read_floats(f, batch_values, want);
            // A lenient log's separators are read past by the batch (drw_read_separated); a
            // batch that stops at a comment, a word or a D exponent has the rest of it read a value
            // at a time (a batch reads as that many calls of txt_read_float would), not as a new
            // batch and a try on the threads a value.
            txt_result r = TXT_OK;
            float v = 0.0f;
            bool stopped = false; // r and v hold the read the batch stopped at
            if (lenient && !counting)
                while (got < want) {
                    r = txt_read_float(f, &v);
                    if (r != TXT_OK) {
                        stopped = true;
                        break;
                    }
                    batch_values[got++] = v;
                }
            mtx_set_run(m, (uint16_t)i, j, batch_values, got);
            if (got > 0) fDato = batch_values[got - 1];
            j += got;
            if (counting) {
                // (the line end just passed may have made the lines counted complete)
                if (shape->current == 0 && got > 0 && shape->lines < DRW_LAYOUT_LINES)
                    shape->line_first[shape->lines] = batch_values[0];
                shape->current += got;
            }
            if (got == want) continue;

            if (!stopped) r = txt_read_float(f, &v);
            if (r == TXT_OK) {
                // Kept even when the look-ahead that ended it met the end of the file: the last
                // frame of a log written without a final line end is complete.
                fDato = v;
            } else if (txt_eof(f)) {
                // The end of the file inside the frame, or before it: no frame.
                if (shape) {
                    shape->cut = (uint64_t)(i - 1) * columnas + (j - 1);
                    if (counting) drw_count_end(shape);
                }
                drw_store_held();
                mtx_drop(m);
                return NULL;
            } else if (r == TXT_NONE || txt_error(f)) {
                // Text that cannot begin a number would stop every later read at the same place;
                // the drawlog ends here, with a word on standard error.
                drw_warn_stop(f, shape);
                if (counting) drw_count_end(shape);
                drw_store_held();
                mtx_drop(m);
                return NULL;
            }
            // TXT_BAD: a lone sign or point was consumed; the value read before it stands.
            mtx_set(m, (uint16_t)i, (uint16_t)j, fDato);
            ++j;
            if (counting) {
                if (shape->current == 0 && shape->lines < DRW_LAYOUT_LINES) shape->line_first[shape->lines] = fDato;
                ++shape->current;
            }
        }
        if (i == filas) drw_after_frame(f, shape, (shape ? shape->frames : 0) + 1);
        else if (shape && !shape->layout_known) drw_count_lines(shape, txt_skip_space_lines(f));
        else txt_skip_space(f);
    }
    return m;
}
matrix *mtx_read_frame(txt_stream *f, int16_t iFilas, int16_t iColumnas, drw_shape *shape)
{
    // Negative counts become counts above 32767, as the constructor sees them.
    unsigned filas = (uint16_t)iFilas, columnas = (uint16_t)iColumnas;
    drw_forget_held();
    matrix *m = drw_new_frame(filas, columnas);
    const uint64_t total = (uint64_t)filas * columnas;
    const int threads = total >= drw_parallel_values ? drw_thread_count() : 1;
    if (threads > 1 && drw_text_for_threads(f)) drw_grow_for_threads(f);
    // once per call: a lone sign before the first value stores 0.0
    m = drw_read_frame(f, m, filas, columnas, 0, 0.0f, shape, threads, nullptr);
    drw_store_held();
    if (m && shape) ++shape->frames;
    drw_watch(f, shape, filas, columnas);
    return m;
}

// Cells: a frame of lone digits read straight into bytes (txt_read_cells), a 512-value batch at a
// time into a buffer of this thread's, each batch then written out in whole 64-byte lines with
// stores that bypass this processor's caches (the frame goes to another processor to be drawn,
// which has read the memory last: storing into it through the caches would first take every
// line back from there). The values and the stream's places are those of drw_read_frame's loop,
// step by step: a batch that stops early has its next value read by txt_read_float; a lone sign
// stores the value before it; the end of the data or text that cannot begin a number end the
// frame as there. The first value that is not a whole number of 0..255 makes the frame a matrix,
// read on from there by drw_read_frame.
enum { DRW_CELL_BATCH = 512 };

static void drw_stream_cells(uint8_t *to, const uint8_t *from, size_t n)
{
#ifdef __x86_64__
    for (size_t k = 0; k < n; k += 16) _mm_stream_si128((__m128i *)(to + k), _mm_load_si128((const __m128i *)(from + k)));
#else
    memcpy(to, from, n);
#endif
}

// The cells read so far (n values, row by row) as the frame's first values.
static void drw_cells_to_frame(matrix *m, const uint8_t *cells, size_t stride, uint64_t n)
{
    float v[DRW_CELL_BATCH];
    const unsigned columns = m->Columnas;
    for (uint64_t at = 0; at < n;) {
        const unsigned i = (unsigned)(at / columns), j = (unsigned)(at % columns);
        const unsigned run = (unsigned)std::min<uint64_t>({n - at, (uint64_t)(columns - j), (uint64_t)DRW_CELL_BATCH});
        for (unsigned c = 0; c < run; ++c) v[c] = cells[(size_t)i * stride + j + c];
        mtx_set_run(m, (uint16_t)(i + 1), j + 1, v, run);
        at += run;
    }
}

int mtx_read_frame_cells(txt_stream *f, int16_t iFilas, int16_t iColumnas, uint8_t *cells, size_t stride,
                         drw_shape *shape, matrix **frame)
{
    const unsigned filas = (uint16_t)iFilas, columnas = (uint16_t)iColumnas;
    *frame = nullptr;
    const uint64_t total = (uint64_t)filas * columnas;
    const size_t lines = ((size_t)columnas + 63) & ~(size_t)63; // of a row's bytes
    // Frames that threads would read, and the first lines' counting, take the usual way.
    if (total == 0 || (shape && !shape->layout_known) || stride < lines || (((uintptr_t)cells | stride) & 63) ||
        (total >= drw_parallel_values && drw_thread_count() > 1 && drw_text_for_threads(f))) {
        *frame = mtx_read_frame(f, iFilas, iColumnas, shape);
        return *frame ? 2 : 0;
    }
    if (shape) shape->cut = 0;
    alignas(64) uint8_t batch[DRW_CELL_BATCH];
    alignas(64) static const uint8_t zeros[64] = {};
    uint8_t last = 0; // the value a lone sign stores: the last one read (0 before the first)
    for (unsigned i = 0; i < filas; ++i) {
        uint8_t *row = cells + (size_t)i * stride;
        for (unsigned j = 0; j < columnas;) {
            const unsigned want = std::min(columnas - j, (unsigned)DRW_CELL_BATCH);
            unsigned got = (unsigned)txt_read_cells(f, batch, want);
            if (got > 0) last = batch[got - 1];
            while (got < want) {
                float v;
                const txt_result r = txt_read_float(f, &v);
                if (r == TXT_OK) {
                    if (!(v >= 0.0f && v <= 255.0f && (float)(int)v == v && !std::signbit(v))) {
                        // A value that is no byte: the frame goes on as a matrix from it.
                        drw_stream_cells(row + j, batch, (size_t)(got + 15) & ~(size_t)15);
                        const uint64_t done = (uint64_t)i * columnas + j + got;
                        matrix *m = drw_new_frame(filas, columnas);
                        drw_cells_to_frame(m, cells, stride, done);
                        mtx_set(m, (uint16_t)(i + 1), (uint16_t)(j + got + 1), v);
                        drw_forget_held();
                        *frame = drw_read_frame(f, m, filas, columnas, done + 1, v, shape, 1, nullptr);
                        if (*frame && shape) ++shape->frames;
                        drw_watch(f, shape, filas, columnas);
                        return *frame ? 2 : 0;
                    }
                    last = (uint8_t)v;
                } else if (txt_eof(f)) {
                    // The end of the data inside the frame, or before it: no frame.
                    if (shape) shape->cut = (uint64_t)i * columnas + j + got;
                    return 0;
                } else if (r == TXT_NONE || txt_error(f)) {
                    drw_warn_stop(f, shape);
                    return 0;
                }
                // The value read, or (TXT_BAD) for a lone sign or point, consumed, the one before it.
                batch[got++] = last;
                const unsigned more = (unsigned)txt_read_cells(f, batch + got, want - got);
                got += more;
                if (more > 0) last = batch[got - 1];
            }
            memset(batch + want, 0, (size_t)((want + 63) & ~63u) - want);
            drw_stream_cells(row + j, batch, (size_t)(want + 63) & ~(size_t)63);
            j += want;
        }
        for (size_t c = lines; c < stride; c += 64) drw_stream_cells(row + c, zeros, 64);
        if (i + 1 == filas) drw_after_frame(f, shape, (shape ? shape->frames : 0) + 1);
        else txt_skip_space(f);
    }
    if (shape) ++shape->frames;
    drw_watch(f, shape, filas, columnas);
    return 1;
}

// The frames asked for are read on threads together when their values add up to a large frame's
// (the threads then read on from one frame into the next inside a block); otherwise, and while
// the first lines are counted, one at a time. A frame the block's values leave unfinished is
// read on from where they stop, its fDato their last value, as one call would go on there.
bool mtx_frames_read_together(txt_stream *f, int16_t iFilas, int16_t iColumnas, unsigned want)
{
    const uint64_t total = (uint64_t)(uint16_t)iFilas * (uint16_t)iColumnas;
    if (total == 0 || drw_thread_count() < 2) return false;
    if (total < drw_parallel_values && (uint64_t)want * total < drw_parallel_values) return false;
    return drw_text_for_threads(f);
}

unsigned mtx_read_frames(txt_stream *f, int16_t iFilas, int16_t iColumnas, matrix **out, uint64_t *ends,
                         unsigned want, drw_shape *shape)
{
    const unsigned filas = (uint16_t)iFilas, columnas = (uint16_t)iColumnas;
    const uint64_t total = (uint64_t)filas * columnas;
    if (total == 0 || want < 2 || total >= drw_parallel_values || (uint64_t)want * total < drw_parallel_values ||
        drw_thread_count() < 2 || !drw_text_for_threads(f)) {
        unsigned n = 0;
        for (; n < want; ++n) {
            matrix *m = mtx_read_frame(f, iFilas, iColumnas, shape);
            if (!m) break;
            out[n] = m;
            if (ends) ends[n] = txt_tell(f);
        }
        return n;
    }
    const int threads = drw_thread_count(); // two or more, as tested above
    drw_grow_for_threads(f);
    drw_forget_held();
    // The boundaries between frames inside a block are looked at as their ends are placed.
    std::unique_ptr<uint64_t[]> own_ends;
    if (shape && !ends) {
        own_ends.reset(new uint64_t[want]);
        ends = own_ends.get();
    }
    const uint64_t frames_before = shape ? shape->frames : 0;
    unsigned n = 0;
    matrix *m = nullptr; // a frame read in part, `done` of its values, the last of them `last`
    uint64_t done = 0;
    float last = 0.0f;
    while (n < want) {
        if (!m) {
            m = drw_new_frame(filas, columnas);
            done = 0;
            last = 0.0f;
        }
        // The frames asked for make a large stretch: the threads may go on past m (to the last
        // frame, however few values are left: a small stretch read on threads still takes less
        // time than on one).
        drw_batch batch = {out + n + 1, ends ? ends + n : nullptr, want - n - 1, 0, 0.0f, UINT64_MAX};
        if (shape) shape->frames = frames_before + n;
        m = drw_read_frame(f, m, filas, columnas, done, last, shape, threads, &batch);
        if (shape && batch.midline_at != UINT64_MAX) {
            // Before the frame that the values stopped at the end of, which drw_read_frame noted.
            const uint64_t k = frames_before + n + batch.midline_at / total;
            if (!shape->midline_frame || k < shape->midline_frame) shape->midline_frame = k;
        }
        if (!m) {
            out[n] = nullptr; // a frame read in part there was dropped
            break;
        }
        out[n] = m;
        m = nullptr;
        if (batch.past == 0) {
            if (ends) ends[n] = txt_tell(f);
            ++n;
            continue;
        }
        // ends of the frames that others follow in the block are set; the last one complete, if
        // the values stopped at its end, ends where the stream stands.
        const unsigned complete = (unsigned)(batch.past / total);
        n += 1 + complete;
        if (batch.past % total == 0) {
            if (ends) ends[n - 1] = txt_tell(f);
        } else {
            m = out[n]; // stays there: values held for it may be stored later
            done = batch.past % total;
            last = batch.last;
        }
    }
    drw_store_held();
    if (shape) shape->frames = frames_before + n;
    drw_watch(f, shape, filas, columnas);
    return n;
}
