// frame_index.cpp: the frame index of a drawlog (frame_index.h): 16-byte entries under a lock,
// the frame skipper, and the background indexer's thread.
#include "frame_index.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <new>
#include <pthread.h>
#include <thread>
#include <vector>

struct fix_entry {
    uint64_t block_skip;   // block offset << 24 | bytes into the block
    uint32_t line, column;
};
static_assert(sizeof(fix_entry) == 16, "an entry is 16 bytes");

enum : uint64_t { FIX_SKIP_BITS = 24, FIX_BLOCK_LIMIT = (uint64_t)1 << 40 };

// Entries in chunks of a fixed size, so that the index never holds more than one chunk beyond
// its entries (a vector that doubles could hold twice them) and never moves them.
enum { FIX_CHUNK = 1024 };

struct fix_index {
    std::mutex lock;
    std::vector<fix_entry *> chunks;   // frame k + 1's entry is chunks[k / FIX_CHUNK][k % FIX_CHUNK]
    size_t count = 0;
    size_t at_offset = 0;   // the first entries whose block plus skip is their source offset
    int64_t total = -1;
    bool ended = false;       // the background thread is done
    unsigned waiting = 0;     // callers of fix_wait_count waiting on `grown`
    std::condition_variable grown;
};

fix_index *fix_new(void) { return new fix_index; }

void fix_drop(fix_index *ix)
{
    if (!ix) return;
    for (fix_entry *c : ix->chunks) delete[] c;
    delete ix;
}

bool fix_at_offset(const txt_stream *s, const txt_resume &r)
{
    // txt_tell counts the bytes the block's cleaning dropped as read: it is block + skip only
    // when there were none.
    return txt_tell(s) == r.block + r.skip;
}

void fix_record(fix_index *ix, int64_t frame, const txt_stream *s)
{
    const txt_resume r = txt_resume_here(s);
    fix_record_place(ix, frame, r, fix_at_offset(s, r));
}

void fix_record_place(fix_index *ix, int64_t frame, const txt_resume &r, bool at_offset)
{
    if (r.block >= FIX_BLOCK_LIMIT || r.skip >= ((uint32_t)1 << FIX_SKIP_BITS)) return;
    std::lock_guard<std::mutex> hold(ix->lock);
    if (frame != (int64_t)ix->count + 1) return;
    if (ix->count % FIX_CHUNK == 0) {
        fix_entry *chunk = new (std::nothrow) fix_entry[FIX_CHUNK];
        if (!chunk) return;   // no memory: the frames from here are reached by reading on
        try {
            ix->chunks.push_back(chunk);
        } catch (...) {
            delete[] chunk;
            return;
        }
    }
    ix->chunks[ix->count / FIX_CHUNK][ix->count % FIX_CHUNK] = {r.block << FIX_SKIP_BITS | r.skip, r.line, r.column};
    if (at_offset && ix->at_offset == ix->count) ++ix->at_offset;
    ++ix->count;
    if (ix->waiting) ix->grown.notify_all();
}

static uint64_t fix_entry_offset(const fix_index *ix, size_t k)
{
    const fix_entry &e = ix->chunks[k / FIX_CHUNK][k % FIX_CHUNK];
    return (e.block_skip >> FIX_SKIP_BITS) + (e.block_skip & (((uint64_t)1 << FIX_SKIP_BITS) - 1));
}

bool fix_get_offset(fix_index *ix, int64_t frame, uint64_t *offset, uint64_t *bytes)
{
    std::lock_guard<std::mutex> hold(ix->lock);
    if (frame < 1 || frame > (int64_t)ix->at_offset) return false;
    const size_t k = (size_t)(frame - 1);
    *offset = fix_entry_offset(ix, k);
    *bytes = k + 1 < ix->at_offset ? fix_entry_offset(ix, k + 1) - *offset : 0;
    return true;
}

size_t fix_frame_block(uint64_t bytes)
{
    if (bytes == 0 || bytes > (uint64_t)TXT_BLOCK - 8192) return TXT_BLOCK;
    return (size_t)((bytes + 8191) & ~(uint64_t)4095);
}

bool fix_seek_offset(fix_index *ix, int64_t frame, txt_stream *s)
{
    uint64_t offset, bytes;
    txt_resume at;
    if (!fix_get_offset(ix, frame, &offset, &bytes) || !fix_get(ix, frame, &at)) return false;
    // The place as a block of its own that begins at the frame: nothing to skip.
    at.block = offset;
    at.skip = 0;
    return txt_seek(s, &at);
}

bool fix_get(fix_index *ix, int64_t frame, txt_resume *out)
{
    std::lock_guard<std::mutex> hold(ix->lock);
    if (frame < 1 || frame > (int64_t)ix->count) return false;
    const size_t k = (size_t)(frame - 1);
    const fix_entry &e = ix->chunks[k / FIX_CHUNK][k % FIX_CHUNK];
    out->block = e.block_skip >> FIX_SKIP_BITS;
    out->skip = (uint32_t)(e.block_skip & (((uint64_t)1 << FIX_SKIP_BITS) - 1));
    out->line = e.line;
    out->column = e.column;
    return true;
}

