// follow_test.cpp: quadrel --follow as a process, against a writer that the test runs beside
// it. Each case of the table is a script of appends (plain, or gzip and zstd data flushed after
// each piece), truncations and replacements of the drawlog, each done once the run has written
// a given number of key-wait snapshots (-s1: one after every frame), so that a frame must be
// drawn from what has been written so far. Checked are every snapshot's cells, standard error
// byte for byte, the exit status, and how the run ended: q on the keys' input, or a signal
// (the end of the keys' input does not end a followed log).
#include "compress.h"
#include "graphics.h"
#include "png_read.h"
#include "run_process.h"
#include "tiny_frame.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string examples = QUADREL_EXAMPLES;

const std::string F12 = tiny_frame("2.75"), F1 = tiny_frame("0.5"), F2 = tiny_frame("1.5"), F4 = tiny_frame("1");

enum act_kind { APPEND, TRUNCATE, REPLACE };

// One act of the writer: done once `after_snaps` snapshots exist and `delay_ms` have passed
// since the act before it.
struct act {
    int after_snaps;
    int delay_ms;
    act_kind kind;
    std::string bytes;     // appended; for TRUNCATE and REPLACE the new file's first bytes
};

enum end_kind { END_Q, END_SIGNAL };

struct follow_case {
    const char *name;
    std::string start;        // the drawlog's bytes when the run starts
    std::vector<act> acts;
    std::string keys;         // the keys' input (standard input, kept open unless END_SIGNAL_EOF)
    bool keys_end = false;    // close the keys' input after them
    end_kind end;
    int signal = SIGTERM;     // END_SIGNAL: sent 300 ms after the last act
    std::vector<int> colours; // the colour of every cell of each snapshot, in order
    std::string err;          // standard error, exactly
    int status;
};

// A script that writes the text in pieces cut at the given offsets, one piece per act; the act
// that completes frame k waits for k - 1 snapshots (the frames before it drawn and paused at).
std::vector<act> in_pieces(const std::vector<std::string> &pieces, const std::vector<int> &after)
{
    std::vector<act> v;
    for (size_t k = 0; k < pieces.size(); ++k) v.push_back({after[k], 60, APPEND, pieces[k]});
    return v;
}

// The same pieces as gzip or zstd data flushed after each one (no end: the writer is running).
std::vector<act> compressed(tc_format f, std::vector<act> acts)
{
    std::vector<std::string> plain;
    for (const act &a : acts) plain.push_back(a.bytes);
    std::vector<std::string> z = tc_compress_pieces(f, plain, false);
    for (size_t k = 0; k < acts.size(); ++k) acts[k].bytes = z[k];
    return acts;
}

const std::string shorter = "quadrel: salidaF.drw: the file became shorter than what was read; reading it again from its start\n";
const std::string replaced = "quadrel: salidaF.drw: the file was replaced; reading the new one from its start\n";

std::vector<follow_case> cases()
{
    // Three frames cut inside a number, between a number and its white space, and inside a
    // frame: each drawn once its last value's white space has come.
    const std::string log = F12 + F1 + F2;
    const std::vector<std::string> cuts = {log.substr(0, 2), log.substr(2, 42), log.substr(44, 3),
                                           log.substr(47, 50), log.substr(97)};
    const std::vector<int> waits = {0, 0, 0, 0, 1}; // the last piece once frame 1 is drawn
    std::vector<follow_case> v = {
        {"appends cut inside numbers and frames", "", in_pieces(cuts, waits), "   ", false, END_SIGNAL, SIGTERM,
         {12, 1, 2}, "", 143},
        {"gzip flushed after each piece", "", compressed(TC_GZIP, in_pieces(cuts, waits)), "   ", false, END_SIGNAL,
         SIGTERM, {12, 1, 2}, "", 143},
        {"zstd flushed after each piece", "", compressed(TC_ZSTD, in_pieces(cuts, waits)), "   ", false, END_SIGNAL,
         SIGTERM, {12, 1, 2}, "", 143},
        {"truncated and restarted", F12 + F1, {{2, 100, TRUNCATE, F4.substr(0, 9)}, {2, 60, APPEND, F4.substr(9)}},
         "   ", false, END_SIGNAL, SIGTERM, {12, 1, 4}, shorter, 143},
        {"replaced by a new file", F12, {{1, 100, REPLACE, F2 + F4.substr(0, 5)}, {2, 60, APPEND, F4.substr(5)}},
         "   ", false, END_SIGNAL, SIGTERM, {12, 2, 4}, replaced, 143},
        {"gzip truncated and restarted by a new stream", tc_compress(TC_GZIP, F12 + F1),
         {{2, 100, TRUNCATE, tc_compress(TC_GZIP, F4)}}, "   ", false, END_SIGNAL, SIGTERM, {12, 1, 4}, shorter, 143},
        {"zstd replaced by a new file", tc_compress(TC_ZSTD, F12), {{1, 100, REPLACE, tc_compress(TC_ZSTD, F2)}},
         "  ", false, END_SIGNAL, SIGTERM, {12, 2}, replaced, 143},
        {"Ctrl-C while following", F12, {}, " ", false, END_SIGNAL, SIGINT, {12}, "", 130},
        {"the end of the keys' input does not end it", F12 + F1, {{2, 300, APPEND, F2}}, "  ", true, END_SIGNAL,
         SIGTERM, {12, 1, 2}, "", 143},
    };
    // q on the keys' input while following ends the log there: the closing message waits for
    // its key, and its snapshot and closegraph's show the last frame.
    v.push_back({"q while following ends the log", F12 + F1, {}, "  qx", false, END_Q, 0, {12, 1, 1, 1}, "", 0});
    v.push_back({"q while following inside a frame", F12 + F1.substr(0, 20), {}, " qx", false, END_Q, 0,
                 {12, 12, 12},
                 "quadrel: salidaF.drw:5:5: the drawlog ends inside frame 2: 5 of its 12 values (3 rows x 4 columns) "
                 "were read; 1 frame was played\n",
                 0});
    return v;
}

