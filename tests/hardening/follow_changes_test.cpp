// follow_changes_test.cpp: quadrel --follow as a process while the followed drawlog is changed
// under it in ways a reader cannot see by its size alone: truncated and written again in one
// write (a simulation run anew into the same name), and replaced by something that cannot be
// read (a directory, a FIFO, a file without read permission), then by a readable file. Checked
// are every snapshot's cells (which frame of which file it shows), standard error byte for
// byte and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "case_name.h"
#include "compress.h"
#include "graphics.h"
#include "png_read.h"
#include "run_process.h"

namespace {

const std::string examples = QUADREL_EXAMPLES;

// Frames of 3 x 4 cells in the tiny colour table's colours (0.5 -> 1, 1.5 -> 2, 1 -> 4,
// 2.75 -> 12): the first three cells are the frame's number in base 4 (colours 1, 2, 4, 12 for
// the digits 0..3), the fourth tells the file (12 the first, 2 the one written after it), the
// others are 4.
const char *const digit_value[] = {"0.5", "1.5", "1", "2.75"};
const int digit_colour[] = {1, 2, 4, 12};

std::vector<int> frame_colours(int k, int file)
{
    std::vector<int> c(12, 4);
    for (int d = 0, v = k; d < 3; ++d, v /= 4) c[d] = digit_colour[v % 4];
    c[3] = file == 0 ? 12 : 2;
    return c;
}

std::string frame_text(int k, int file)
{
    std::string s;
    for (int cell = 0, v = k; cell < 12; ++cell) {
        const char *value = cell < 3 ? digit_value[v % 4] : cell == 3 ? (file == 0 ? "2.75" : "1.5") : "1";
        if (cell < 3) v /= 4;
        s += value;
        s += cell % 4 == 3 ? "\n" : " ";
    }
    return s;
}

std::string frames_text(int count, int file)
{
    std::string s;
    for (int k = 0; k < count; ++k) s += frame_text(k, file);
    return s;
}

// The snapshots against the frames expected, in order: (frame number, file) each. Returns the
// first difference, "" when there is none.
std::string check_snapshots(const std::string &dir, const std::vector<std::pair<int, int>> &frames)
{
    const int have = proc_count_snapshots(dir);
    if (have != (int)frames.size())
        return std::to_string(have) + " snapshots instead of " + std::to_string(frames.size());
    for (size_t s = 0; s < frames.size(); ++s) {
        char name[32];
        snprintf(name, sizeof name, "/%04zu.png", s + 1);
        png_picture pic = png_read_rgb(dir + name);
        if (!pic.ok) return std::string("snapshot ") + name + " cannot be read";
        const std::vector<int> want = frame_colours(frames[s].first, frames[s].second);
        for (int i = 1; i <= 3; ++i)
            for (int j = 1; j <= 4; ++j)
                if (pic.rgb[(size_t)i * pic.width + j] != gfx_palette_rgb(want[(i - 1) * 4 + (j - 1)]))
                    return "snapshot " + std::to_string(s + 1) + " is not frame " + std::to_string(frames[s].first) +
                           " of file " + std::to_string(frames[s].second);
    }
    return "";
}

// quadrel following run.drw, pausing after every frame, its standard error written to err.txt
// (so that the test can wait for a line while it runs).
std::vector<std::string> follow_argv()
{
    return {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>err.txt", QUADREL_BIN, "-x3", "-y4", "-s1", "--follow",
            "--driver=headless", "--snapshots=snap", "-frun.drw", "-ccolor.txt"};
}

const std::string shorter = "quadrel: run.drw: the file became shorter than what was read; reading it again from its start\n";
const std::string replaced = "quadrel: run.drw: the file was replaced; reading the new one from its start\n";

struct rewrite_case {
    const char *name;
    int format;   // -1 plain, else a tc_format (compressed data is decoded on a thread of its own)
};

void PrintTo(const rewrite_case &c, std::ostream *os) { *os << c.name; }

const rewrite_case rewrite_cases[] = {{"plain", -1}, {"gzip", TC_GZIP}, {"zstd", TC_ZSTD}};

class FollowRewrite : public testing::TestWithParam<rewrite_case> {};

// A simulation run anew: the drawlog truncated and its 40 frames written in one write once the
// first run's frames are drawn. Whether or not the reader has seen the file's end, and whether
// it looks before or after the new data lands, the new file is played from its first frame,
// after the usual line. Run many times: the reader meets the change at different moments.
TEST_P(FollowRewrite, TruncatedAndWrittenAgainInOneWrite)
{
    const rewrite_case &c = GetParam();
    auto data = [&](const std::string &text) { return c.format < 0 ? text : tc_compress((tc_format)c.format, text); };
    const int old_frames = 5, new_frames = 40, runs = 20;
    std::vector<std::pair<int, int>> want;
    for (int k = 0; k < old_frames; ++k) want.push_back({k, 0});
    for (int k = 0; k < new_frames; ++k) want.push_back({k, 1});
    const std::string rewrite = data(frames_text(new_frames, 1));
    for (int run = 0; run < runs; ++run) {
        std::string dir = proc_temp_dir("follow-rewrite");
        proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
        proc_write_file(dir + "/run.drw", data(frames_text(old_frames, 0)));
        proc_options o;
        o.cwd = dir;
        o.input = std::string(old_frames + new_frames, ' ');
        o.keep_stdin_open = true;
        o.timeout_seconds = 60;
        bool rewritten = false;
        auto last_change = std::chrono::steady_clock::now();
        int last_count = 0;
        o.on_tick = [&](int, const std::string &) {
            if (rewritten || proc_count_snapshots(dir + "/snap") < old_frames) return;
            int fd = open((dir + "/run.drw").c_str(), O_WRONLY | O_TRUNC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, rewrite.data(), rewrite.size()), (ssize_t)rewrite.size());
            close(fd);
            rewritten = true;
        };
        o.signal = SIGTERM;
        // Once every frame is drawn; or, when frames are missing, once none has come for 10 s.
        o.signal_when = [&](const std::string &) {
            const int n = proc_count_snapshots(dir + "/snap");
            const auto now = std::chrono::steady_clock::now();
            if (n != last_count) last_count = n, last_change = now;
            return rewritten && (n >= old_frames + new_frames || now - last_change > std::chrono::seconds(10));
        };
        proc_result r = proc_run(follow_argv(), o);
        EXPECT_FALSE(r.timed_out) << "run " << run;
        EXPECT_EQ(r.status, 143) << "run " << run;
        EXPECT_EQ(r.out, "") << "run " << run;
        EXPECT_EQ(proc_read_file(dir + "/err.txt"), shorter) << "run " << run;
        EXPECT_EQ(check_snapshots(dir + "/snap", want), "") << "run " << run;
        proc_remove_tree(dir);
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FollowRewrite, testing::ValuesIn(rewrite_cases), case_name());

enum spoil_kind { SPOIL_DIRECTORY, SPOIL_FIFO, SPOIL_UNREADABLE, SPOIL_DELETED };

struct unreadable_case {
    const char *name;
    spoil_kind spoil;
    bool gzip;            // the drawlog is gzip data (decoded on the decoder's own thread)
    const char *reason;   // the line's reason; null: no line (a name that does not exist)
};

void PrintTo(const unreadable_case &c, std::ostream *os) { *os << c.name; }

const unreadable_case unreadable_cases[] = {
    {"a_directory", SPOIL_DIRECTORY, false, "Is a directory"},
    {"a_FIFO", SPOIL_FIFO, false, "not a regular file"},
    {"a_file_without_read_permission", SPOIL_UNREADABLE, false, "Permission denied"},
    {"gzip_replaced_by_a_directory", SPOIL_DIRECTORY, true, "Is a directory"},
    {"gzip_replaced_by_a_FIFO", SPOIL_FIFO, true, "not a regular file"},
    {"deleted_then_written_anew", SPOIL_DELETED, false, nullptr},
};

class FollowUnreadable : public testing::TestWithParam<unreadable_case> {};

// The followed name is made to hold something that cannot be read once the first file's
// frames are drawn: one line says so (however long it stays), the old file is read on, and
// when a readable file takes the name it is read from its start with the usual line.
TEST_P(FollowUnreadable, OneLineThenTheReadableFileFromItsStart)
{
    const unreadable_case &c = GetParam();
    // Permission bits do not stop root: that case runs as another user.
    if (c.spoil == SPOIL_UNREADABLE && geteuid() == 0 && !proc_can_switch_user())
        GTEST_SKIP() << "no other user to run as, and root reads any file";
    const int old_frames = 2, new_frames = 3;
    std::string dir = proc_temp_dir("follow-unreadable");
    const std::string log = dir + "/run.drw", err_file = dir + "/err.txt";
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    auto data = [&](const std::string &text) { return c.gzip ? tc_compress(TC_GZIP, text) : text; };
    proc_write_file(log, data(frames_text(old_frames, 0)));
    const std::string line = c.reason ? std::string("quadrel: run.drw: the file was replaced, but the new one cannot be "
                                                    "read: ") + c.reason + "\n"
                                      : "";

    proc_options o;
    o.cwd = dir;
    o.input = std::string(old_frames + new_frames, ' ');
    o.keep_stdin_open = true;
    o.timeout_seconds = 60;
    if (c.spoil == SPOIL_UNREADABLE && geteuid() == 0) o.uid = 65534;
    int step = 0;
    auto step_at = std::chrono::steady_clock::now();
    o.on_tick = [&](int, const std::string &) {
        const auto now = std::chrono::steady_clock::now();
        if (step == 0 && proc_count_snapshots(dir + "/snap") >= old_frames) {
            // The name now holds what cannot be read (the old file stays open in quadrel).
            if (c.spoil == SPOIL_UNREADABLE) {
                proc_write_file(dir + "/new.drw", data(frames_text(new_frames, 1)));
                ASSERT_EQ(chmod((dir + "/new.drw").c_str(), 0), 0);
                ASSERT_EQ(rename((dir + "/new.drw").c_str(), log.c_str()), 0);
            } else {
                ASSERT_EQ(unlink(log.c_str()), 0);
                if (c.spoil == SPOIL_DIRECTORY) {
                    ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
                } else if (c.spoil == SPOIL_FIFO) {
                    ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
                }
            }
            step = 1, step_at = now;
        } else if (step == 1) {
            // Once the line is there (none is awaited for a name that does not exist), and a
            // while after it in which the name is looked at again many times; without the line,
            // after 10 s.
            const bool told = c.reason && proc_read_some(err_file) == line;
            if (told) step = 2, step_at = now;
            else if (now - step_at > std::chrono::seconds(c.reason ? 10 : 0) + std::chrono::milliseconds(500))
                step = 2, step_at = now - std::chrono::seconds(1);
        } else if (step == 2 && now - step_at > std::chrono::milliseconds(500)) {
            // A readable file in its place.
            if (c.spoil == SPOIL_UNREADABLE) {
                ASSERT_EQ(chmod(log.c_str(), 0644), 0);
            } else {
                if (c.spoil == SPOIL_DIRECTORY) {
                    ASSERT_EQ(rmdir(log.c_str()), 0);
                } else if (c.spoil == SPOIL_FIFO) {
                    ASSERT_EQ(unlink(log.c_str()), 0);
                }
                proc_write_file(dir + "/new.drw", data(frames_text(new_frames, 1)));
                ASSERT_EQ(rename((dir + "/new.drw").c_str(), log.c_str()), 0);
            }
            step = 3, step_at = now;
        }
    };
    o.signal = SIGTERM;
    int last_count = 0;
    auto last_change = std::chrono::steady_clock::now();
    o.signal_when = [&](const std::string &) {
        const int n = proc_count_snapshots(dir + "/snap");
        const auto now = std::chrono::steady_clock::now();
        if (n != last_count) last_count = n, last_change = now;
        const auto quiet_since = std::max(last_change, step_at);
        return step == 3 && (n >= old_frames + new_frames || now - quiet_since > std::chrono::seconds(10));
    };
    proc_result r = proc_run(follow_argv(), o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 143);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(proc_read_file(err_file), line + replaced);
    std::vector<std::pair<int, int>> want;
    for (int k = 0; k < old_frames; ++k) want.push_back({k, 0});
    for (int k = 0; k < new_frames; ++k) want.push_back({k, 1});
    EXPECT_EQ(check_snapshots(dir + "/snap", want), "");
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, FollowUnreadable, testing::ValuesIn(unreadable_cases), case_name());

} // namespace
