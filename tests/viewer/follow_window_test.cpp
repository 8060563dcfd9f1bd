// follow_window_test.cpp: quadrel --follow in a real window on an X server (Xvfb, started by
// scripts/test): while it waits for the drawlog to grow, a frame appended is drawn in the window,
// a key that is not q stays queued, and q ends the log; the closing message then takes the
// queued key, so the run ends by itself. Keys are sent with xdotool, the window read with xwd.
// Without DISPLAY the test is skipped with a line that says so.
#include "graphics.h"
#include "png_read.h"
#include "run_process.h"
#include "tiny_frame.h"
#include "wait_until.h"
#include "window_shell.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Screenshots of the window until its 3 x 4 cells are all of colour `colour` or the time runs
// out; whether they were.
bool shows_cells(const std::string &wid, int colour, const std::string &shot)
{
    return wait_for([&] {
        proc_result s = shell("xwd -silent -id " + wid + " | convert xwd:- png:'" + shot + "'");
        png_picture got = png_read_rgb(shot);
        if (s.status != 0 || !got.ok || got.width != 640 || got.height != 480) return false;
        int wrong = 0;
        for (int i = 1; i <= 3; ++i)
            for (int j = 1; j <= 4; ++j) wrong += got.rgb[(size_t)i * 640 + j] != gfx_palette_rgb(colour);
        return wrong == 0;
    }, window_timeout_s, 0.1);
}


TEST(FollowWindow, DrawsWhatComesAndQEndsTheLog)
{
    const std::string why = window_test_cannot_run({"xdotool", "xwd", "convert"});
    if (!why.empty()) GTEST_SKIP() << why;
    proc_private_display own_display;

    std::string dir = proc_temp_dir("follow-window");
    const std::string log = "follow-" + std::to_string(getpid()) + ".drw";
    proc_write_file(dir + "/color.txt", proc_read_file(QUADREL_EXAMPLES "/tiny_color.txt"));
    proc_write_file(dir + "/" + log, tiny_frame("2.75")); // colour 12

    proc_result w;
    std::atomic<bool> ended{false};
    std::thread runner([&] {
        proc_options opt;
        opt.cwd = dir;
        opt.timeout_seconds = 90;
        w = proc_run({QUADREL_BIN, "-f" + log, "-x3", "-y4", "--follow", "--driver=window"}, opt);
        ended = true;
    });
    std::string wid = proc_find_window("Quadrel - " + log, window_timeout_s);
    if (wid.empty()) {
        runner.join();
        FAIL() << "the window did not appear within " << window_timeout_s << " s; the run ended with status "
               << w.status << ", errors:\n" << w.err;
    }
    EXPECT_TRUE(shows_cells(wid, 12, dir + "/shot.png")) << "the first frame is not in the window";
    // A frame written while the run waits is drawn.
    int fd = open((dir + "/" + log).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string more = tiny_frame("0.5"); // colour 1
    ASSERT_EQ(write(fd, more.data(), more.size()), (ssize_t)more.size());
    close(fd);
    EXPECT_TRUE(shows_cells(wid, 1, dir + "/shot.png")) << "the frame appended while following is not drawn";
    // x does not end the log (the run still follows it 300 ms later: that wait is the check); q
    // does, and the closing message takes the x that stayed queued.
    shell("xdotool key --window " + wid + " x");
    EXPECT_FALSE(wait_for([&] { return ended.load(); }, 0.3)) << "x ended the run";
    auto q_at = std::chrono::steady_clock::now();
    shell("xdotool key --window " + wid + " q");
    runner.join();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - q_at).count(), 30);
    EXPECT_FALSE(w.timed_out);
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, "");
    EXPECT_EQ(w.err, "");
    proc_remove_tree(dir);
}

} // namespace