class Follow : public testing::TestWithParam<follow_case> {};

TEST_P(Follow, FramesAsTheyComeAndTheEnd)
{
    const follow_case &c = GetParam();
    std::string dir = proc_temp_dir("follow");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_write_file(dir + "/salidaF.drw", c.start);
    const std::string log = dir + "/salidaF.drw";

    proc_options o;
    o.cwd = dir;
    o.input = c.keys;
    o.keep_stdin_open = !c.keys_end;
    o.timeout_seconds = 30;
    size_t next = 0;
    auto last = std::chrono::steady_clock::now();
    bool done = c.acts.empty();
    // The writer: each act once its snapshots exist and its delay has passed.
    o.on_tick = [&](int, const std::string &) {
        if (next >= c.acts.size()) return;
        const act &a = c.acts[next];
        auto now = std::chrono::steady_clock::now();
        if (proc_count_snapshots(dir + "/snap") < a.after_snaps ||
            now - last < std::chrono::milliseconds(a.delay_ms))
            return;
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
        done = ++next == c.acts.size();
    };
    if (c.end == END_SIGNAL) {
        o.signal = c.signal;
        auto done_at = std::chrono::steady_clock::time_point{};
        // Once every act is done and the frames it completes had time to be drawn.
        o.signal_when = [&, done_at](const std::string &) mutable {
            if (!done || proc_count_snapshots(dir + "/snap") < (int)c.colours.size()) return false;
            auto now = std::chrono::steady_clock::now();
            if (done_at == std::chrono::steady_clock::time_point{}) done_at = now;
            return now - done_at > std::chrono::milliseconds(300);
        };
    }
    proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4", "-s1", "--follow", "--driver=headless", "--snapshots=snap"}, o);
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    ASSERT_EQ(proc_count_snapshots(dir + "/snap"), (int)c.colours.size()) << c.name;
    for (size_t k = 0; k < c.colours.size(); ++k) {
        char name[32];
        snprintf(name, sizeof name, "/snap/%04zu.png", k + 1);
        png_picture pic = png_read_rgb(dir + name);
        ASSERT_TRUE(pic.ok) << c.name;
        int wrong = 0;
        for (int i = 1; i <= 3; ++i)
            for (int j = 1; j <= 4; ++j) wrong += pic.rgb[(size_t)i * pic.width + j] != gfx_palette_rgb(c.colours[k]);
        EXPECT_EQ(wrong, 0) << c.name << ": snapshot " << k + 1 << " is not all colour " << c.colours[k];
    }
    proc_remove_tree(dir);
}

struct case_name {
    std::string operator()(const testing::TestParamInfo<follow_case> &info) const
    {
        std::string s;
        for (const char *p = info.param.name; *p; ++p) s += isalnum((unsigned char)*p) ? *p : '_';
        return s;
    }
};

INSTANTIATE_TEST_SUITE_P(Cases, Follow, testing::ValuesIn(cases()), case_name());

// Without --follow the same growing file ends where its data ends, as always.
TEST(FollowOption, WithoutItTheLogEndsAtItsEnd)
{
    std::string dir = proc_temp_dir("follow-off");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_write_file(dir + "/salidaF.drw", F12);
    proc_options o;
    o.cwd = dir;
    o.keep_stdin_open = false;
    proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4", "--driver=headless", "--snapshots=snap"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(proc_count_snapshots(dir + "/snap"), 2);
    proc_remove_tree(dir);
}

} // namespace
