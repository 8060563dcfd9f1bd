// read_ahead.cpp: the drawlog read on a thread of its own (see read_ahead.h).
//
// The thread reads a batch of frames (mtx_read_frames), then hands it over in a slot of a small
// ring together with what reading it wrote (warning lines, kept by the thread's own warning
// hook) and, when reading ended the program, the status and message of that way out (kept by the
// thread's own panic hook, which jumps back to the thread's loop). The ring holds RDA_AHEAD
// batches: the thread waits while it is full, so memory stays at a few batches whatever the
// drawlog's length. The thread never writes, draws or ends the program: everything it would have
// shown is shown by rda_next on the calling thread, at the point where the frame is taken.
// The first frames, while the first lines are counted, are read one at a time, so that the layout
// hint comes right after the frame whose lines made it known, before that frame is drawn.
// With copies, the thread reads one frame at a time and writes it again with stores that bypass
// its caches, as bytes when every value is a whole number of 0..255 (else as floats into one of
// its own frames), then drops the frame read, whose memory, still in its caches, serves the next
// read; the bytes and frames given back are kept for the next copies.
#include "read_ahead.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "fail.h"
#include "graphics.h"
#include "read_threads.h"
#include "row_bytes.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define RDA_RELAX() _mm_pause()
#else
#define RDA_RELAX() ((void)0)
#endif

static_assert(RDA_BATCH_FRAMES >= 1 && RDA_AHEAD >= 1, "a batch holds a frame, the ring a batch");

namespace {

// One warning line as fail_warn was given it.
struct rda_warning {
    bool no_file;           // given a null file name
    std::string file;
    long line, column;
    std::string message;
};

// What one read gave: the frames of a call of mtx_read_frames (`asked` of them were asked
// for; fewer: the drawlog ended after them), where the stream stood after each, the warnings
// written meanwhile, and the way out it took, if any (then no frames are kept).
struct rda_slot {
    matrix *frames[RDA_BATCH_FRAMES];
    vg_cells *cells[RDA_BATCH_FRAMES];  // with copies: frame k as bytes instead (frames[k] null)
    uint64_t ends[RDA_BATCH_FRAMES];
    unsigned count, asked;
    std::vector<rda_warning> warnings;
    bool failed;            // reading ended the program: status and message below
    int status;
    bool has_message;       // fail_exit (a message on standard output) rather than fail_quit
    std::string message;
};

} // namespace

struct rda_reader {
    txt_stream *log;
    drw_shape *shape;
    bool *hinted;
    int64_t last_frame;
    int16_t rows, columns;
    unsigned batch;             // frames a read asks for once the first lines are counted
    bool copies;                // frames handed over as copies (rda_start)
    std::vector<matrix *> spare; // with copies: frames given back, for the next copies

    // The ring: the reading thread fills slot `tail` and then counts it; the caller moves slot
    // `head` into `hand`, uncounts it and takes the frames from there. A side that finds nothing
    // to do looks again for a moment (a batch of small frames takes a fraction of a millisecond),
    // then sleeps on `changed`, saying so in its flag, so that the other side wakes it only when
    // it sleeps.
    rda_slot ring[RDA_AHEAD];
    int head = 0, tail = 0;
    std::atomic<int> count{0};
    std::atomic<bool> stop{false};      // rda_finish came before the end: read no more
    std::atomic<bool> caller_sleeps{false}, reader_sleeps{false};
    std::mutex lock;
    std::condition_variable changed;
    // Frames drawn and given back: the reading thread drops them, so that their memory goes back
    // to the thread that took it (freeing into another thread's heap would contend for its lock).
    std::mutex given_lock;
    std::vector<matrix *> given;
    std::vector<vg_cells *> given_cells, spare_cells;

    std::thread thread;
    // The reading thread's slot being filled, and where its panic hook jumps back to.
    rda_slot current;
    jmp_buf back;
    int64_t frames_read = 0;    // by the reading thread

