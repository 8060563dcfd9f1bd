// follow_player_test.cpp: quadrel --follow --player as a process on the headless screen, against
// a writer that the test runs beside it. Each case of the table is a script of appends,
// truncations and replacements of the drawlog, each done once the run has written a given number
// of key-wait snapshots (one at every key the player reads), and the keys given up front (a key
// read while the player waits at the end of what has arrived is kept for after that wait; q or
// Escape there ends the data and the player). Every snapshot's frame is compared pixel for pixel
// with the sequential playback's picture of the frame that the written data holds there; then
// standard output, standard error and the exit status. A file complete up front plays under
// --follow --player as under --player alone, key script by key script.
#include "case_name.h"
#include "compress.h"
#include "graphics.h"
#include "png_read.h"
#include "run_process.h"
#include "wait_until.h"
#include "window_shell.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string examples = QUADREL_EXAMPLES;
enum { FRAMES = 25, SIDE = 10, FRAME_TEXT = SIDE * SIDE * 2 };
// One 10 x 10 frame in memory: its values, its row pointers and the record's room.
const int frame_bytes = SIDE * SIDE * 4 + SIDE * 8 + 64;

// 25 frames of 10 x 10 values 0..3 (four colours of tiny_color.txt), each unlike the others, one
// line a row: frame k is FRAME_TEXT bytes from (k - 1) * FRAME_TEXT.
std::string drawlog_text(void)
{
    std::string t;
    unsigned seed = 23;
    for (int f = 0; f < FRAMES; ++f)
        for (int i = 0; i < SIDE; ++i)
            for (int j = 0; j < SIDE; ++j) {
                seed = seed * 1103515245u + 12345u;
                t += (char)('0' + (seed >> 16) % 4);
                t += j + 1 < SIDE ? ' ' : '\n';
            }
    return t;
}

// Frames first..last (1-based) of the drawlog's text.
std::string frames(int first, int last)
{
    static const std::string text = drawlog_text();
    return text.substr((size_t)(first - 1) * FRAME_TEXT, (size_t)(last - first + 1) * FRAME_TEXT);
}

std::vector<std::string> base_argv(void)
{
    return {QUADREL_BIN, "-fd.drw", "-x10", "-y10", "-e2", "-ccolor.txt", "--driver=headless", "--snapshots=snap"};
}

std::vector<png_picture> snapshots(const std::string &dir)
{
    std::vector<png_picture> out;
    for (const std::string &n : proc_list_dir(dir + "/snap")) out.push_back(png_read_rgb(dir + "/snap/" + n));
    return out;
}

int count_snapshots(const std::string &dir) { return (int)proc_list_dir(dir + "/snap").size(); }

// The sequential playback's picture of every frame: -s1 pauses at each.
const std::vector<png_picture> &reference(void)
{
    static std::vector<png_picture> ref;
    if (!ref.empty()) return ref;
    std::string dir = proc_temp_dir("follow-player-ref");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_write_file(dir + "/d.drw", frames(1, FRAMES));
    std::vector<std::string> argv = base_argv();
    argv.push_back("-s1");
    proc_options o;
    o.cwd = dir;
    o.input = std::string((size_t)FRAMES, 'x');
    proc_result r = proc_run(argv, o);
    EXPECT_EQ(r.status, 0) << r.err;
    ref = snapshots(dir);
    EXPECT_EQ(ref.size(), (size_t)FRAMES + 2);   // the pauses, the closing wait, closegraph
    ref.resize((size_t)FRAMES);
    proc_remove_tree(dir);
    return ref;
}

enum act_kind { APPEND, TRUNCATE, REPLACE };

// One act of the writer: done once `after_snaps` snapshots exist and 80 ms have passed since the
// act before it (or the start), so that the player has mostly begun to wait for it.
struct act {
    int after_snaps;
    act_kind kind;
    std::string bytes;   // appended; for TRUNCATE and REPLACE the new file's bytes
};

struct growing_case {
    const char *name;
    std::string start;        // the drawlog when the run starts
    std::vector<act> acts;
    std::string keys;         // the keys' input; kept open when keep_open, else its end acts as Escape
    bool keep_open;
    // The frame of the 25 that each snapshot shows (the player's own numbering starts anew after a
    // file read again from its start), the closing wait's and closegraph's included.
    std::vector<int> shown;
    std::string err;
    int status;
};

const std::string shorter = "quadrel: d.drw: the file became shorter than what was read; reading it again from its start\n";
const std::string replaced = "quadrel: d.drw: the file was replaced; reading the new one from its start\n";

