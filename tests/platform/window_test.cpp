// window_test.cpp: the SDL2 window backend on a real X server (Xvfb, started by scripts/test):
// a screenshot of the window equals the headless PNG of the same drawing, keys sent with
// xdotool give their codes, and closing the window or an interrupt ends the run with 130.
// Without DISPLAY every test here is skipped with a line that says so.
#include "png_read.h"
#include "run_process.h"
#include "wait_until.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const double window_timeout_s = 20; // a loaded machine may take a while to map a window

// The X display the tests use: a private Xvfb per test when one can be started, so that windows
// of tests running in parallel never cover each other or take each other's keyboard focus.
std::string test_display;

proc_result shell(const std::string &command, double timeout = 30)
{
    proc_options opt;
    opt.timeout_seconds = timeout;
    opt.set_env = {"DISPLAY=" + test_display};
    return proc_run({"/bin/sh", "-c", command}, opt);
}

std::string first_line(const std::string &s)
{
    return s.substr(0, s.find('\n'));
}

// Takes a screenshot of the window; ok false when none could be taken.
png_picture screenshot(const std::string &wid, const std::string &path)
{
    proc_result s = shell("xwd -silent -id " + wid + " | convert xwd:- png:'" + path + "'");
    png_picture p = png_read_rgb(path);
    if (s.status != 0) p.ok = false;
    return p;
}

// Waits until the window shows the test picture (its blue bar at the top), which the probe draws
// only after initgraph returned: from then on an interrupt finds the program drawing or waiting.
bool wait_for_picture(const std::string &wid, const std::string &path)
{
    return wait_for([&] {
        png_picture got = screenshot(wid, path);
        return got.ok && got.width == 640 && got.height == 480 && got.rgb[10 * 640 + 50] == 0x0000AAu;
    }, window_timeout_s, 0.1);
}

class Window : public ::testing::Test {
public:
    std::string dir, title;
    std::thread runner;
    std::atomic<bool> ended{false}; // the probe started by start() has ended
    proc_result result;
    std::unique_ptr<proc_private_display> own; // this test's X server, 1280 x 1024

    void SetUp() override
    {
        if (!getenv("DISPLAY") || !*getenv("DISPLAY"))
            GTEST_SKIP() << "DISPLAY is not set: no X server for the real-window tests (scripts/test starts Xvfb)";
        for (const char *tool : {"xdotool", "xwd", "convert"})
            if (shell(std::string("command -v ") + tool + " >/dev/null").status != 0)
                GTEST_SKIP() << tool << " is missing (scripts/install-deps test installs it)";
        own = std::make_unique<proc_private_display>("1280x1024x24");
        test_display = getenv("DISPLAY");
        dir = proc_temp_dir("gfx-window");
        static int serial = 0;
        title = "Quadrel - window test " + std::to_string(getpid()) + "-" + std::to_string(++serial);
    }
    void TearDown() override
    {
        if (runner.joinable()) runner.join();
        if (!dir.empty()) proc_remove_tree(dir);
        own.reset();
    }

    // Runs gfx_probe with a window titled `title` in the background.
    void start(std::vector<std::string> steps)
    {
        steps.insert(steps.begin(), {GFX_PROBE, "--say-why", "--backend", "window", "--title", title});
        runner = std::thread([this, steps] {
            proc_options opt;
            opt.timeout_seconds = 60;
            opt.set_env = {"DISPLAY=" + test_display};
            result = proc_run(steps, opt);
            ended = true;
        });
    }
    proc_result finish()
    {
        if (runner.joinable()) runner.join();
        return result;
    }
    // The id of our window once it is mapped, or "" after the timeout.
    std::string window_id()
    {
        std::string wid = proc_find_window(title, window_timeout_s, test_display);
        if (!wid.empty()) return wid;
        // What the display holds instead, and what the probe said if it has ended, for the
        // failure's message.
        std::string probe = "the probe is still running";
        wait_for([&] { return ended.load(); }, 5);
        if (ended)
            probe = "the probe ended with status " + std::to_string(result.status) +
                    (result.signalled ? " (signalled)" : "") + ", output:\n" + result.out + "\nerrors:\n" + result.err;
        ADD_FAILURE() << "no window titled '" << title << "' on " << test_display << "; the windows there:\n"
                      << shell("xwininfo -root -tree", 5).out << probe;
        return "";
    }
};

