// read_threads.cpp: the reader's worker threads of read_threads.h: a generation counter hands
// each job to the workers, which spin a while for the next one, then sleep on a condition variable.
#include "read_threads.h"

#include "env.h"

#include <atomic>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <system_error>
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
    // Counted once, by whichever thread asks first (the static's initialisation is thread-safe).
    static const int count = [] {
        // Any count from 1 is taken (more than RTH_MAX_ASKED as that many); anything else warns.
        uint64_t asked = 0;
        if (env_uint("QUADREL_THREADS", 1, INT_MAX, "threads", &asked))
            return asked < RTH_MAX_ASKED ? (int)asked : (int)RTH_MAX_ASKED;
        int n = 0;
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
        if (n < 1) n = (int)std::thread::hardware_concurrency();
        return rth_count_of(nullptr, n);
    }();
    return count;
}

// A job's hand-over takes a few microseconds when the workers spin for it, and far longer when
// they must be woken: they spin a while after each job (the next block's job comes soon after),
// then sleep on a condition variable. Spinning yields the processor now and then, so that on a
// machine with more threads than free processors the thread being waited for gets to run.
//
// The parts of a job go to whichever threads come for them, the caller's among them, and the
// job is over when its parts are done: a worker that comes late (woken late, or its processor
// taken by another program) finds the job closed and waits for the next one, instead of holding
// up every job it is late for. The door counts the workers inside the current job; the caller
// closes it once no part is left to take, then waits for those inside alone.
enum { RTH_SPIN = 4096, RTH_YIELD_EVERY = 256 };

// door: the job's number (its low 32 bits) << 32 | RTH_CLOSED | the workers inside.
static const uint64_t RTH_CLOSED = 1ull << 31;

struct rth_pool {
    std::mutex mu;
    std::condition_variable go, done;
    std::atomic<unsigned long> generation{0};
    std::atomic<uint64_t> door{RTH_CLOSED};
    std::atomic<int> next{0}; // the next part to take
    bool sleeping = false;    // the caller waits on `done` (under mu)
    int started = 0;          // worker threads running
    // The system refused a thread (a process or address-space limit): the jobs are run by the
    // workers started before, with the caller's thread, and no more are asked for.
    bool refused = false;
    int parts = 0;            // of the current job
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

static void rth_take_parts(rth_pool *pool)
{
    for (int k; (k = pool->next.fetch_add(1, std::memory_order_relaxed)) < pool->parts;) pool->fn(pool->ctx, k);
}

// Enters job `job` if its door is still open; false when it is closed or a later job's.
static bool rth_enter(rth_pool *pool, unsigned long job)
{
    uint64_t d = pool->door.load(std::memory_order_acquire);
    for (;;) {
        if ((d >> 32) != (uint32_t)job || (d & RTH_CLOSED)) return false;
        if (pool->door.compare_exchange_weak(d, d + 1, std::memory_order_acquire, std::memory_order_acquire))
            return true;
    }
}

static void rth_leave(rth_pool *pool)
{
    // The last one out of a closed door may have a caller asleep waiting for it.
    const uint64_t d = pool->door.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if ((d & RTH_CLOSED) && (d & (RTH_CLOSED - 1)) == 0) {
        std::lock_guard<std::mutex> lock(pool->mu);
        if (pool->sleeping) pool->done.notify_one();
    }
}

static void rth_worker(rth_pool *pool, unsigned long seen)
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
        // The job's fields were written before its door opened (release), and stay until every
        // worker inside has left.
        if (rth_enter(pool, now)) {
            rth_take_parts(pool);
            rth_leave(pool);
        }
    }
}

bool rth_help(void)
{
    rth_pool *pool = rth_the_pool();
    const unsigned long job = pool->generation.load(std::memory_order_acquire);
    if (!rth_enter(pool, job)) return false;
    const int k = pool->next.fetch_add(1, std::memory_order_relaxed);
    const bool took = k < pool->parts;
    if (took) pool->fn(pool->ctx, k);
    rth_leave(pool);
    return took;
}

void rth_run(int parts, void (*fn)(void *ctx, int part), void *ctx) { rth_run_helped(parts, 0, fn, ctx); }

void rth_run_helped(int parts, int helped, void (*fn)(void *ctx, int part), void *ctx)
{
    rth_pool *pool = rth_the_pool();
    std::unique_lock<std::mutex> caller(rth_callers, std::try_to_lock);
    if (!caller.owns_lock() || parts < 2) {
        for (int k = 0; k < parts + helped; ++k) fn(ctx, k);
        return;
    }
    if (pool->started < parts - 1 && !pool->refused) {
        // Signals go to the reader's thread, whose handlers and interrupt checks act on them.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        while (pool->started < parts - 1 && !pool->refused) {
            try {
                std::thread(rth_worker, pool, pool->generation.load(std::memory_order_relaxed)).detach();
                ++pool->started;
            } catch (const std::system_error &) {
                pool->refused = true;
            } catch (const std::bad_alloc &) {
                pool->refused = true;
            }
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    pool->fn = fn;
    pool->ctx = ctx;
    pool->parts = parts + helped;
    pool->next.store(0, std::memory_order_relaxed);
    const unsigned long job = pool->generation.load(std::memory_order_relaxed) + 1;
    pool->door.store((uint64_t)(uint32_t)job << 32, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(pool->mu);
        pool->generation.store(job, std::memory_order_release);
    }
    pool->go.notify_all();
    rth_take_parts(pool);
    // No part is left to take: the workers inside finish theirs; the others stay out.
    uint64_t d = pool->door.fetch_or(RTH_CLOSED, std::memory_order_acq_rel) | RTH_CLOSED;
    for (int spin = 0; (d & (RTH_CLOSED - 1)) != 0; ++spin) {
        if (spin < RTH_SPIN) {
            rth_pause(spin);
        } else {
            std::unique_lock<std::mutex> lock(pool->mu);
            pool->sleeping = true;
            pool->done.wait(lock, [&] {
                return (pool->door.load(std::memory_order_acquire) & (RTH_CLOSED - 1)) == 0;
            });
            pool->sleeping = false;
        }
        d = pool->door.load(std::memory_order_acquire);
    }
}
