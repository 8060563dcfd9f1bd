// read_ahead.cpp: the drawlog read on a thread of its own (see read_ahead.h).
//
// The thread reads a frame, then hands it over in a slot of a small ring together with what
// reading it wrote (warning lines, kept by the thread's own warning hook) and, when reading
// ended the program, the status and message of that way out (kept by the thread's own panic
// hook, which jumps back to the thread's loop). The ring holds RDA_AHEAD frames: the thread waits
// while it is full, so memory stays at a few frames whatever the drawlog's length. The thread
// never writes, draws or ends the program: everything it would have shown is shown by rda_next
// on the calling thread, at the point where the frame is taken.
#include "read_ahead.h"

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

namespace {

// One warning line as fail_warn was given it.
struct rda_warning {
    bool no_file;           // given a null file name
    std::string file;
    long line, column;
    std::string message;
};

// What one read gave: a frame (or the end: NULL), the warnings written meanwhile, and the way
// out it took, if any.
struct rda_slot {
    matrix *frame;
    int64_t bytes_read;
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

    // The ring: the reading thread fills slot `tail` and then counts it; the caller empties slot
    // `head` and then uncounts it. A side that finds nothing to do looks again for a moment (a
    // frame of a small lattice takes microseconds), then sleeps on `changed`, saying so in its
    // flag, so that the other side wakes it only when it sleeps.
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
        if (r->current.frame) mtx_drop(r->current.frame);
        return false;
    }
    r->ring[r->tail] = std::move(r->current);
    r->tail = (r->tail + 1) % RDA_AHEAD;
    r->count.fetch_add(1);
    rda_wake(r, &r->caller_sleeps);
    return true;
}

// Reads one frame into r->current; false when it ended the program.
bool rda_read_one(rda_reader *r)
{
    if (setjmp(r->back) != 0) return false;
    matrix *m = mtx_read_frame(r->log, r->rows, r->columns, r->shape);
    r->current.frame = m;
    // The layout hint comes as soon as the first lines are counted, before the frame is drawn.
    if (m && !*r->hinted && r->shape->layout_known) {
        drw_hint_layout(r->shape, r->log, r->rows, r->columns);
        *r->hinted = true;
    }
    r->current.bytes_read = (int64_t)txt_tell(r->log);
    return true;
}

// Drops the frames given back so far.
void rda_drop_given(rda_reader *r)
{
    matrix *drop[2 * RDA_AHEAD + 2];
    int n = 0;
    {
        std::lock_guard<std::mutex> hold(r->given_lock);
        while (!r->given.empty() && n < (int)(sizeof drop / sizeof *drop)) {
            drop[n++] = r->given.back();
            r->given.pop_back();
        }
    }
    for (int k = 0; k < n; ++k) mtx_drop(drop[k]);
}

void rda_run(rda_reader *r)
{
    rda_self = r;
    fail_set_thread_hooks(rda_on_panic, rda_on_warning);
    for (int64_t step = 1;; ++step) {
        rda_drop_given(r);
        r->current = rda_slot{};
        const bool read = rda_read_one(r);
        const bool more = read && r->current.frame && step != r->last_frame;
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

rda_reader *rda_start(txt_stream *log, drw_shape *shape, bool *hinted, int64_t last_frame)
{
    rda_reader *r = new rda_reader;
    r->log = log, r->shape = shape, r->hinted = hinted, r->last_frame = last_frame;
    r->rows = LIMX, r->columns = LIMY;
    r->given.reserve(4 * RDA_AHEAD);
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
    // A frame not read yet (a slow writer, a large frame): the window stays alive and an interrupt
    // ends the run meanwhile, as while a frame is drawn.
    rda_wait(r, &r->caller_sleeps, true, [r] { return r->count.load() > 0; });
    rda_slot s = std::move(r->ring[r->head]);
    r->head = (r->head + 1) % RDA_AHEAD;
    r->count.fetch_sub(1);
    rda_wake(r, &r->reader_sleeps);
    rda_replay(s);
    if (s.failed) {
        if (s.has_message) fail_exit(s.status, "%s", s.message.c_str());
        fail_quit(s.status);
    }
    if (bytes_read) *bytes_read = s.bytes_read;
    return s.frame;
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
    for (int k = 0; k < r->count.load(); ++k)
        if (matrix *m = r->ring[(r->head + k) % RDA_AHEAD].frame) mtx_drop(m);
    for (matrix *m : r->given) mtx_drop(m);
    delete r;
}