// The window, started with `steps` (which draw the test picture and then stop), must show exactly
// the headless PNG of the same drawing (`drawing`, the steps from init on, then `before`
// before them: the screen's size), of width x height pixels; then the probe gets SIGTERM and
// its result is returned.
void expect_window_shows_picture(Window &t, std::vector<std::string> steps, proc_result &r,
                                 std::vector<std::string> drawing = {"init", "picture"},
                                 std::vector<std::string> before = {}, int want_width = 640, int want_height = 480)
{
    std::string headless = t.dir + "/headless.png";
    std::vector<std::string> args = {GFX_PROBE, "--backend", "headless"};
    args.insert(args.end(), before.begin(), before.end());
    args.insert(args.end(), drawing.begin(), drawing.end());
    args.insert(args.end(), {"png", headless, "close"});
    proc_result h = proc_run(args);
    ASSERT_EQ(h.out, std::string("backend 0\n") + (before.empty() ? "" : "size 0\n") + "init 0 ok\npng 0\n");
    png_picture want = png_read_rgb(headless);
    ASSERT_TRUE(want.ok);

    t.start(steps);
    std::string wid = t.window_id();
    ASSERT_NE(wid, "") << "the window did not appear within " << window_timeout_s << " s";
    EXPECT_EQ(first_line(shell("xdotool getwindowname " + wid).out), t.title);

    // The picture may take a moment to reach the screen: retry until it matches or time runs out.
    long wrong = -1;
    int width = 0, height = 0;
    wait_for([&] {
        png_picture got = screenshot(wid, t.dir + "/shot.png");
        if (got.ok) {
            width = got.width;
            height = got.height;
            if (got.width == want_width && got.height == want_height) {
                wrong = 0;
                for (size_t i = 0; i < got.rgb.size(); ++i) wrong += got.rgb[i] != want.rgb[i];
            }
        }
        return wrong == 0;
    }, window_timeout_s, 0.2);
    EXPECT_EQ(width, want_width);
    EXPECT_EQ(height, want_height);
    EXPECT_EQ(wrong, 0) << "pixels of the window that differ from the headless PNG";
    pid_t pid = (pid_t)atol(first_line(shell("xdotool getwindowpid " + wid).out).c_str());
    if (pid > 0) kill(pid, SIGTERM);
    r = t.finish();
}

TEST_F(Window, ScreenshotEqualsTheHeadlessPictureAtTheEndOfAFrame)
{
    // No key wait and no drawing after gfx_frame_done: what the window shows is what it showed.
    proc_result r;
    expect_window_shows_picture(*this, {"init", "picture", "sleep", "30000", "print", "slept", "wait"}, r);
    EXPECT_EQ(r.status, 143);
    EXPECT_EQ(r.out, "backend 0\ninit 0 ok\nslept");
}

TEST_F(Window, ScreenshotEqualsTheHeadlessPictureAtAKeyWait)
{
    // Drawn without gfx_frame_done: getch shows the screen before it waits.
    proc_result r;
    expect_window_shows_picture(*this, {"init", "sketch", "wait"}, r);
    EXPECT_EQ(r.status, 143);
    EXPECT_EQ(r.out, "backend 0\ninit 0 ok\n");
}

TEST_F(Window, ALargerScreenIsShownWholeAtItsOwnSize)
{
    // The window opens at the screen's size, one window pixel a screen pixel, and shows what was
    // drawn up to its own right and bottom edges.
    proc_result r;
    expect_window_shows_picture(*this, {"--size", "1000x700", "init", "picture", "edges", "sleep", "30000", "wait"}, r,
                                {"init", "picture", "edges"}, {"--size", "1000x700"}, 1000, 700);
    EXPECT_EQ(r.status, 143);
    EXPECT_EQ(r.out, "backend 0\nsize 0\ninit 0 ok\n");
}

