// read_threads_test.cpp: the reader's worker threads: every part of every job runs exactly once,
// whatever the sequence of part counts, with two callers at once, with threads that help and in
// a child made by fork, and when the system refuses the pool's threads;
// and the thread count that QUADREL_THREADS's text gives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "read_threads.h"

namespace {

struct count_job {
    std::atomic<int> runs[64];
};

void count_part(void *ctx, int part) { ((count_job *)ctx)->runs[part].fetch_add(1); }

// Runs jobs of the given part counts; true when each part of each ran exactly once.
bool every_part_once(const std::vector<int> &counts)
{
    for (int parts : counts) {
        count_job job;
        for (auto &r : job.runs) r = 0;
        rth_run(parts, count_part, &job);
        for (int k = 0; k < 64; ++k)
            if (job.runs[k].load() != (k < parts ? 1 : 0)) return false;
    }
    return true;
}

TEST(ReadThreads, EveryPartRunsOnce)
{
    std::vector<int> counts;
    for (int round = 0; round < 200; ++round) counts.push_back(1 + (round * 7) % 12);
    counts.push_back(64);
    counts.push_back(2);
    EXPECT_TRUE(every_part_once(counts));
}

// A part that takes a moment (about 20 us), so that threads that help find jobs open.
void slow_count_part(void *ctx, int part)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
    count_part(ctx, part);
}

// Threads outside the pool that help (rth_help) take parts of jobs with parts for helpers, and
// of any job a worker is late for: still every part exactly once, helped or not. Rounds go on
// until the helpers have taken parts (at least 500 rounds, at most about 20 s on a busy machine).
TEST(ReadThreads, EveryPartRunsOnceWithHelpers)
{
    std::atomic<bool> done{false};
    std::atomic<long> helped{0};
    std::vector<std::thread> helpers;
    for (int h = 0; h < 2; ++h)
        helpers.emplace_back([&] {
            while (!done.load())
                if (rth_help()) helped.fetch_add(1);
        });
    bool ok = true;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; ok && (round < 500 || (helped.load() == 0 && std::chrono::steady_clock::now() < give_up)); ++round) {
        const int parts = 1 + round % 9, extra = round % 4;
        count_job job;
        for (auto &r : job.runs) r = 0;
        rth_run_helped(parts, extra, slow_count_part, &job);
        for (int k = 0; k < 64; ++k)
            if (job.runs[k].load() != (k < parts + extra ? 1 : 0)) ok = false;
    }
    done = true;
    for (std::thread &t : helpers) t.join();
    EXPECT_TRUE(ok);
    EXPECT_GT(helped.load(), 0);
    EXPECT_FALSE(rth_help()); // no job open
}

TEST(ReadThreads, TwoCallersAtOnce)
{
    std::vector<int> a, b;
    for (int round = 0; round < 300; ++round) {
        a.push_back(1 + round % 9);
        b.push_back(1 + (round * 5) % 7);
    }
    bool ok_b = false;
    std::thread other([&] { ok_b = every_part_once(b); });
    const bool ok_a = every_part_once(a);
    other.join();
    EXPECT_TRUE(ok_a);
    EXPECT_TRUE(ok_b);
}

TEST(ReadThreads, ChildMadeByForkRunsJobs)
{
    ASSERT_TRUE(every_part_once({8, 3})); // the parent's workers are started
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(every_part_once({8, 5, 8}) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A child whose threads the system refuses: it runs as an unprivileged user (the limit does not
// hold for root) under a process limit of one, after `started_parts` parts' job has started the
// workers it could. Its status: 0 when every part of every job ran once, 1 when not, 2 when it
// cannot switch user, 3 when the refusal came out of the pool as an exception; killed by SIGALRM
// when a job waits for a worker that never came.
int run_refused_child(int started_parts)
{
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        try {
            alarm(60);
            if (!every_part_once({started_parts})) _exit(1);
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            const rlimit one = {1, 1};
            if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(2);
            bool ok = true;
            for (int round = 0; ok && round < 200; ++round) {
                const int parts = 2 + round % 15;
                count_job job;
                for (auto &r : job.runs) r = 0;
                rth_run(parts, round % 3 ? count_part : slow_count_part, &job);
                for (int k = 0; k < 64; ++k)
                    if (job.runs[k].load() != (k < parts ? 1 : 0)) ok = false;
            }
            _exit(ok && every_part_once({64, 2, 9}) ? 0 : 1);
        } catch (...) {
            // Not into the test runner, which would go on with the other tests in this child.
            _exit(3);
        }
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

TEST(ReadThreads, EveryPartRunsOnceWhenThreadsAreRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "not root: cannot run a child as an unprivileged user under a process limit";
    // 1: the pool has no worker when the refusals begin; 3: it has the two it started before.
    for (int started_parts : {1, 3}) {
        const int status = run_refused_child(started_parts);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
            GTEST_SKIP() << "cannot run as an unprivileged user here";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "pool started by a job of " << started_parts << " parts: "
            << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                    : "exit status " + std::to_string(WEXITSTATUS(status)));
    }
}

TEST(ReadThreads, CountFromTheEnvironmentText)
{
    const struct {
        const char *text;
        int processors, want;
    } cases[] = {
        {nullptr, 15, 15}, {nullptr, 40, 16}, {nullptr, 0, 1}, {"1", 15, 1},   {"8", 2, 8},
        {"64", 4, 64},     {"65", 4, 64},     {"0", 6, 6},     {"-3", 6, 6},   {"4x", 6, 6},
        {"", 6, 6},        {" 4", 6, 6},      {"99999999999", 3, 3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rth_count_of(c.text, c.processors), c.want) << (c.text ? c.text : "(unset)") << " " << c.processors;
}

} // namespace
