// player_window_test.cpp: --player in a real window on an X server (Xvfb, started by
// scripts/test), driven with xdotool: Home, Right, Left, Page Down, Page Up, End, a typed number
// and Return, Space to the -s pause, + for the rate, the mouse over a cell. After each key the
// window's title (read with xdotool) is the one expected and its screenshot equals, pixel for
// pixel, the headless player's snapshot after the same key. A drawlog from a pipe: the total is
// "?" until the end is read, and going back past the frames kept says so in the title. Without
// DISPLAY the tests are skipped. Keys are sent to the window itself (xdotool key --window), not
// to whatever has the focus, so that window tests running at the same time take no key of another.
#include "png_read.h"
#include "run_process.h"
#include "window_shell.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string examples = QUADREL_EXAMPLES;

// 25 frames of 10 x 10 values 0..3; value(f, i, j) is the one of frame f at row i, column j.
struct lattice {
    std::string text;
    std::vector<int> values;
    int value(int f, int i, int j) const { return values[(size_t)((f - 1) * 100 + (i - 1) * 10 + (j - 1))]; }
};

lattice make_lattice()
{
    lattice l;
    unsigned seed = 5;
    for (int k = 0; k < 25 * 100; ++k) {
        seed = seed * 1103515245u + 12345u;
        const int v = (int)((seed >> 16) % 4);
        l.values.push_back(v);
        l.text += (char)('0' + v);
        l.text += k % 10 == 9 ? '\n' : ' ';
    }
    return l;
}

struct step {
    const char *xdotool;    // the key as xdotool names it ("" for the state before any key)
    const char *bytes;      // the same key in the headless keys' input
    int frame;
    const char *tail;       // the title after "fps": " - paused" and so on
};

TEST(PlayerWindow, KeysTitleAndScreenshotsMatchTheHeadlessPlayer)
{
    const std::string why = window_test_cannot_run({"xdotool", "xwd", "convert"});
    if (!why.empty()) GTEST_SKIP() << why;
    proc_private_display own_display;

    const step steps[] = {
        {"", "", 10, " - paused"},   // played to the -s10 pause
        {"Home", "\x1b[H", 1, " - paused"},
        {"Right", "\x1b[C", 2, " - paused"},
        {"Right", "\x1b[C", 3, " - paused"},
        {"Left", "\x1b[D", 2, " - paused"},
        {"Next", "\x1b[6~", 12, " - paused"},
        {"Prior", "\x1b[5~", 2, " - paused"},
        {"End", "\x1b[F", 25, " - paused"},
        {"1", "1", 25, " - paused"},
        {"7", "7", 25, " - paused"},
        {"Return", "\r", 17, " - paused"},
        {"g", "g", 1, " - paused"},
        {"space", " ", 10, " - paused"},   // plays to the next -s10 pause
        {"plus", "+", 10, " - paused"},
    };
    const lattice lat = make_lattice();
    std::string dir = proc_temp_dir("player-window");
    const std::string log = "player-" + std::to_string(getpid()) + ".drw";
    proc_write_file(dir + "/" + log, lat.text);
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    const std::vector<std::string> args = {QUADREL_BIN, "-f" + log, "-ccolor.txt", "-x10", "-y10", "-e4", "-s10", "--player"};

    // The headless player with the same keys: one snapshot after each.
    proc_options hopt;
    hopt.cwd = dir;
    for (const step &s : steps) hopt.input += s.bytes;
    std::vector<std::string> hargs = args;
    hargs.push_back("--snapshots=snap");
    proc_result h = proc_run(hargs, hopt);
    ASSERT_EQ(h.status, 0) << h.err;
    std::vector<png_picture> want;
    for (size_t k = 0; k < std::size(steps); ++k) {
        char name[32];
        snprintf(name, sizeof name, "/snap/%04zu.png", k + 1);
        want.push_back(png_read_rgb(dir + name));
        ASSERT_TRUE(want.back().ok) << name;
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
    const std::string prefix = "Quadrel - " + log + " - frame ";
    std::string wid = proc_find_window("Quadrel - " + log, window_timeout_s);
    if (wid.empty()) {
        runner.join();
        FAIL() << "the window did not appear within " << window_timeout_s << " s; the run ended with status "
               << w.status << ", errors:\n" << w.err;
    }
    int fps = 30;
    for (size_t k = 0; k < std::size(steps); ++k) {
        const step &s = steps[k];
        SCOPED_TRACE(std::string("after ") + (*s.xdotool ? s.xdotool : "the start"));
        if (*s.xdotool) shell("xdotool key --window " + wid + " " + s.xdotool);
        if (!strcmp(s.xdotool, "plus")) fps = 60;
        const std::string title = prefix + std::to_string(s.frame) + " of 25 - " + std::to_string(fps) + " fps" + s.tail;
        EXPECT_EQ(title_when(wid, title), title);
        EXPECT_EQ(differing_pixels(wid, want[k], dir + "/shot.png"), 0) << "pixels that differ from the headless snapshot";
    }
    // The mouse over row 2, column 3 (cells of 4 pixels from (4, 4)): its value in the title.
    shell("xdotool mousemove --window " + wid + " 13 9");
    const std::string over = prefix + "10 of 25 - 60 fps - paused - row 2 col 3 = " + std::to_string(lat.value(10, 2, 3));
    EXPECT_EQ(title_when(wid, over), over);
    shell("xdotool key --window " + wid + " q");
    // The closing message waits for its key.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    shell("xdotool key --window " + wid + " Return");
    runner.join();
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, "");
    EXPECT_EQ(w.err, "");
    proc_remove_tree(dir);
}

