// wait_until.h: waiting in a test for something to happen (a file appears, a process sleeps in
// poll or stops, a window's title changes, output holds a line) instead of sleeping a fixed time,
// with a deadline generous enough for a loaded machine and a failure that says what did not happen.
//
//     ASSERT_TRUE(wait_until([&] { return access(path, F_OK) == 0; }, wait_deadline_s, "the snapshot was written"));
//     wait_for([&] { return done.load(); }, 1.0);        // a bounded wait that is no failure
//     wait_until([&] { return wait_proc_sleeps_in(pid, "do_sys_poll"); }, wait_deadline_s, "the run waits in poll");
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <thread>

#include <gtest/gtest.h>

#include "run_process.h"

inline constexpr double wait_deadline_s = 30; // a loaded 2-core machine under ASan may take a while

// Polls `holds` (at once, then every `every_s` seconds) until it is true or `seconds` have
// passed; whether it held.
template <class Pred> bool wait_for(Pred &&holds, double seconds, double every_s = 0.01)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (holds()) return true;
        if (std::chrono::steady_clock::now() >= until) return holds();
        std::this_thread::sleep_for(std::chrono::duration<double>(every_s));
    }
}

// wait_for, and a test failure naming `what` (what was waited for) when the time runs out.
template <class Pred> bool wait_until(Pred &&holds, double seconds, const std::string &what, double every_s = 0.01)
{
    if (wait_for(holds, seconds, every_s)) return true;
    ADD_FAILURE() << "waited " << seconds << " s, and still not: " << what;
    return false;
}

// The same deadline for a wait that cannot block (a proc_options::on_tick callback, called
// every 10 ms): started at its first check, then whether the time is up.
struct wait_clock {
    bool started = false;
    std::chrono::steady_clock::time_point at;
    bool passed(double seconds)
    {
        const auto now = std::chrono::steady_clock::now();
        if (!started) {
            started = true;
            at = now;
        }
        return now - at >= std::chrono::duration<double>(seconds);
    }
};

// A process's state letter as /proc tells it ('R' running, 'S' asleep, 'T' stopped, ...), 0
// when there is no such process.
inline char wait_proc_state(pid_t pid)
{
    const std::string stat = pid > 0 ? proc_read_some("/proc/" + std::to_string(pid) + "/stat") : "";
    const size_t end = stat.rfind(')'); // the command's name may hold spaces and parentheses
    return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : 0;
}

// Whether the process (its main thread) sleeps in the kernel function `wchan` (do_sys_poll: in
// poll, waiting for input or an event).
inline bool wait_proc_sleeps_in(pid_t pid, const char *wchan)
{
    return pid > 0 && wait_proc_state(pid) == 'S' && proc_read_some("/proc/" + std::to_string(pid) + "/wchan") == wchan;
}
