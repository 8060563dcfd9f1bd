// export_workers.cpp: the ring of recorded frames and the threads that encode them (see
// export_workers.h). One lock guards the ring's counters and the per-slot "encoded" marks; a
// slot's pixels and bytes pass between threads only through that lock (submit, encoded mark).
#include "export_workers.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <system_error>

namespace {

enum { XW_MAX_THREADS = 16, XW_MAX_ASKED = 64 };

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

void worker_main(xw_ring *r, int worker)
{
    std::unique_lock<std::mutex> g(r->lock);
    for (;;) {
        r->work.wait(g, [r] { return r->stopping || r->started < r->submitted; });
        if (r->stopping) return;
        long k = r->started++;
        xw_frame *f = &r->slots[slot_of(r, k)];
        const xw_frame *prev = k > 0 ? &r->slots[slot_of(r, k - 1)] : nullptr;
        g.unlock();
        run_encode(r, worker, f, prev);
        g.lock();
        r->encoded[slot_of(r, k)] = 1;
        r->done.notify_all();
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
    if (const char *s = getenv("QUADREL_THREADS")) {
        int n = 0;
        const char *end = s + strlen(s);
        auto res = std::from_chars(s, end, n);
        if (res.ec == std::errc() && res.ptr == end && n >= 1) return n < XW_MAX_ASKED ? n : XW_MAX_ASKED;
    }
    int n = xw_processors();
    return n < XW_MAX_THREADS ? n : XW_MAX_THREADS;
}

int xw_start(xw_ring *r, int workers, int slots, size_t pixels, xw_encode_fn encode, void *ctx)
{
    if (slots < 3) slots = 3;
    r->encode = encode;
    r->ctx = ctx;
    r->submitted = r->started = r->taken = 0;
    r->stopping = false;
    r->threads.clear();
    // The slots first: threads' stacks take what address space is left.
    try {
        r->slots.assign((size_t)slots, xw_frame());
        r->encoded.assign((size_t)slots, 0);
        for (xw_frame &f : r->slots) {
            if (r->reserve_only) f.pixels.reserve(pixels);
            else f.pixels.assign(pixels, 0);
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
    bool refused = false;
    for (int w = 0; w < workers && !refused; ++w) {
        try {
            r->threads.emplace_back(worker_main, r, w);
        } catch (const std::system_error &) {
            refused = true;
        } catch (const std::bad_alloc &) {
            refused = true;
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return 0;
}

bool xw_full(const xw_ring *r)
{
    return r->submitted - r->taken >= (long)r->slots.size() - 2;
}

xw_frame *xw_claim(xw_ring *r)
{
    xw_frame *f = &r->slots[slot_of(r, r->submitted)];
    f->index = r->submitted;
    f->bytes.clear();
    f->error.clear();
    return f;
}

void xw_submit(xw_ring *r)
{
    long k = r->submitted;
    if (r->threads.empty()) {
        xw_frame *f = &r->slots[slot_of(r, k)];
        run_encode(r, 0, f, k > 0 ? &r->slots[slot_of(r, k - 1)] : nullptr);
        r->encoded[slot_of(r, k)] = 1;
        r->submitted = r->started = k + 1;
        return;
    }
    bool wake;
    {
        std::lock_guard<std::mutex> g(r->lock);
        r->encoded[slot_of(r, k)] = 0;
        r->submitted = k + 1;
        wake = r->submitted - r->started >= r->batch;
    }
    if (wake) r->work.notify_one();
}

xw_frame *xw_oldest(xw_ring *r, bool wait)
{
    if (r->taken >= r->submitted) return nullptr;
    size_t s = slot_of(r, r->taken);
    std::unique_lock<std::mutex> g(r->lock);
    // Frames held back for a batch are taken up now: this thread waits for them.
    if (wait && !r->encoded[s] && r->started < r->submitted) r->work.notify_all();
    while (wait && !r->encoded[s]) {
        if (r->help && r->started < r->submitted) {
            // A frame no worker has taken up: encoded here rather than waited for idle.
            long k = r->started++;
            g.unlock();
            run_encode(r, (int)r->threads.size(), &r->slots[slot_of(r, k)], k > 0 ? &r->slots[slot_of(r, k - 1)] : nullptr);
            g.lock();
            r->encoded[slot_of(r, k)] = 1;
            continue;
        }
        r->done.wait(g);
    }
    return r->encoded[s] ? &r->slots[s] : nullptr;
}

void xw_release(xw_ring *r)
{
    std::lock_guard<std::mutex> g(r->lock);
    r->encoded[slot_of(r, r->taken)] = 0;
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
    r->encoded.clear();
    r->submitted = r->started = r->taken = 0;
    r->stopping = false;
}