TEST_F(Window, AScreenLargerThanTheDisplayIsShownWholeScaledDown)
{
    // 2000 x 1500 on the 1280 x 1024 display: the largest window of the screen's shape that fits,
    // with the screen's corners in the window's corners.
    if (own->pid <= 0) GTEST_SKIP() << "no private Xvfb of a known size";
    start({"--size", "2000x1500", "init", "picture", "edges", "sleep", "30000", "wait"});
    std::string wid = window_id();
    ASSERT_NE(wid, "");
    png_picture got;
    bool shown = wait_for([&] {
        got = screenshot(wid, dir + "/shot.png");
        // The blue colour bar (screen x 40..79, y 0..59) near the top left, the corner mark
        // (colour 12, the last 30 x 30 pixels) in the bottom right.
        return got.ok && got.rgb[(size_t)10 * got.width + 38] == 0x0000AAu &&
               got.rgb[(size_t)(got.height - 3) * got.width + got.width - 3] == 0xFF5555u;
    }, window_timeout_s, 0.2);
    EXPECT_TRUE(shown) << got.width << " x " << got.height;
    EXPECT_LE(got.width, 1280);
    EXPECT_LE(got.height, 1024);
    EXPECT_NEAR((double)got.width / got.height, 2000.0 / 1500.0, 0.01);
    pid_t pid = (pid_t)atol(first_line(shell("xdotool getwindowpid " + wid).out).c_str());
    if (pid > 0) kill(pid, SIGTERM);
    proc_result r = finish();
    EXPECT_EQ(r.status, 143);
    EXPECT_EQ(r.out, "backend 0\nsize 0\ninit 0 ok\n");
}

TEST_F(Window, ResizedWindowScalesByWholeMultiplesWithTheAspectKept)
{
    std::string headless = dir + "/headless.png";
    proc_result h = proc_run({GFX_PROBE, "--backend", "headless", "init", "picture", "png", headless, "close"});
    ASSERT_EQ(h.out, "backend 0\ninit 0 ok\npng 0\n");
    png_picture want = png_read_rgb(headless);
    ASSERT_TRUE(want.ok);
    start({"init", "picture", "keys", "1"});
    std::string wid = window_id();
    ASSERT_NE(wid, "");
    // 1280 x 1010 holds the picture twice over (1280 x 960) but not 2.1 times: centred, with 25
    // rows of black above and below. Moved to the corner, so that all of it is on the screen.
    // No --sync: with no window manager, xdotool waits forever for a move to where the window
    // already is; the loop below waits for the new size instead.
    EXPECT_EQ(shell("xdotool windowmove " + wid + " 0 0 windowsize " + wid + " 1280 1010", 10).status, 0);
    long wrong = -1;
    int width = 0, height = 0;
    wait_for([&] {
        png_picture got = screenshot(wid, dir + "/shot.png");
        if (got.ok && got.width == 1280 && got.height == 1010) {
            width = got.width;
            height = got.height;
            wrong = 0;
            for (int y = 0; y < 1010; ++y)
                for (int x = 0; x < 1280; ++x) {
                    int sx = x, sy = y - 25;
                    bool inside = sx >= 0 && sx < 1280 && sy >= 0 && sy < 960;
                    uint32_t expect = inside ? want.rgb[(size_t)(sy / 2) * 640 + (size_t)(sx / 2)] : 0;
                    wrong += got.rgb[(size_t)y * 1280 + x] != expect;
                }
        }
        return wrong == 0;
    }, window_timeout_s, 0.2);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 1010);
    EXPECT_EQ(wrong, 0) << "pixels that are not the picture scaled twice, centred on black";
    shell("xdotool windowfocus --sync " + wid + " && xdotool key Escape");
    EXPECT_EQ(finish().status, 0);
}