const std::vector<growing_case> growing_cases = {
    // Frames 1-2 at first: played to 2; a step waits for 3, the next for 4, which comes with 5 and
    // 6; End goes to 6, the last arrived; back to 5 and to 1 through the index (one frame kept).
    {"steps reach appended frames and End the last arrived", frames(1, 2),
     {{1, APPEND, frames(3, 3)}, {2, APPEND, frames(4, 6)}}, "..G,g", false, {2, 3, 4, 6, 5, 1, 1, 1}, "", 0},
    // A frame whose last value has no white space after it yet is not whole: played to 2, End
    // stays at 2, a step waits for the line end.
    {"a frame whole only with its last value's white space", frames(1, 2) + frames(3, 3).substr(0, FRAME_TEXT - 1),
     {{2, APPEND, "\n"}}, "G.", false, {2, 2, 3, 3, 3}, "", 0},
    // Page Down and a typed number past the frames arrived go to the last arrived: 4, then 7
    // once 5-7 have come while a step waited.
    {"a page and a typed number past them go to the last arrived", frames(1, 4),
     {{3, APPEND, frames(5, 7)}}, "g\x1b[6~" ".30\r", false, {4, 1, 4, 5, 5, 5, 7, 7, 7}, "", 0},
    // q while the step waits ends the data there and the player: the closing message takes x.
    {"q while a step waits ends it", frames(1, 2), {}, ".qx", true, {2, 2, 2}, "", 0},
    // A file that begins empty: the first frame is waited for.
    {"the first frame waited for", "", {{0, APPEND, frames(1, 1)}, {1, APPEND, frames(2, 3)}}, ".G", false,
     {1, 2, 3, 3, 3}, "", 0},
    // Text that cannot begin a number after frame 2: a step reads it, its line as --follow gives
    // it, the player stays at 2, and the run ends with status 2.
    {"a stop in the data ends it with its line and status 2", frames(1, 2) + "x\n", {}, ".", false, {2, 2, 2, 2},
     "quadrel: d.drw:21:1: reading stopped: 'x' cannot begin a number\n", 2},
    // Empty when the run began, then gzip data: its first frame, then the line, and the run ends as
    // a followed log ended by q.
    {"compressed data in a file empty at first ends it with one line", "", {{0, APPEND, tc_compress(TC_GZIP, frames(1, 3))}},
     "", false, {1, 1},
     "quadrel: d.drw: the player cannot follow compressed data; leave out --follow or --player\n", 0},
    // Replaced while a step waits: its frames from its first, then End and back in the new file.
    {"a replaced file is played from its first frame", frames(1, 3), {{2, REPLACE, frames(20, 22)}}, "G.G,",
     false, {3, 3, 20, 22, 21, 21, 21}, replaced, 0},
    // Truncated and written again in place, shorter than what was read.
    {"a truncated file is played from its first frame", frames(1, 3), {{2, TRUNCATE, frames(10, 11)}}, "G.G,g",
     false, {3, 3, 10, 11, 10, 10, 10, 10}, shorter, 0},
};

void PrintTo(const growing_case &c, std::ostream *os) { *os << c.name; }

class FollowPlayer : public testing::TestWithParam<growing_case> {};

