// drawlog.cpp: the drawlog frame reader. Each call of mtx_read_datos reads the next frame of
// iFilas x iColumnas values from an open text stream and returns it as a new matrix, or NULL when
// the drawlog has no further frame (its end, or text where no number can begin). mtx_read_frame
// also tells how many values of a frame cut by the end of the data were read, for the line
// drw_warn_cut writes; drw_hint_layout looks at the first lines for a width other than -y's.
#include "grilla.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "fail.h"
#include "read_threads.h"
#include "text_stream.h"

// One line on standard error saying where and why reading stopped early.
static void drw_warn_stop(txt_stream *f)
{
    long line, column;
    txt_where(f, &line, &column);
    txt_stop why;
    txt_describe_stop(f, &why);
    if (why.kind == TXT_STOP_ERROR)
        fail_warn(txt_name(f), line, column, "reading stopped: read error: %s", why.text);
    else
        fail_warn(txt_name(f), line, column, "reading stopped: %s cannot begin a number%s", why.text,
                  !f->lenient && txt_lenient_would_read(f) ? " (--lenient accepts it)" : "");
}

// Values are taken from the stream a batch at a time (txt_read_floats reads the everyday ones);
// each still goes through mtx_set. The value a batch stops at is read alone, with every rule.
enum { DRW_BATCH = 512 };

// Frames of this many values or more are read on several threads: the current block, up to its
// last white space, is cut at white space into parts, a few per thread, which the threads take
// in turn as they come free (one held up by another process then takes fewer); each part's
// numbers are read (txt_read_span) into a scratch array of its own, then stored into the frame.
// Only parts read whole from the first one on are kept, and not beyond the frame's end (the part
// the frame ends in is read again, alone, up to there); where a part stopped early (text that is
// not an everyday number: a lone sign, a word, a comment, an exponent too long for the part...),
// its values before that are kept and the one-thread reading goes on from there, so frames,
// messages and the end of the log are as on one thread. The stream's block grows to
// DRW_WINDOW_PARTS parts (2 MiB by default) for such frames, so that the hand-overs between the
// threads and the token cut at the block's end come once per 2 MiB.
enum {
    DRW_PARALLEL_VALUES = 100000,
    DRW_PART_BYTES = 16 * 1024,
    DRW_MAX_PARTS = 64,
    DRW_PARTS_PER_THREAD = 4,
    DRW_WINDOW_PARTS = 128,
};
static uint64_t drw_parallel_values = DRW_PARALLEL_VALUES;
static size_t drw_part_bytes = DRW_PART_BYTES;
static int drw_threads = 0; // 0: rth_count()

void drw_set_parallel(uint64_t min_values, size_t part_bytes, int threads)
{
    drw_parallel_values = min_values ? min_values : (uint64_t)DRW_PARALLEL_VALUES;
    drw_part_bytes = part_bytes ? part_bytes : (size_t)DRW_PART_BYTES;
    drw_threads = threads;
}

struct drw_part {
    const unsigned char *from, *to, *stop;
    float *out;
    size_t got;
    uint64_t first; // the frame's value index of the first value kept
    size_t keep;    // values kept
};

struct drw_job {
    drw_part parts[DRW_MAX_PARTS];
    int count;        // parts to read or store
    txt_stream *ahead; // the stream whose next block is read ahead first, or null
    std::atomic<int> next; // the next part a free thread takes (-1: the read-ahead)
    matrix *m;
    unsigned columns;
};

// Each thread of the job takes parts until none is left (a thread may find none).
static void drw_read_parts(void *ctx, int)
{
    drw_job *job = (drw_job *)ctx;
    for (int k; (k = job->next.fetch_add(1, std::memory_order_relaxed)) < job->count;) {
        if (k < 0) {
            txt_prefetch(job->ahead);
            continue;
        }
        drw_part *p = &job->parts[k];
        p->got = txt_read_span(p->from, p->to, p->out, (size_t)(p->to - p->from) / 2 + 1, &p->stop);
    }
}

static void drw_store_one(const drw_job *job, const drw_part *p)
{
    unsigned i = (unsigned)(p->first / job->columns) + 1, j = (unsigned)(p->first % job->columns) + 1;
    for (size_t t = 0; t < p->keep; ++t) {
        mtx_set(job->m, (uint16_t)i, (uint16_t)j, p->out[t]);
        if (++j > job->columns) j = 1, ++i;
    }
}