int64_t fix_count(fix_index *ix)
{
    std::lock_guard<std::mutex> hold(ix->lock);
    return (int64_t)ix->count;
}

int64_t fix_total(fix_index *ix)
{
    std::lock_guard<std::mutex> hold(ix->lock);
    return ix->total;
}

void fix_set_total(fix_index *ix, int64_t total)
{
    std::lock_guard<std::mutex> hold(ix->lock);
    if (ix->total < 0) ix->total = total;
}

uint64_t fix_bytes(fix_index *ix)
{
    std::lock_guard<std::mutex> hold(ix->lock);
    return (uint64_t)ix->chunks.size() * FIX_CHUNK * sizeof(fix_entry) + ix->chunks.capacity() * sizeof(fix_entry *);
}

// With `arrived`, the last value must be followed by something (white space or any other
// character): at the end of the data so far it might go on in bytes not written yet.
static bool fix_skip(txt_stream *s, int16_t rows, int16_t columns, bool arrived)
{
    // Negative counts are counts above 32767, as the frame reader sees them.
    const unsigned filas = (uint16_t)rows, columnas = (uint16_t)columns;
    if (filas == 0 || columnas == 0) return false;   // the reader refuses such a matrix
    enum { BATCH = 512 };
    float batch[BATCH];
    for (unsigned i = 1; i <= filas; ++i) {
        unsigned j = 1;
        while (j <= columnas) {
            const unsigned want = columnas - j + 1 < (unsigned)BATCH ? columnas - j + 1 : (unsigned)BATCH;
            const unsigned got = (unsigned)txt_read_floats(s, batch, want);
            j += got;
            if (got == want) continue;
            float v;
            const txt_result r = txt_read_float(s, &v);
            if (r != TXT_OK) {
                if (txt_eof(s)) return false;
                if (r == TXT_NONE || txt_error(s)) return false;
            }
            ++j;   // a value, or a lone sign or point that stands for the one before it
        }
        const uint64_t after_value = txt_tell(s);
        txt_skip_space(s);
        if (arrived && i == filas && txt_tell(s) == after_value && txt_peek(s) < 0) return false;
    }
    return true;
}

bool fix_skip_frame(txt_stream *s, int16_t rows, int16_t columns) { return fix_skip(s, rows, columns, false); }

bool fix_skip_arrived_frame(txt_stream *s, int16_t rows, int16_t columns)
{
    return fix_skip(s, rows, columns, true);
}

struct fix_worker {
    fix_index *ix;
    txt_stream *s;
    int16_t rows, columns;
    std::atomic<bool> stop{false};
    std::thread thread;
};

static void fix_ended(fix_index *ix)
{
    std::lock_guard<std::mutex> hold(ix->lock);
    ix->ended = true;
    ix->grown.notify_all();
}

static void fix_run(fix_worker *w)
{
    // Signals go to the program's own threads, which end it cleanly.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (int64_t frame = 1; !w->stop.load(std::memory_order_relaxed); ++frame) {
        fix_record(w->ix, frame, w->s);
        if (!fix_skip_frame(w->s, w->rows, w->columns)) {
            fix_set_total(w->ix, frame - 1);
            break;
        }
    }
    fix_ended(w->ix);
}

fix_worker *fix_background(fix_index *ix, const char *path, int16_t rows, int16_t columns, unsigned lenient,
                           txt_stream *points_for)
{
    txt_stream *s = txt_open(path);
    if (!s) return nullptr;
    if (!txt_can_seek(s)) {
        txt_close(s);
        return nullptr;
    }
    if (points_for) txt_share_restart_points(s, points_for);
    txt_set_lenient(s, lenient);
    fix_worker *w = new fix_worker;
    w->ix = ix, w->s = s, w->rows = rows, w->columns = columns;
    try {
        w->thread = std::thread(fix_run, w);
    } catch (...) {
        // No thread: the player indexes as it reads.
        txt_close(s);
        delete w;
        return nullptr;
    }
    return w;
}

void fix_wait(fix_worker *w)
{
    if (w && w->thread.joinable()) w->thread.join();
}

int64_t fix_wait_count(fix_worker *w, int64_t frame)
{
    if (!w) return 0;
    fix_index *ix = w->ix;
    std::unique_lock<std::mutex> hold(ix->lock);
    ++ix->waiting;
    ix->grown.wait(hold, [&] { return ix->ended || (int64_t)ix->count >= frame; });
    --ix->waiting;
    return (int64_t)ix->count;
}

void fix_stop(fix_worker *w)
{
    if (!w) return;
    w->stop.store(true);
    if (w->thread.joinable()) w->thread.join();
    txt_close(w->s);
    delete w;
}