TEST_P(FollowPlayer, PlaysWhatHasArrived)
{
    const growing_case &c = GetParam();
    const std::vector<png_picture> &ref = reference();
    ASSERT_EQ(ref.size(), (size_t)FRAMES);
    std::string dir = proc_temp_dir("follow-player");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    const std::string log = dir + "/d.drw";
    proc_write_file(log, c.start);

    proc_options o;
    o.cwd = dir;
    o.input = c.keys;
    o.keep_stdin_open = c.keep_open;
    // One frame kept: going back reads frames again from the file.
    o.set_env.push_back("QUADREL_PLAYER_MEMORY=" + std::to_string(frame_bytes));
    o.timeout_seconds = 60;
    size_t next = 0;
    auto last = std::chrono::steady_clock::now();
    o.on_tick = [&](int, const std::string &) {
        if (next >= c.acts.size()) return;
        const act &a = c.acts[next];
        auto now = std::chrono::steady_clock::now();
        if (count_snapshots(dir) < a.after_snaps || now - last < std::chrono::milliseconds(80)) return;
        if (a.kind == APPEND) {
            proc_append_file(log, a.bytes);
        } else if (a.kind == TRUNCATE) {
            int fd = open(log.c_str(), O_WRONLY | O_TRUNC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, a.bytes.data(), a.bytes.size()), (ssize_t)a.bytes.size());
            close(fd);
        } else {
            proc_write_file(dir + "/new.drw", a.bytes);
            ASSERT_EQ(rename((dir + "/new.drw").c_str(), log.c_str()), 0);
        }
        last = now;
        ++next;
    };
    std::vector<std::string> argv = base_argv();
    argv.push_back("--follow");
    argv.push_back("--player");
    proc_result r = proc_run(argv, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(next, c.acts.size());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    std::vector<png_picture> snaps = snapshots(dir);
    ASSERT_EQ(snaps.size(), c.shown.size());
    for (size_t k = 0; k < snaps.size(); ++k) {
        SCOPED_TRACE("snapshot " + std::to_string(k + 1) + ", frame " + std::to_string(c.shown[k]));
        // Above the prompt's row, where the closing message stands at the end.
        EXPECT_TRUE(png_same_rows(snaps[k], ref[(size_t)c.shown[k] - 1], 0, 440));
    }
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, FollowPlayer, testing::ValuesIn(growing_cases), case_name());

// A file complete up front: --follow --player gives the snapshots, output and status that
// --player alone gives, for key scripts that never step past the last frame (there a followed
// file waits for more).
struct complete_case {
    const char *name;
    std::vector<std::string> args;
    std::string keys;
    long memory = 0;   // QUADREL_PLAYER_MEMORY, 0: not set
};

const std::string left = "\x1b[D", right = "\x1b[C", pgup = "\x1b[5~", pgdn = "\x1b[6~", home = "\x1b[H",
                  end = "\x1b[F";

const std::vector<complete_case> complete_cases = {
    {"plays to the last frame and stays there", {}, ""},
    {"steps back and on", {}, left + "," + "." + right},
    {"pages", {}, "g" + pgdn + pgdn + pgdn + pgup + pgup},
    {"first and last", {}, "g" + end + home + "G"},
    {"typed numbers, past the end the last", {}, "g7\r12\n99\r0\r"},
    {"-s10 pauses with the prompt", {"-s10"}, "  " + left},
    {"back through the file with one frame kept", {}, "g" + end + left + left + pgup + "," + "15\r", frame_bytes},
    {"q ends at once", {}, "g,q.."},
};

void PrintTo(const complete_case &c, std::ostream *os) { *os << c.name; }

class FollowPlayerComplete : public testing::TestWithParam<complete_case> {};

proc_result run_complete(const complete_case &c, bool follow, std::vector<png_picture> *snaps)
{
    std::string dir = proc_temp_dir("follow-player-complete");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_write_file(dir + "/d.drw", frames(1, FRAMES));
    std::vector<std::string> argv = base_argv();
    if (follow) argv.push_back("--follow");
    argv.push_back("--player");
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    proc_options o;
    o.cwd = dir;
    o.input = c.keys;
    if (c.memory) o.set_env.push_back("QUADREL_PLAYER_MEMORY=" + std::to_string(c.memory));
    else o.unset_env.push_back("QUADREL_PLAYER_MEMORY");
    o.timeout_seconds = 60;
    proc_result r = proc_run(argv, o);
    *snaps = snapshots(dir);
    proc_remove_tree(dir);
    return r;
}

TEST_P(FollowPlayerComplete, SameAsThePlayer)
{
    const complete_case &c = GetParam();
    std::vector<png_picture> plain, followed;
    proc_result p = run_complete(c, false, &plain);
    proc_result f = run_complete(c, true, &followed);
    EXPECT_FALSE(f.timed_out);
    EXPECT_EQ(f.status, p.status);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out, p.out);
    EXPECT_EQ(f.err, p.err);
    ASSERT_GE(plain.size(), 3u);
    ASSERT_EQ(followed.size(), plain.size());
    for (size_t k = 0; k < plain.size(); ++k)
        EXPECT_TRUE(png_same_rows(followed[k], plain[k], 0, plain[k].height)) << "snapshot " << k + 1;
}

INSTANTIATE_TEST_SUITE_P(Cases, FollowPlayerComplete, testing::ValuesIn(complete_cases), case_name());

