// export_workers.cpp: the ring of recorded frames and the threads that encode them (see
// export_workers.h). The lock guards taking frames up (`started`) and the sleeping workers'
// count; a slot's pixels pass to its encoder through the release store of `submitted` (read
// with acquire before the frame is taken up), its bytes back through the release store of its
// "encoded" mark, so that the recording thread's usual frame takes no lock. A worker counts
// itself sleeping, under the lock, before it looks at `submitted` a last time, and the
// recording thread stores `submitted` before it reads that count (both sequentially
// consistent): either the worker sees the frame or the recording thread sees the sleeper and
// wakes it, taking the lock first so that the wake cannot fall before the wait.
#include "export_workers.h"

#include "env.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <system_error>

namespace {

enum { XW_MAX_THREADS = 16, XW_MAX_ASKED = 64, XW_MAX_TOGETHER = 8, XW_ERROR_ROOM = 128 };

// Whether a sleeping worker is wanted for `waiting` frames not taken up yet: each worker awake
// takes one of them next; a batch beyond those wakes one more.
bool wants_worker(const xw_ring *r, long waiting)
{
    const int asleep = r->sleeping.load(std::memory_order_seq_cst);
    return asleep > 0 && waiting - ((long)r->workers.load(std::memory_order_relaxed) - asleep) >= r->batch.load(std::memory_order_relaxed);
}

void run_encode(xw_ring *r, int worker, xw_frame *f, const xw_frame *prev)
{
    try {
        r->encode(r->ctx, worker, f, prev);
    } catch (const std::bad_alloc &) {
        f->error = strerror(ENOMEM);
    } catch (...) {
        f->error = "the encoder failed";
    }
}

size_t slot_of(const xw_ring *r, long k)
{
    return (size_t)(k % (long)r->slots.size());
}

// How many of the `waiting` frames not taken up yet an encoder takes at once.
int frames_to_take(const xw_ring *r, long waiting)
{
    if (!r->encode_many || r->together <= 1 || waiting <= 1) return 1;
    return (int)std::min<long>(waiting, std::min<long>(r->together, XW_MAX_TOGETHER));
}

// Encodes frames k..k+n-1. Several at once that fail (out of memory) are encoded again one by
// one, so that each frame carries its own error, as when it is encoded alone.
void run_frames(xw_ring *r, int worker, long k, int n)
{
    if (n == 1) {
        run_encode(r, worker, &r->slots[slot_of(r, k)], k > 0 ? &r->slots[slot_of(r, k - 1)] : nullptr);
        return;
    }
    xw_frame *frames[XW_MAX_TOGETHER];
    for (int j = 0; j < n; ++j) frames[j] = &r->slots[slot_of(r, k + j)];
    try {
        r->encode_many(r->ctx, worker, frames, n);
        return;
    } catch (...) {
    }
    for (int j = 0; j < n; ++j) {
        frames[j]->bytes.clear();
        frames[j]->error.clear();
        run_encode(r, worker, frames[j], k + j > 0 ? &r->slots[slot_of(r, k + j - 1)] : nullptr);
    }
}

// Marks frames k..k+n-1 encoded and tells a recording thread that waits for them.
void mark_encoded(xw_ring *r, long k, int n, std::unique_lock<std::mutex> &g)
{
    for (int j = 0; j < n; ++j) r->encoded[slot_of(r, k + j)].store(1, std::memory_order_release);
    g.lock();
    r->done.notify_all();
}

void worker_main(xw_ring *r, int worker)
{
    std::unique_lock<std::mutex> g(r->lock);
    for (;;) {
        if (r->stopping) return;
        long k = r->started.load(std::memory_order_relaxed);
        if (k >= r->submitted.load(std::memory_order_seq_cst)) {
            r->sleeping.fetch_add(1, std::memory_order_seq_cst);
            while (!r->stopping && r->started.load(std::memory_order_relaxed) >= r->submitted.load(std::memory_order_seq_cst))
                r->work.wait(g);
            r->sleeping.fetch_sub(1, std::memory_order_relaxed);
            continue;
        }
        const long submitted = r->submitted.load(std::memory_order_acquire);
        const int n = frames_to_take(r, submitted - k);
        r->started.store(k + n, std::memory_order_relaxed);
        // More frames wait than the workers awake take up next: a sleeping one is woken here,
        // not by the recording thread.
        const bool more = wants_worker(r, submitted - (k + n));
        g.unlock();
        if (more) r->work.notify_one();
        run_frames(r, worker, k, n);
        mark_encoded(r, k, n, g);
    }
}

} // namespace

int xw_processors(void)
{
    int n = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
    if (n < 1) n = (int)std::thread::hardware_concurrency();
    return n < 1 ? 1 : n;
}

int xw_thread_count(void)
{
    uint64_t asked = 0;
    if (env_uint("QUADREL_THREADS", 1, INT_MAX, "threads", &asked))
        return asked < XW_MAX_ASKED ? (int)asked : XW_MAX_ASKED;
    int n = xw_processors();
    return n < XW_MAX_THREADS ? n : XW_MAX_THREADS;
}