TEST_F(Window, ALongFrameIsShownWhileItIsDrawn)
{
    start({"init", "slowframe", "4000", "print", "drawn\n", "keys", "1"});
    std::string wid = window_id();
    ASSERT_NE(wid, "");
    // Before the frame is done, the window already shows its first rows and not yet its last.
    int partial = 0;
    wait_for([&] {
        png_picture got = screenshot(wid, dir + "/shot.png");
        if (got.ok && got.width == 640 && got.height == 480 && got.rgb[0] == 0xFF5555u &&
            got.rgb[640 * 480 - 1] == 0)
            ++partial;
        return partial >= 2;
    }, 4, 0.1); // the frame takes 4 s: the partial pictures are looked for within it
    EXPECT_GE(partial, 2) << "the window did not show the frame as it grew";
    shell("xdotool windowfocus --sync " + wid + " && xdotool key Escape");
    proc_result r = finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "backend 0\ninit 0 ok\ndrawn\nkey 27\n");
}

TEST_F(Window, KeysGiveTheirCodes)
{
    start({"init", "picture", "keys", "17"});
    std::string wid = window_id();
    ASSERT_NE(wid, "");
    proc_result k = shell("xdotool windowfocus --sync " + wid +
                          " && xdotool key --delay 40 a shift+a 7 Escape Return BackSpace Tab Up Down F1 F12 Home");
    EXPECT_EQ(k.status, 0) << k.err;
    proc_result r = finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "backend 0\ninit 0 ok\n"
                     "key 97\nkey 65\nkey 55\nkey 27\nkey 13\nkey 8\nkey 9\n"
                     "key 0\nkey 72\nkey 0\nkey 80\nkey 0\nkey 59\nkey 0\nkey 134\nkey 0\nkey 71\n");
}

TEST_F(Window, ClosingTheWindowEndsWith130)
{
    start({"init", "print", "partial", "picture", "wait", "print", "not reached"});
    std::string wid = window_id();
    ASSERT_NE(wid, "");
    ASSERT_TRUE(wait_for_picture(wid, dir + "/shot.png"));
    EXPECT_EQ(shell(std::string(X_CLOSE) + " " + wid).status, 0);
    proc_result r = finish();
    EXPECT_EQ(r.status, 130);
    EXPECT_FALSE(r.signalled);
    EXPECT_EQ(r.out, "backend 0\ninit 0 ok\npartial");
}

TEST_F(Window, ClosingWhileALongFrameIsDrawnEndsWith130)
{
    start({"init", "spin"}); // draws for ever: only the event pump inside putpixel can see the close
    std::string wid = window_id();
    ASSERT_NE(wid, "");
    EXPECT_EQ(shell(std::string(X_CLOSE) + " " + wid).status, 0);
    proc_result r = finish();
    EXPECT_EQ(r.status, 130);
    EXPECT_FALSE(r.timed_out);
}

// One interrupt per test, each on a server of its own.
struct interrupt_case {
    const char *how;
    int status;
};

class WindowInterrupt : public Window, public ::testing::WithParamInterface<interrupt_case> {};

TEST_P(WindowInterrupt, EndsCleanlyWithItsStatus)
{
    const interrupt_case &c = GetParam();
    start({"init", "print", "partial", "picture", "wait"});
    std::string wid = window_id();
    ASSERT_NE(wid, "");
    ASSERT_TRUE(wait_for_picture(wid, dir + "/shot.png"));
    if (!strcmp(c.how, "ctrl_c_key")) {
        shell("xdotool windowfocus --sync " + wid + " && xdotool key ctrl+c");
    } else {
        pid_t pid = (pid_t)atol(first_line(shell("xdotool getwindowpid " + wid).out).c_str());
        ASSERT_GT(pid, 0);
        kill(pid, !strcmp(c.how, "SIGINT") ? SIGINT : SIGTERM);
    }
    proc_result r = finish();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_FALSE(r.signalled);
    EXPECT_EQ(r.out, "backend 0\ninit 0 ok\npartial"); // standard output flushed on the way out
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowInterrupt,
                         ::testing::Values(interrupt_case{"ctrl_c_key", 130}, interrupt_case{"SIGINT", 130},
                                           interrupt_case{"SIGTERM", 143}),
                         [](const ::testing::TestParamInfo<interrupt_case> &i) { return std::string(i.param.how); });

} // namespace
