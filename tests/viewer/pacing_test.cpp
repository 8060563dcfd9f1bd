// pacing_test.cpp: --fps=N in playback: at most N frames a second (a lower bound on the time
// only; how fast a run may be is for bench/), headless and in a window (needs an X display:
// scripts/test starts Xvfb), an interrupt that comes during a paced wait, keys typed into the
// window during the waits, and a recorded run, which is never paced.
#include "run_process.h"
#include "wait_until.h"
#include "window_shell.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// n frames of one cell each.
std::string one_cell_frames(int n)
{
    std::string s;
    for (int k = 0; k < n; ++k) s += std::to_string(k % 4) + "\n";
    return s;
}

std::string paced_dir(const char *tag, int frames)
{
    std::string dir = proc_temp_dir(tag);
    proc_write_file(dir + "/color.txt", "[0,4) 2\n");
    proc_write_file(dir + "/salidaF.drw", one_cell_frames(frames));
    return dir;
}

// Ten frames at 20 a second: the tenth is shown 9/20 s after the first, at the earliest.
TEST(Pacing, TenFramesAtTwentyTakeAtLeastNineTwentieths)
{
    std::string dir = paced_dir("viewer-pacing", 10);
    proc_options o;
    o.cwd = dir;
    proc_result r = proc_run({QUADREL_BIN, "-x1", "-y1", "--driver=headless", "--fps=20"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_GE(r.seconds, 0.45);
    proc_remove_tree(dir);
}

// Paced with pauses: each pause waits for its key, and the frames of each five after it are
// paced again (4/20 s at the least for frames 2..5 and again for 7..10).
TEST(Pacing, WithPauses)
{
    std::string dir = paced_dir("viewer-pacing-pause", 10);
    proc_options o;
    o.cwd = dir;
    o.input = "ab";
    proc_result r = proc_run({QUADREL_BIN, "-x1", "-y1", "--driver=headless", "--snapshots=snap", "-s5", "--fps=20"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(r.seconds, 0.40);
    EXPECT_EQ(proc_list_dir(dir + "/snap").size(), 4u) << "two pauses, the closing wait, closegraph";
    proc_remove_tree(dir);
}

// An interrupt during a paced wait ends the run by the program's own clean way out (128 +
// SIGINT, not the signal's default action), with the frames still to come never waited for.
TEST(Pacing, InterruptDuringAWait)
{
    std::string dir = paced_dir("viewer-pacing-interrupt", 100);
    proc_options o;
    o.cwd = dir;
    o.signal = SIGINT;
    o.signal_after = 0.6;
    o.timeout_seconds = 30;   // the whole run would take 99 s
    proc_result r = proc_run({QUADREL_BIN, "-x1", "-y1", "--driver=headless", "--fps=1"}, o);
    EXPECT_TRUE(r.signal_sent);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 130);
    EXPECT_FALSE(r.signalled) << "ended by the signal itself, not by the program";
    proc_remove_tree(dir);
}

// A recorded run is never paced: --fps is the animation's rate there. At one frame a second the
// hundred frames would take 99 s if they were paced.
TEST(Pacing, NotWhenRecording)
{
    std::string dir = paced_dir("viewer-pacing-export", 100);
    proc_options o;
    o.cwd = dir;
    o.timeout_seconds = 30;
    proc_result r = proc_run({QUADREL_BIN, "-x1", "-y1", "--export=run.gif", "--fps=1"}, o);
    EXPECT_FALSE(r.timed_out) << "the recorded frames were paced";
    EXPECT_EQ(r.status, 0) << r.err;
    proc_remove_tree(dir);
}

// In a window: ten frames at 20 a second take at least 9/20 s, and a key typed while the run
// waits between frames is kept for the closing wait, which it ends.
TEST(PacingWindow, PacedAndKeysKept)
{
    const std::string why = window_test_cannot_run({"xdotool"});
    if (!why.empty()) GTEST_SKIP() << why;
    proc_private_display own_display;
    std::string dir = paced_dir("viewer-pacing-window", 10);
    const std::string log = "paced-" + std::to_string(getpid()) + ".drw";
    proc_write_file(dir + "/" + log, one_cell_frames(10));
    proc_result w;
    std::atomic<bool> done{false};
    std::thread runner([&] {
        proc_options o;
        o.cwd = dir;
        o.timeout_seconds = 60;
        w = proc_run({QUADREL_BIN, "-x1", "-y1", "-f" + log, "--driver=window", "--fps=20"}, o);
        done = true;
    });
    std::string wid = proc_find_window("Quadrel - " + log, 20);
    // Typed again each second until the run ends: a key typed while the window was still
    // opening is not one the run has seen.
    for (int k = 0; !wid.empty() && !done && k < 30; ++k) {
        shell("xdotool key --window " + wid + " Return", 5);
        wait_for([&] { return done.load(); }, 1.0);
    }
    runner.join();
    ASSERT_FALSE(wid.empty()) << "the window did not appear: " << w.err;
    EXPECT_FALSE(w.timed_out) << "the key did not end the closing wait";
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, "");
    EXPECT_GE(w.seconds, 0.45);
    proc_remove_tree(dir);
}

} // namespace
