// window_test.cpp: quadrel in a real window on an X server (Xvfb, started by scripts/test). The
// sandpile example is played with pauses; at each key wait a screenshot of the window must equal
// the headless snapshot of the same wait, pixel for pixel, on the usual screen and on a larger
// one (--screen). Keys are sent with xdotool.
// Without DISPLAY the test is skipped with a line that says so.
#include "png_read.h"
#include "run_process.h"
#include "window_shell.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The usual screen, and a larger one (--screen) that the display has room for.
struct window_case {
    const char *name;
    std::vector<std::string> args;
    int width, height;
};

const window_case window_cases[] = {
    {"usual screen", {}, 640, 480},
    {"larger screen", {"--screen=1000x700"}, 1000, 700},
};

// One case after the other, never at once: their windows share the display, where one would
// cover the other and take its keyboard focus.
void play_in_a_window(const window_case &c)
{

    std::string dir = proc_temp_dir("viewer-window");
    // The window title carries the drawlog's name: a name of its own finds our window.
    std::string log = "sandpile-" + std::to_string(getpid()) + "-" + std::to_string(c.width) + ".drw";
    ASSERT_EQ(proc_run({SANDPILE_BIN, dir + "/" + log}).status, 0);
    std::vector<std::string> args = {QUADREL_BIN, "-f" + log, "-c" QUADREL_EXAMPLES "/sandpile_color.txt", "-e4", "-s20"};
    args.insert(args.end(), c.args.begin(), c.args.end());

    // Headless: pauses after frames 20 and 40 wait (the second reads Escape), the one after 60
    // does not; then the closing message waits.
    proc_options hopt;
    hopt.cwd = dir;
    hopt.input = "a\x1b";
    std::vector<std::string> hargs = args;
    hargs.push_back("--snapshots=snap");
    proc_result h = proc_run(hargs, hopt);
    ASSERT_EQ(h.status, 0) << h.err;
    std::vector<png_picture> want;
    for (const char *name : {"/snap/0001.png", "/snap/0002.png", "/snap/0003.png"}) {
        want.push_back(png_read_rgb(dir + name));
        ASSERT_TRUE(want.back().ok) << name;
        ASSERT_EQ(want.back().width, c.width) << name;
        ASSERT_EQ(want.back().height, c.height) << name;
    }

    proc_result w;
    std::thread runner([&] {
        proc_options opt;
        opt.cwd = dir;
        opt.timeout_seconds = 90;
        std::vector<std::string> wargs = args;
        wargs.push_back("--driver=window");
        w = proc_run(wargs, opt);
    });
    std::string title = "Quadrel - " + log;
    std::string wid = proc_find_window(title, window_timeout_s);
    if (wid.empty()) {
        runner.join();   // the run ends by itself when it could not open its window, or at its timeout
        FAIL() << "the window did not appear within " << window_timeout_s << " s; the run ended with status "
               << w.status << ", errors:\n" << w.err;
    }
    EXPECT_EQ(first_line(shell("xdotool getwindowname " + wid).out), title);

    // F1 gives two codes (0, then its scan code); it counts as one key press at a pause, so the
    // run stands at the second pause next.
    const char *keys[] = {"F1", "Escape", "Return"};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE("key wait " + std::to_string(k + 1));
        EXPECT_EQ(differing_pixels(wid, want[k], dir + "/shot.png"), 0) << "pixels that differ from the headless snapshot";
        shell("xdotool key --window " + wid + " " + keys[k]);
    }
    runner.join();
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, "");
    proc_remove_tree(dir);
}

TEST(ViewerWindow, ScreenshotsAtThePausesEqualTheHeadlessSnapshots)
{
    const std::string why = window_test_cannot_run({"xdotool", "xwd", "convert"});
    if (!why.empty()) GTEST_SKIP() << why;
    proc_private_display own_display;
    for (const window_case &c : window_cases) {
        SCOPED_TRACE(c.name);
        play_in_a_window(c);
    }
}

} // namespace
