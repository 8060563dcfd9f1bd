// read_threads.cpp: the reader's worker threads of read_threads.h: a generation counter hands
// each job to the workers, which spin a while for the next one, then sleep on a condition variable.
#include "read_threads.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <thread>

enum { RTH_MAX_AUTO = 16, RTH_MAX_ASKED = 64 };

int rth_count_of(const char *asked, int processors)
{
    if (asked) {
        int n = 0;
        const char *end = asked + strlen(asked);
        auto res = std::from_chars(asked, end, n);
        if (res.ec == std::errc() && res.ptr == end && n >= 1) return n < RTH_MAX_ASKED ? n : RTH_MAX_ASKED;
    }
    if (processors < 1) processors = 1;
    return processors < RTH_MAX_AUTO ? processors : RTH_MAX_AUTO;
}

int rth_count(void)
{
    static int count = 0;
    if (count) return count;
    int n = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
    if (n < 1) n = (int)std::thread::hardware_concurrency();
    count = rth_count_of(getenv("QUADREL_THREADS"), n);
    return count;
}

// A job's hand-over takes a few microseconds when the workers spin for it, and far longer when
// they must be woken: they spin a while after each job (the next block's job comes soon after),
// then sleep on a condition variable; the caller waits for them in the same way. Spinning yields
// the processor now and then, so that on a machine with more threads than free processors the
// thread being waited for gets to run.
enum { RTH_SPIN = 4096, RTH_YIELD_EVERY = 256 };

struct rth_pool {
    std::mutex mu;
    std::condition_variable go, done;
    std::atomic<unsigned long> generation{0};
    std::atomic<int> pending{0}; // workers that have not yet answered the current job
    int started = 0;             // worker threads running (parts 1 .. started)
    int parts = 0;               // of the current job
    void (*fn)(void *, int) = nullptr;
    void *ctx = nullptr;
};

// Never freed: workers may outlive every caller. A child made by fork has none of the workers
// (and perhaps a mutex held by one): it starts a pool of its own.
static rth_pool *rth_current = nullptr;
static std::mutex rth_callers; // one job at a time; a second caller meanwhile runs its parts alone

static void rth_forked(void)
{
    // Made anew in place, over the old one without ending it (its condition variables may count
    // waiters of the parent's that are not here): the pool stays the one object the static holds.
    new (rth_current) rth_pool;
    new (&rth_callers) std::mutex;
}

static rth_pool *rth_the_pool(void)
{
    static bool once = [] {
        rth_current = new rth_pool;
        pthread_atfork(nullptr, nullptr, rth_forked);
        return true;
    }();
    (void)once;
    return rth_current;
}

static inline void rth_pause(int spin)
{
#ifdef __x86_64__
    __builtin_ia32_pause();
#endif
    if (spin % RTH_YIELD_EVERY == RTH_YIELD_EVERY - 1) sched_yield();
}

// A worker started for a job takes that job and the ones after it: `seen` is the generation
// before the job's (the caller raises it only after the workers it needs are started).
static void rth_worker(rth_pool *pool, int part, unsigned long seen)
{
    for (;;) {
        unsigned long now = pool->generation.load(std::memory_order_acquire);
        for (int spin = 0; now == seen && spin < RTH_SPIN; ++spin) {
            rth_pause(spin);
            now = pool->generation.load(std::memory_order_acquire);
        }
        if (now == seen) {
            std::unique_lock<std::mutex> lock(pool->mu);
            pool->go.wait(lock, [&] { return pool->generation.load(std::memory_order_acquire) != seen; });
            now = pool->generation.load(std::memory_order_acquire);
        }
        seen = now;
        // The job's fields were written before the generation was raised (release), and stay
        // until every worker, taking part or not, has answered: none reads the next job's.
        if (part < pool->parts) pool->fn(pool->ctx, part);
        if (pool->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard<std::mutex> lock(pool->mu); // the caller may be about to sleep
            pool->done.notify_one();
        }
    }
}

void rth_run(int parts, void (*fn)(void *ctx, int part), void *ctx)
{
    rth_pool *pool = rth_the_pool();
    std::unique_lock<std::mutex> caller(rth_callers, std::try_to_lock);
    if (!caller.owns_lock()) {
        for (int k = 0; k < parts; ++k) fn(ctx, k);
        return;
    }
    while (pool->started < parts - 1) {
        // Signals go to the reader's thread, whose handlers and interrupt checks act on them.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        std::thread(rth_worker, pool, ++pool->started, pool->generation.load(std::memory_order_relaxed)).detach();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    pool->fn = fn;
    pool->ctx = ctx;
    pool->parts = parts;
    pool->pending.store(pool->started, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(pool->mu);
        pool->generation.fetch_add(1, std::memory_order_release);
    }
    pool->go.notify_all();
    fn(ctx, 0);
    for (int spin = 0; pool->pending.load(std::memory_order_acquire) != 0; ++spin) {
        if (spin < RTH_SPIN) {
            rth_pause(spin);
            continue;
        }
        std::unique_lock<std::mutex> lock(pool->mu);
        pool->done.wait(lock, [&] { return pool->pending.load(std::memory_order_acquire) == 0; });
    }
}