static void drw_store_parts(void *ctx, int)
{
    drw_job *job = (drw_job *)ctx;
    for (int k; (k = job->next.fetch_add(1, std::memory_order_relaxed)) < job->count;)
        drw_store_one(job, &job->parts[k]);
}

// Reads as many of the frame's values `left`, from value index `done` on, as the current block's
// parts give on `threads` threads. Returns how many were stored (0: nothing to do in parallel)
// and the last of them in *last; the stream then stands after them.
static uint64_t drw_read_parallel(txt_stream *f, matrix *m, unsigned columns, uint64_t done, uint64_t left,
                                  int threads, float *last)
{
    const unsigned char *a = f->pos, *c = f->end;
    while (c > a && !(c[-1] == ' ' || (c[-1] >= 9 && c[-1] <= 13))) --c; // the last token may be cut
    if (c == a) return 0;
    --c; // the white space after the last whole token
    // The next block is read ahead by a thread of its own meanwhile, when the source allows it.
    const bool ahead = threads >= 3 && txt_can_prefetch(f);
    int parts = (int)((size_t)(c - a) / drw_part_bytes);
    if (parts > DRW_PARTS_PER_THREAD * threads) parts = DRW_PARTS_PER_THREAD * threads;
    if (parts > DRW_MAX_PARTS) parts = DRW_MAX_PARTS;
    if (parts < 2) return 0;
    // Only grows, and is not cleared: a vector's resize would write every new value once more.
    static thread_local std::unique_ptr<float[]> scratch;
    static thread_local size_t scratch_size = 0;
    const size_t need = (size_t)(c - a) / 2 + (size_t)parts + 1;
    if (need > scratch_size) {
        scratch.reset(new (std::nothrow) float[need]);
        scratch_size = scratch ? need : 0;
        if (!scratch) return 0;
    }
    drw_job job;
    job.m = m;
    job.columns = columns;
    const unsigned char *from = a;
    float *out = scratch.get();
    for (int k = 0; k < parts; ++k) {
        const unsigned char *to = k + 1 == parts ? c : a + (size_t)(c - a) * (size_t)(k + 1) / (size_t)parts;
        while (!(*to == ' ' || (*to >= 9 && *to <= 13))) ++to; // stops at c at the latest
        job.parts[k].from = from;
        job.parts[k].to = to;
        job.parts[k].out = out;
        out += (size_t)(to - from) / 2 + 1;
        from = to;
    }
    job.count = parts;
    job.ahead = f;
    job.next.store(ahead ? -1 : 0, std::memory_order_relaxed);
    rth_run(threads, drw_read_parts, &job);
    uint64_t taken = 0;
    const unsigned char *resume = a;
    int used = 0;
    for (int k = 0; k < parts; ++k) {
        drw_part *p = &job.parts[k];
        p->first = done + taken;
        p->keep = 0;
        if (taken + p->got > left) {
            // The frame ends inside this part: its values up to there are read again for the
            // place after the last of them (the rest of the block is the next frame's).
            p->got = txt_read_span(p->from, p->to, p->out, (size_t)(left - taken), &p->stop);
            p->keep = p->got;
            taken += p->got;
            used = k + 1;
            resume = p->stop;
            break;
        }
        p->keep = p->got;
        taken += p->got;
        used = k + 1;
        resume = p->stop;
        if (p->stop != p->to) break;
    }
    if (taken == 0) return 0;
    job.count = used;
    job.next.store(0, std::memory_order_relaxed);
    rth_run(used < threads ? used : threads, drw_store_parts, &job);
    for (int k = used; k-- > 0;)
        if (job.parts[k].keep) {
            *last = job.parts[k].out[job.parts[k].keep - 1];
            break;
        }
    f->pos = (unsigned char *)resume;
    return taken;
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

matrix *mtx_read_frame(txt_stream *f, int16_t iFilas, int16_t iColumnas, drw_shape *shape)
{
    if (shape) shape->cut = 0;
    float fDato = 0.0f; // once per call: a lone sign before the first value stores 0.0
    // Negative counts become counts above 32767, as the constructor sees them.
    unsigned filas = (uint16_t)iFilas, columnas = (uint16_t)iColumnas;
    matrix *m = mtx_new((uint16_t)filas, (uint16_t)columnas);
    float batch[DRW_BATCH];
    const uint64_t total = (uint64_t)filas * columnas;
    const int threads = total >= drw_parallel_values ? (drw_threads ? drw_threads : rth_count()) : 1;
    if (threads > 1) txt_grow_block(f, drw_part_bytes * DRW_WINDOW_PARTS);
    for (unsigned i = 1; i <= filas; ++i) {
        unsigned j = 1;
        while (j <= columnas) {
            // While the first lines are counted, values are taken one at a time with the line
            // ends before them; then a batch at a time.
            const bool counting = shape && !shape->layout_known;
            if (threads > 1 && !counting && (size_t)(f->end - f->pos) >= 2 * drw_part_bytes) {
                const uint64_t done = (uint64_t)(i - 1) * columnas + (j - 1);
                const uint64_t got = drw_read_parallel(f, m, columnas, done, total - done, threads, &fDato);
                if (got > 0) {
                    const uint64_t now = done + got;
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
            }
            unsigned got = (unsigned)txt_read_floats(f, batch, want);
            for (unsigned k = 0; k < got; ++k) mtx_set(m, (uint16_t)i, (uint16_t)(j + k), batch[k]);
            if (got > 0) fDato = batch[got - 1];
            j += got;
            if (counting) shape->current += got;
            if (got == want) continue;

            float v;
            txt_result r = txt_read_float(f, &v);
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
                mtx_drop(m);
                return NULL;
            } else if (r == TXT_NONE || txt_error(f)) {
                // Text that cannot begin a number would stop every later read at the same place;
                // the drawlog ends here, with a word on standard error.
                drw_warn_stop(f);
                if (counting) drw_count_end(shape);
                mtx_drop(m);
                return NULL;
            }
            // TXT_BAD: a lone sign or point was consumed; the value read before it stands.
            mtx_set(m, (uint16_t)i, (uint16_t)j, fDato);
            ++j;
            if (counting) ++shape->current;
        }
        if (shape && !shape->layout_known) drw_count_lines(shape, txt_skip_space_lines(f));
        else txt_skip_space(f);
    }
    return m;
}

unsigned mtx_read_frames(txt_stream *f, int16_t iFilas, int16_t iColumnas, matrix **out, uint64_t *ends,
                         unsigned want, drw_shape *shape)
{
    unsigned n = 0;
    for (; n < want; ++n) {
        matrix *m = mtx_read_frame(f, iFilas, iColumnas, shape);
        if (!m) break;
        out[n] = m;
        if (ends) ends[n] = txt_tell(f);
    }
    return n;
}

void drw_warn_cut(txt_stream *f, uint64_t values, int16_t rows, int16_t columns, int64_t frame, int64_t played)
{
    const unsigned r = (uint16_t)rows, c = (uint16_t)columns;
    long line, column;
    txt_where(f, &line, &column);
    fail_warn(txt_name(f), line, column,
              "the drawlog ends inside frame %lld: %llu of its %llu values (%u rows x %u columns) were read; "
              "%lld %s played",
              (long long)frame, (unsigned long long)values, (unsigned long long)r * c, r, c, (long long)played,
              played == 1 ? "frame was" : "frames were");
}

void drw_hint_layout(const drw_shape *shape, txt_stream *f, int16_t rows, int16_t columns)
{
    if (!shape->layout_known || shape->lines < 2 || rows <= 0 || columns <= 0) return; // one line shows no structure
    const uint64_t width = shape->line_values[0];
    for (unsigned k = 1; k < shape->lines; ++k)
        if (shape->line_values[k] != width) return;
    // A row per line of the asked width, or a whole frame per line, plays as it should.
    if (width == (uint64_t)columns || width == (uint64_t)rows * (uint64_t)columns) return;
    fail_warn(txt_name(f), 0, 0,
              "each of the first %u lines holds %llu values, but -y%d asks for rows of %d; "
              "if the picture looks scrambled, try -y%llu",
              shape->lines, (unsigned long long)width, (int)columns, (int)columns, (unsigned long long)width);
}