// The drawlog from a named pipe, five frames kept in memory.
TEST(PlayerWindow, APipeTellsTheTotalAtItsEndAndTheFramesNoLongerKept)
{
    const std::string why = window_test_cannot_run({"xdotool"});
    if (!why.empty()) GTEST_SKIP() << why;
    proc_private_display own_display;
    const lattice lat = make_lattice();
    std::string dir = proc_temp_dir("player-window-pipe");
    const std::string fifo = "pipe-" + std::to_string(getpid());
    ASSERT_EQ(mkfifo((dir + "/" + fifo).c_str(), 0600), 0);
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    std::thread writer([&] {
        int fd = open((dir + "/" + fifo).c_str(), O_WRONLY);
        if (fd < 0) return;
        for (size_t k = 0; k < lat.text.size();) {
            ssize_t n = write(fd, lat.text.data() + k, lat.text.size() - k);
            if (n <= 0) break;
            k += (size_t)n;
        }
        close(fd);
    });
    proc_result w;
    std::thread runner([&] {
        proc_options opt;
        opt.cwd = dir;
        opt.timeout_seconds = 90;
        opt.set_env.push_back("QUADREL_PLAYER_MEMORY=" + std::to_string(5 * (100 * 4 + 10 * 8 + 64)));
        w = proc_run({QUADREL_BIN, "-f" + fifo, "-ccolor.txt", "-x10", "-y10", "-e4", "-s10", "--player", "--driver=window"}, opt);
    });
    const std::string prefix = "Quadrel - " + fifo + " - frame ";
    std::string wid = proc_find_window("Quadrel - " + fifo, window_timeout_s);
    if (wid.empty()) {
        writer.join();
        runner.join();
        FAIL() << "the window did not appear within " << window_timeout_s << " s; the run ended with status "
               << w.status << ", errors:\n" << w.err;
    }
    EXPECT_EQ(title_when(wid, prefix + "10 of ? - 30 fps - paused"), prefix + "10 of ? - 30 fps - paused");
    const struct {
        const char *key, *title;
    } steps[] = {
        {"End", "25 of 25 - 30 fps - paused"},
        {"Left", "24 of 25 - 30 fps - paused"},
        {"Prior", "21 of 25 - 30 fps - paused - frames before 21 are no longer kept"},
        {"Right", "22 of 25 - 30 fps - paused"},
        {"minus", "22 of 25 - 15 fps - paused"},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.key);
        shell("xdotool key --window " + wid + " " + s.key);
        EXPECT_EQ(title_when(wid, prefix + s.title), prefix + s.title);
    }
    shell("xdotool key --window " + wid + " Escape");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    shell("xdotool key --window " + wid + " Return");
    writer.join();
    runner.join();
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.err, "");
    proc_remove_tree(dir);
}

} // namespace
