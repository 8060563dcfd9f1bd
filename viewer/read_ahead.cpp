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
#include "read_ahead.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "fail.h"
#include "graphics.h"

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

// Waits until ready() holds: a short look again and again, then sleeps. The caller's thread
// wakes every 10 ms meanwhile to keep the window alive and act on an interrupt.
template <class F> void rda_wait(rda_reader *r, std::atomic<bool> *sleeps, bool caller, F ready)
{
    const auto until = std::chrono::steady_clock::now() + rda_spin;
    for (int k = 1;; ++k) {
        if (ready()) return;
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
        for (unsigned k = 0; k < r->current.count; ++k) mtx_drop(r->current.frames[k]);
        return false;
    }
    r->ring[r->tail] = std::move(r->current);
    r->tail = (r->tail + 1) % RDA_AHEAD;
    r->count.fetch_add(1);
    rda_wake(r, &r->caller_sleeps);
    return true;
}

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
        s.count = 0;
        return false;
    }
    // The count from the slot, in memory: a local variable may not hold its value past setjmp.
    s.count = mtx_read_frames(r->log, r->rows, r->columns, s.frames, s.ends, s.asked, r->shape);
    r->frames_read += s.count;
    // The layout hint comes as soon as the first lines are counted, before the frame is drawn.
    if (s.count > 0 && !*r->hinted && r->shape->layout_known) {
        drw_hint_layout(r->shape, r->log, r->rows, r->columns);
        *r->hinted = true;
    }
    return true;
}

// Drops the frames given back so far.
void rda_drop_given(rda_reader *r, std::vector<matrix *> *drop)
{
    {
        std::lock_guard<std::mutex> hold(r->given_lock);
        drop->swap(r->given);
    }
    for (matrix *m : *drop) mtx_drop(m);
    drop->clear();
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

rda_reader *rda_start(txt_stream *log, drw_shape *shape, bool *hinted, int64_t last_frame)
{
    rda_reader *r = new rda_reader;
    r->log = log, r->shape = shape, r->hinted = hinted, r->last_frame = last_frame;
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

matrix *rda_next(rda_reader *r, int64_t *bytes_read)
{
    if (r->last_frame > 0 && r->handed == r->last_frame) return nullptr;   // nothing after it is read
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
            return s.frames[k];
        }
        if (ended) return nullptr;   // the end stays: later calls give NULL again
        r->in_hand = false;
    }
}

void rda_give_back(rda_reader *r, matrix *m)
{
    if (!m) return;
    std::lock_guard<std::mutex> hold(r->given_lock);
    r->given.push_back(m);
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
    if (r->in_hand)
        for (unsigned k = r->taken; k < r->hand.count; ++k) mtx_drop(r->hand.frames[k]);
    for (int k = 0; k < r->count.load(); ++k) {
        const rda_slot &s = r->ring[(r->head + k) % RDA_AHEAD];
        for (unsigned f = 0; f < s.count; ++f) mtx_drop(s.frames[f]);
    }
    for (matrix *m : r->given) mtx_drop(m);
    delete r;
}