int xw_start(xw_ring *r, int workers, int slots, size_t pixels, xw_encode_fn encode, void *ctx)
{
    if (slots < 3) slots = 3;
    r->encode = encode;
    r->ctx = ctx;
    r->submitted.store(0);
    r->started.store(0);
    r->sleeping.store(0);
    r->workers.store(0);
    r->taken = 0;
    r->stopping = false;
    r->threads.clear();
    // The slots first: threads' stacks take what address space is left.
    try {
        r->slots.assign((size_t)slots, xw_frame());
        r->encoded.reset(new std::atomic<uint8_t>[(size_t)slots]);
        for (int k = 0; k < slots; ++k) r->encoded[k].store(0, std::memory_order_relaxed);
        for (xw_frame &f : r->slots) {
            if (r->reserve_only) f.pixels.reserve(pixels);
            else f.pixels.assign(pixels, 0);
            // Room for the reason an encoder gives, so that saying it takes no memory (it is
            // most often that memory ran out).
            f.error.reserve(XW_ERROR_ROOM);
        }
    } catch (const std::bad_alloc &) {
        xw_stop(r);
        return ENOMEM;
    }
    // The threads inherit a mask that blocks everything: no signal handler runs on them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    // As many as can be had: a thread the system refuses (no memory for its stack, a limit on
    // processes) leaves the work to the others, or with none to the submitting thread.
    // Each encoder's room is held while the threads start (the submitting thread's first), and
    // given back after: where the address space runs out, stacks do not take what the encoders
    // then need.
    std::vector<void *> rooms;
    bool refused = false;
    try {
        rooms.reserve((size_t)workers + 1); // then holding a room takes no memory of its own
    } catch (const std::bad_alloc &) {
        refused = true;
    }
    auto hold_room = [r, &rooms] {
        if (r->room == 0) return true;
        void *p = malloc(r->room);
        if (p) rooms.push_back(p);
        return p != nullptr;
    };
    if (!refused) refused = !hold_room();
    for (int w = 0; w < workers && !refused; ++w) {
        if (!hold_room()) break;
        try {
            r->threads.emplace_back(worker_main, r, w);
            r->workers.fetch_add(1, std::memory_order_relaxed);
        } catch (const std::system_error &) {
            refused = true;
        } catch (const std::bad_alloc &) {
            refused = true;
        }
    }
    for (void *p : rooms) free(p);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return 0;
}

bool xw_full(const xw_ring *r)
{
    return r->submitted.load(std::memory_order_relaxed) - r->taken >= (long)r->slots.size() - 2;
}

xw_frame *xw_claim(xw_ring *r)
{
    const long k = r->submitted.load(std::memory_order_relaxed);
    xw_frame *f = &r->slots[slot_of(r, k)];
    f->index = k;
    f->bytes.clear();
    f->error.clear();
    return f;
}

void xw_submit(xw_ring *r)
{
    const long k = r->submitted.load(std::memory_order_relaxed);
    if (r->threads.empty()) {
        xw_frame *f = &r->slots[slot_of(r, k)];
        run_encode(r, 0, f, k > 0 ? &r->slots[slot_of(r, k - 1)] : nullptr);
        r->encoded[slot_of(r, k)].store(1, std::memory_order_relaxed);
        r->started.store(k + 1, std::memory_order_relaxed);
        r->submitted.store(k + 1, std::memory_order_relaxed);
        return;
    }
    r->submitted.store(k + 1, std::memory_order_seq_cst);
    // The workers awake take the frames up by themselves; one more is woken once a batch waits
    // beyond them.
    if (!wants_worker(r, k + 1 - r->started.load(std::memory_order_relaxed))) return;
    { std::lock_guard<std::mutex> g(r->lock); }
    r->work.notify_one();
}

xw_frame *xw_oldest(xw_ring *r, bool wait)
{
    if (r->taken >= r->submitted.load(std::memory_order_relaxed)) return nullptr;
    size_t s = slot_of(r, r->taken);
    if (r->encoded[s].load(std::memory_order_acquire)) return &r->slots[s];
    if (!wait) return nullptr;
    std::unique_lock<std::mutex> g(r->lock);
    const long submitted = r->submitted.load(std::memory_order_relaxed);
    // Frames held back for a batch are taken up now: this thread waits for them.
    if (r->started.load(std::memory_order_relaxed) < submitted) r->work.notify_all();
    while (!r->encoded[s].load(std::memory_order_acquire)) {
        long k = r->started.load(std::memory_order_relaxed);
        if (r->help && k < submitted) {
            // Frames no worker has taken up: encoded here rather than waited for idle.
            const int n = frames_to_take(r, submitted - k);
            r->started.store(k + n, std::memory_order_relaxed);
            g.unlock();
            run_frames(r, (int)r->threads.size(), k, n);
            for (int j = 0; j < n; ++j) r->encoded[slot_of(r, k + j)].store(1, std::memory_order_release);
            g.lock();
            continue;
        }
        r->done.wait(g);
    }
    return &r->slots[s];
}

void xw_release(xw_ring *r)
{
    r->encoded[slot_of(r, r->taken)].store(0, std::memory_order_relaxed);
    ++r->taken;
}

void xw_stop(xw_ring *r)
{
    {
        std::lock_guard<std::mutex> g(r->lock);
        r->stopping = true;
    }
    r->work.notify_all();
    for (std::thread &t : r->threads)
        if (t.joinable()) t.join();
    r->threads.clear();
    r->slots.clear();
    r->slots.shrink_to_fit();
    r->encoded.reset();
    r->submitted.store(0);
    r->started.store(0);
    r->sleeping.store(0);
    r->workers.store(0);
    r->taken = 0;
    r->stopping = false;
}