    // The caller's batch: its frames from `taken` on are still to be handed over; `said` once its
    // warnings are written.
    rda_slot hand;
    unsigned taken = 0;
    bool said = true, in_hand = false;
    int64_t handed = 0;         // frames handed over
};

namespace {

thread_local rda_reader *rda_self = nullptr;   // the reader whose thread this is

void rda_on_warning(const char *file, long line, long column, const char *message)
{
    rda_self->current.warnings.push_back(rda_warning{!file, file ? file : "", line, column, message ? message : ""});
}

[[noreturn]] void rda_on_panic(int status, const char *message)
{
    rda_slot &s = rda_self->current;
    s.failed = true;
    s.status = status;
    s.has_message = message != nullptr;
    s.message = message ? message : "";
    longjmp(rda_self->back, 1);
}

// How long a side looks again before it sleeps.
const std::chrono::microseconds rda_spin{50};
// With copies the reading thread is the slower side, and waking the caller would cost it a system
// call a batch (see bench/run-playback-bench): the caller looks again for longer, about as long
// as a batch of small frames takes to read.
const std::chrono::microseconds rda_caller_spin{1000};

// Waits until ready() holds: a short look again and again, then sleeps. The caller's thread
// wakes every 10 ms meanwhile to keep the window alive and act on an interrupt.
template <class F> void rda_wait(rda_reader *r, std::atomic<bool> *sleeps, bool caller, F ready)
{
    const auto until = std::chrono::steady_clock::now() + (caller && r->copies ? rda_caller_spin : rda_spin);
    for (int k = 1;; ++k) {
        if (ready()) return;
        // The caller waits for frames: it reads a part of the reading threads' job meanwhile.
        if (caller && rth_help()) continue;
        RDA_RELAX();
        if (k % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    std::unique_lock<std::mutex> hold(r->lock);
    sleeps->store(true);
    while (!ready()) {
        if (!caller) {
            r->changed.wait(hold, ready);
            break;
        }
        if (r->changed.wait_for(hold, std::chrono::milliseconds(10), ready)) break;
        hold.unlock();
        gfx_keep_alive();
        hold.lock();
    }
    sleeps->store(false);
}

// Tells the other side that the count changed, when it sleeps. (Its flag is set before it looks
// at the count for the last time, under the lock: either it sees the new count or it is woken.)
void rda_wake(rda_reader *r, const std::atomic<bool> *sleeps)
{
    if (!sleeps->load()) return;
    std::lock_guard<std::mutex> hold(r->lock);
    r->changed.notify_all();
}

// Puts the slot being filled into the ring, waiting for room; false when the caller wants no
// more (the frame is dropped).
bool rda_hand_over(rda_reader *r)
{
    rda_wait(r, &r->reader_sleeps, false, [r] { return r->count.load() < RDA_AHEAD || r->stop.load(); });
    if (r->stop.load()) {
        for (unsigned k = 0; k < r->current.count; ++k) {
            if (r->current.frames[k]) mtx_drop(r->current.frames[k]);
            free(r->current.cells[k]);
        }
        return false;
    }
    r->ring[r->tail] = std::move(r->current);
    r->tail = (r->tail + 1) % RDA_AHEAD;
    r->count.fetch_add(1);
    rda_wake(r, &r->caller_sleeps);
    return true;
}

void rda_copy_frame(rda_reader *r, unsigned k);
vg_cells *rda_new_cells(uint16_t rows, uint16_t columns);

// Reads the next batch into r->current: one frame while the first lines are counted, else up to
// r->batch, never past last_frame. False when it ended the program.
bool rda_read_batch(rda_reader *r)
{
    rda_slot &s = r->current;
    unsigned want = r->shape->layout_known ? r->batch : 1;
    if (r->last_frame > 0 && r->last_frame - r->frames_read < (int64_t)want) want = (unsigned)(r->last_frame - r->frames_read);
    s.asked = want;
    if (setjmp(r->back) != 0) {
        // A way out inside the call (an interrupt, no memory): the frames it had read are not
        // shown, as the run ends with that way out as soon as the batch is taken.
        if (r->copies)
            for (unsigned k = 0; k < s.count; ++k) {
                if (s.frames[k]) mtx_drop(s.frames[k]);
                free(s.cells[k]);
                s.frames[k] = nullptr, s.cells[k] = nullptr;
            }
        s.count = 0;
        return false;
    }
    // The count from the slot, in memory: a local variable may not hold its value past setjmp.
    if (r->copies) {
        // One frame at a time, copied while it is still in this processor's caches: its memory
        // then serves the next frame (a batch of frames read at once would not stay there).
        // Lone digits are read straight into bytes once the first lines are counted; frames of
        // other values come as matrices and are copied.
        s.count = 0;
        while (s.count < s.asked) {
            if (r->shape->layout_known && r->spare_cells.empty())
                if (vg_cells *b = rda_new_cells((uint16_t)r->rows, (uint16_t)r->columns)) r->spare_cells.push_back(b);
            vg_cells *b = r->shape->layout_known && !r->spare_cells.empty() ? r->spare_cells.back() : nullptr;
            if (b && b->rows == (uint16_t)r->rows && b->columns == (uint16_t)r->columns) {
                // The bytes stay among the spares until they hold a frame: a way out meanwhile
                // leaves nothing unowned.
                matrix *m = nullptr;
                const int got = mtx_read_frame_cells(r->log, r->rows, r->columns, (uint8_t *)b->values, b->stride,
                                                     r->shape, &m);
                if (got == 0) break;
                s.ends[s.count] = txt_tell(r->log);
                if (got == 1) {
                    r->spare_cells.pop_back();
                    s.cells[s.count++] = b;
                } else {
                    s.frames[s.count] = m;
                    rda_copy_frame(r, s.count++);
                }
                continue;
            }
            if (mtx_read_frames(r->log, r->rows, r->columns, s.frames + s.count, s.ends + s.count, 1, r->shape) != 1)
                break;
            rda_copy_frame(r, s.count++);
        }
        rwb_fence();   // the copies' stores are seen before the slot is counted
    } else {
        s.count = mtx_read_frames(r->log, r->rows, r->columns, s.frames, s.ends, s.asked, r->shape);
    }
    r->frames_read += s.count;
    // The layout hint comes as soon as the first lines are counted, before the frame is drawn.
    if (s.count > 0 && !*r->hinted && r->shape->layout_known) {
        drw_hint_layout(r->shape, r->log, r->rows, r->columns);
        *r->hinted = true;
    }
    return true;
}

// Drops the frames given back so far; with copies, those of the frames' shape are kept instead,
// when frames of that shape are copied (larger ones go back to the frame reader, which reuses
// their memory for its next frame).
void rda_drop_given(rda_reader *r, std::vector<matrix *> *drop)
{
    {
        std::lock_guard<std::mutex> hold(r->given_lock);
        drop->swap(r->given);
        r->spare_cells.insert(r->spare_cells.end(), r->given_cells.begin(), r->given_cells.end());
        r->given_cells.clear();
    }
    for (matrix *m : *drop) {
        if (r->copies && m->Filas == (uint16_t)r->rows && m->Columnas == (uint16_t)r->columns && m->ColExt == 0 &&
            (uint64_t)m->Filas * m->Columnas < RDA_COPY_CELLS)
            r->spare.push_back(m);
        else
            mtx_drop(m);
    }
    drop->clear();
}

// Bytes of a row of vg_cells: whole lines of 64 bytes.
size_t rda_cells_stride(uint16_t columns)
{
    return ((size_t)columns + 63) & ~(size_t)63;
}

// A frame of bytes of rows x columns, on 64-byte boundaries; null when it cannot be had.
vg_cells *rda_new_cells(uint16_t rows, uint16_t columns)
{
    const size_t stride = rda_cells_stride(columns), head = 64;
    void *p = aligned_alloc(64, head + stride * rows);
    if (!p) return nullptr;
    vg_cells *c = (vg_cells *)p;
    c->rows = rows, c->columns = columns, c->stride = stride;
    c->values = (const uint8_t *)p + head;
    return c;
}

// With copies: each frame of the slot being filled replaced by its bytes or else by its copy
// (kept as it is when no memory can be had for either).
void rda_copy_frame(rda_reader *r, unsigned k)
{
    rda_slot &s = r->current;
    {
        matrix *m = s.frames[k];
        if (m->ColExt != 0) return;
        vg_cells *b = nullptr;
        if (!r->spare_cells.empty()) {
            b = r->spare_cells.back();
            r->spare_cells.pop_back();
        } else {
            b = rda_new_cells(m->Filas, m->Columnas);
        }
        if (b && b->rows == m->Filas && b->columns == m->Columnas && rwb_frame_to_cells(m, b)) {
            mtx_drop(m);
            s.frames[k] = nullptr;
            s.cells[k] = b;
            return;
        }
        if (b) r->spare_cells.push_back(b);
        if ((uint64_t)m->Filas * m->Columnas >= RDA_COPY_CELLS) return;
        matrix *c = nullptr;
        if (!r->spare.empty()) {
            c = r->spare.back();
            r->spare.pop_back();
        } else {
            c = mtx_try_new_unset(m->Filas, m->Columnas);
            if (!c) return;
        }
        rwb_copy_frame(c, m);
        mtx_drop(m);
        s.frames[k] = c;
    }
}

void rda_run(rda_reader *r)
{
    rda_self = r;
    fail_set_thread_hooks(rda_on_panic, rda_on_warning);
    // The caller's thread draws the frames meanwhile: a processor of the reading threads is its.
    drw_leave_threads(1);
    std::vector<matrix *> drop;
    drop.reserve((size_t)(RDA_AHEAD + 2) * r->batch);
    for (;;) {
        rda_drop_given(r, &drop);
        r->current = rda_slot{};
        const bool read = rda_read_batch(r);
        const bool more = read && r->current.count == r->current.asked && r->frames_read != r->last_frame;
        if (!rda_hand_over(r) || !more) break;
    }
    fail_set_thread_hooks(nullptr, nullptr);
}

// The warnings of a read, written now, each as fail_warn writes it (through the hook there is).
void rda_replay(const rda_slot &s)
{
    for (const rda_warning &w : s.warnings) fail_warn(w.no_file ? nullptr : w.file.c_str(), w.line, w.column, "%s", w.message.c_str());
}

} // namespace

bool rda_batches(const txt_stream *log)
{
    return txt_can_seek(log);
}

unsigned rda_batch_frames(const txt_stream *log, int16_t rows, int16_t columns)
{
    if (!rda_batches(log)) return 1;
    // Counts as the frame reader takes them (a negative one as above 32767).
    const uint64_t frame_bytes = (uint64_t)(uint16_t)rows * (uint16_t)columns * sizeof(float);
    return (unsigned)std::max<uint64_t>(1, std::min<uint64_t>(RDA_BATCH_FRAMES, RDA_BATCH_BYTES / std::max<uint64_t>(frame_bytes, 1)));
}

rda_reader *rda_start(txt_stream *log, drw_shape *shape, bool *hinted, int64_t last_frame, bool copies)
{
    rda_reader *r = new rda_reader;
    r->log = log, r->shape = shape, r->hinted = hinted, r->last_frame = last_frame;
    r->copies = copies;
    r->rows = LIMX, r->columns = LIMY;
    r->batch = rda_batch_frames(log, r->rows, r->columns);
    r->given.reserve((size_t)(RDA_AHEAD + 2) * r->batch);
    // The thread takes no signal: they come to the calling thread, which acts on them at its
    // safe points, as it does without a reading thread.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
        r->thread = std::thread(rda_run, r);
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        delete r;
        return nullptr;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return r;
}

bool rda_take(rda_reader *r, int64_t *bytes_read, rda_frame *f)
{
    *f = rda_frame{};
    if (r->last_frame > 0 && r->handed == r->last_frame) return false;   // nothing after it is read
    for (;;) {
        if (!r->in_hand) {
            // A batch not read yet (a slow writer, a large frame): the window stays alive and an
            // interrupt ends the run meanwhile, as while a frame is drawn.
            rda_wait(r, &r->caller_sleeps, true, [r] { return r->count.load() > 0; });
            r->hand = std::move(r->ring[r->head]);
            r->head = (r->head + 1) % RDA_AHEAD;
            r->count.fetch_sub(1);
            rda_wake(r, &r->reader_sleeps);
            r->in_hand = true;
            r->taken = 0;
            r->said = false;
        }
        rda_slot &s = r->hand;
        // A read that ended the drawlog (or the program) wrote its warnings after the frames
        // before it; any other read, while its frames were read.
        const bool ended = s.failed || s.count < s.asked;
        if (!r->said && (!ended || r->taken == s.count)) {
            r->said = true;
            rda_replay(s);
            if (s.failed) {
                if (s.has_message) fail_exit(s.status, "%s", s.message.c_str());
                fail_quit(s.status);
            }
        }
        if (r->taken < s.count) {
            const unsigned k = r->taken++;
            ++r->handed;
            if (bytes_read) *bytes_read = (int64_t)s.ends[k];
            f->frame = s.frames[k];
            f->cells = s.cells[k];
            return true;
        }
        if (ended) return false;   // the end stays: later calls give false again
        r->in_hand = false;
    }
}

matrix *rda_next(rda_reader *r, int64_t *bytes_read)
{
    rda_frame f;
    if (!rda_take(r, bytes_read, &f)) return nullptr;
    if (f.frame) return f.frame;
    // Bytes made a matrix again, for a caller that takes matrices only.
    matrix *m = mtx_new(f.cells->rows, f.cells->columns);
    for (unsigned i = 0; i < m->Filas; ++i)
        for (unsigned j = 0; j < m->Columnas; ++j) m->Datos[i][j] = f.cells->values[i * f.cells->stride + j];
    rda_give_back_frame(r, &f);
    return m;
}

void rda_give_back(rda_reader *r, matrix *m)
{
    if (!m) return;
    std::lock_guard<std::mutex> hold(r->given_lock);
    r->given.push_back(m);
}

void rda_give_back_frame(rda_reader *r, const rda_frame *f)
{
    if (f->frame) rda_give_back(r, f->frame);
    if (!f->cells) return;
    std::lock_guard<std::mutex> hold(r->given_lock);
    r->given_cells.push_back((vg_cells *)f->cells);
}

void rda_finish(rda_reader *r)
{
    if (!r) return;
    r->stop.store(true);
    {
        std::lock_guard<std::mutex> hold(r->lock);
        r->changed.notify_all();
    }
    r->thread.join();
    // Frames read but never taken (none when the caller took them to the end) go back.
    auto drop = [](const rda_slot &s, unsigned from) {
        for (unsigned f = from; f < s.count; ++f) {
            if (s.frames[f]) mtx_drop(s.frames[f]);
            free(s.cells[f]);
        }
    };
    if (r->in_hand) drop(r->hand, r->taken);
    for (int k = 0; k < r->count.load(); ++k) drop(r->ring[(r->head + k) % RDA_AHEAD], 0);
    for (matrix *m : r->given) mtx_drop(m);
    for (matrix *m : r->spare) mtx_drop(m);
    for (vg_cells *c : r->given_cells) free(c);
    for (vg_cells *c : r->spare_cells) free(c);
    delete r;
}