// A compressed followed file is refused with one line naming it, before anything is shown.
TEST(FollowPlayerRefuses, ACompressedFile)
{
    const std::pair<tc_format, const char *> formats[] = {{TC_GZIP, "gzip"}, {TC_ZSTD, "zstd"}, {TC_XZ, "xz"}};
    for (const auto &[format, name] : formats) {
        SCOPED_TRACE(name);
        std::string dir = proc_temp_dir("follow-player-refuse");
        proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
        proc_write_file(dir + "/d.drw", tc_compress(format, frames(1, 3)));
        std::vector<std::string> argv = base_argv();
        argv.push_back("--follow");
        argv.push_back("--player");
        proc_options o;
        o.cwd = dir;
        o.keep_stdin_open = true;   // a run that followed the file would wait for more
        o.timeout_seconds = 30;
        proc_result r = proc_run(argv, o);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "quadrel: d.drw: the player cannot follow compressed data; leave out --follow or --player\n");
        EXPECT_EQ(count_snapshots(dir), 0);
        proc_remove_tree(dir);
    }
}

// Whether window `wid` shows the closing message: its text, in colour 12, on the rows from 450.
bool shows_closing(const std::string &wid, const std::string &shot)
{
    proc_result s = shell("xwd -silent -id " + wid + " | convert xwd:- png:'" + shot + "'");
    png_picture got = png_read_rgb(shot);
    if (s.status != 0 || !got.ok || got.width != 640 || got.height != 480) return false;
    for (int y = 450; y < 458; ++y)
        for (int x = 165; x < 640; ++x)
            if (got.rgb[(size_t)y * 640 + (size_t)x] == gfx_palette_rgb(12)) return true;
    return false;
}

// In a window: the player plays on as frames come, the title's total is the frames arrived so far
// (growing while it stands paused too), End goes to the last arrived, a step past it waits for
// the next, and q while it waits ends the run with status 0.
TEST(FollowPlayerWindow, PlaysOnAsFramesComeAndCountsThem)
{
    const std::string why = window_test_cannot_run({"xdotool", "xwd", "convert"});
    if (!why.empty()) GTEST_SKIP() << why;
    proc_private_display own_display;
    std::string dir = proc_temp_dir("follow-player-window");
    const std::string name = "follow-" + std::to_string(getpid()) + ".drw";
    const std::string log = dir + "/" + name;
    proc_write_file(log, frames(1, 3));
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_result w;
    std::thread runner([&] {
        proc_options opt;
        opt.cwd = dir;
        opt.timeout_seconds = 90;
        w = proc_run({QUADREL_BIN, "-f" + name, "-ccolor.txt", "-x10", "-y10", "-e4", "--follow", "--player",
                      "--driver=window"},
                     opt);
    });
    const std::string prefix = "Quadrel - " + name + " - frame ";
    std::string wid = proc_find_window("Quadrel - " + name, window_timeout_s);
    if (wid.empty()) {
        runner.join();
        FAIL() << "the window did not appear within " << window_timeout_s << " s; the run ended with status "
               << w.status << ", errors:\n" << w.err;
    }
    const struct {
        const char *key;         // sent first, "" for none
        int first, last;         // then frames first..last appended, 0 for none
        const char *title;
    } steps[] = {
        {"", 0, 0, "3 of 3 so far - 30 fps"},
        {"", 4, 7, "7 of 7 so far - 30 fps"},
        {"Left", 0, 0, "6 of 7 so far - 30 fps - paused"},
        {"", 8, 9, "6 of 9 so far - 30 fps - paused"},
        {"End", 0, 0, "9 of 9 so far - 30 fps - paused"},
        {"Right", 10, 10, "10 of 10 so far - 30 fps - paused"},
        {"Home", 0, 0, "1 of 10 so far - 30 fps - paused"},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.key) + " " + s.title);
        if (*s.key) shell("xdotool key --window " + wid + " " + s.key);
        if (s.first) proc_append_file(log, frames(s.first, s.last));
        EXPECT_EQ(title_when(wid, prefix + s.title), prefix + s.title);
    }
    // A step past the last frame arrived waits; q there ends the drawlog and the player, whose
    // closing message then waits for the key that ends the run.
    shell("xdotool key --window " + wid + " End Right q");
    EXPECT_TRUE(wait_until([&] { return shows_closing(wid, dir + "/shot.png"); }, wait_deadline_s,
                           "the window shows the closing message after q"));
    shell("xdotool key --window " + wid + " Return");
    runner.join();
    EXPECT_FALSE(w.timed_out);
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, "");
    EXPECT_EQ(w.err, "");
    proc_remove_tree(dir);
}

} // namespace
