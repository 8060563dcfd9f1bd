// read_ahead_test.cpp: the drawlog read on a thread of its own (viewer/read_ahead.h) against the
// same drawlog read frame by frame where it is wanted, as the playback driver reads without it:
// the same frames, the same warning lines in the same places among them (the layout hint, a stop
// in the middle, a frame cut by the end), the same end, nothing read past the last frame, and the
// same shape afterwards; small frames in batches of many, as from a file, large ones one at a
// time. Then, at the process level, a run on a pipe that stays open ends after --frames' last
// frame, which it could not if it read one frame more; runs of small frames from a file (read
// ahead in batches) show what the same runs from a pipe (read in turn) show; and an interrupt
// while frames are read ahead ends the run as always.
#include "case_name.h"
#include "compress.h"
#include "fail.h"
#include "grilla.h"
#include "read_ahead.h"
#include "run_process.h"
#include "text_stream.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// What a reading showed, in order: "frame N: values..." and "warning file:line:column: text".
std::vector<std::string> *events = nullptr;

void on_warning(const char *file, long line, long column, const char *message)
{
    events->push_back("warning " + std::string(file ? file : "(null)") + ":" + std::to_string(line) + ":" +
                      std::to_string(column) + ": " + message);
}

void record_frame(int64_t step, const matrix *m, int64_t bytes)
{
    std::string s = "frame " + std::to_string(step) + " at " + std::to_string(bytes) + ":";
    for (int i = 1; i <= m->Filas; ++i)
        for (int j = 1; j <= m->Columnas; ++j) s += " " + std::to_string(mtx_get(m, (uint16_t)i, (uint16_t)j));
    events->push_back(s);
}

struct ahead_case {
    const char *name;
    std::string drawlog;
    int rows, columns;
    int64_t last_frame;   // 0: none
    bool lenient = false;
};

// The frames of the drawlog and what was written on the way, read one way or the other; the
// end's warnings as the playback driver writes them.
std::vector<std::string> play(const ahead_case &c, bool ahead_thread, bool copies = false)
{
    std::vector<std::string> seen;
    events = &seen;
    fail_warn_fn before = fail_set_warn(on_warning);
    LIMX = (int16_t)c.rows, LIMY = (int16_t)c.columns;
    txt_stream *log = txt_open_memory_sized(c.drawlog.data(), c.drawlog.size(), "salidaF.drw", 7);
    if (c.lenient) txt_set_lenient(log, TXT_LENIENT_NUMBERS | TXT_LENIENT_SEPARATORS);
    drw_shape shape = {};
    bool hinted = false;
    int64_t step = 1, bytes = 0;
    rda_reader *r = ahead_thread ? rda_start(log, &shape, &hinted, c.last_frame, copies) : nullptr;
    EXPECT_EQ(r != nullptr, ahead_thread);
    matrix *m = r ? rda_next(r, &bytes) : mtx_read_frame(log, LIMX, LIMY, &shape);
    while (m) {
        if (!r && !hinted && shape.layout_known) {
            drw_hint_layout(&shape, log, LIMX, LIMY);
            hinted = true;
        }
        if (!r) bytes = (int64_t)txt_tell(log);
        record_frame(step, m, bytes);
        mtx_drop(m);
        if (step == c.last_frame) break;
        m = r ? rda_next(r, &bytes) : mtx_read_frame(log, LIMX, LIMY, &shape);
        ++step;
    }
    rda_finish(r);
    if (!hinted) drw_hint_layout(&shape, log, LIMX, LIMY);
    if (shape.cut > 0) drw_warn_cut(log, shape.cut, LIMX, LIMY, step, step - 1);
    seen.push_back("stopped at " + std::to_string(txt_tell(log)) + (txt_eof(log) ? ", at the end" : ""));
    txt_close(log);
    fail_set_warn(before);
    events = nullptr;
    LIMX = 100, LIMY = 100;
    return seen;
}

std::string frames_of(int n, int rows, int columns)
{
    std::string s;
    for (int k = 0; k < n; ++k)
        for (int i = 0; i < rows; ++i) {
            for (int j = 0; j < columns; ++j) s += std::to_string((k * 7 + i * 3 + j) % 5) + (j + 1 < columns ? " " : "\n");
        }
    return s;
}

const std::vector<ahead_case> cases = {
    {"many frames", frames_of(40, 3, 4), 3, 4, 0},
    {"one frame", frames_of(1, 3, 4), 3, 4, 0},
    {"empty drawlog", "", 3, 4, 0},
    {"a frame cut by the end", frames_of(5, 3, 4) + "1 2 3\n", 3, 4, 0},
    {"a stop in the middle", frames_of(3, 3, 4) + "1 2 x 4\n" + frames_of(3, 3, 4), 3, 4, 0},
    {"the layout hint", frames_of(6, 2, 6), 3, 4, 0},
    {"the layout hint and a cut frame", frames_of(6, 2, 6) + "1 2\n", 3, 4, 0},
    {"the last frame given", frames_of(10, 3, 4), 3, 4, 4},
    {"the last frame before a bad one", frames_of(2, 3, 4) + "x x x x\n", 3, 4, 2},
    {"the last frame past the end", frames_of(3, 3, 4), 3, 4, 9},
    {"large frames", frames_of(4, 120, 130), 120, 130, 0},
    {"lenient separators", "1,2;3 4\n5 6 7 8\n9 nan 1 2\n1 2 3 4\n5 6 7 8\n9 0 1 inf\n", 3, 4, 0, true},
    // Frames of 3 x 4 come in batches of 64 once the first four lines are counted (in frame 2):
    // frames 1 and 2 alone, then 3..66, 67..130, ...
    {"frames over several batches", frames_of(200, 3, 4), 3, 4, 0},
    {"the last frame ends a batch", frames_of(200, 3, 4), 3, 4, 66},
    {"the last frame begins a batch", frames_of(200, 3, 4), 3, 4, 67},
    {"the last frame inside a later batch", frames_of(200, 3, 4), 3, 4, 150},
    {"the last frame is the first", frames_of(200, 3, 4), 3, 4, 1},
    {"the drawlog ends with a batch", frames_of(130, 3, 4), 3, 4, 0},
    {"a stop inside a later batch", frames_of(150, 3, 4) + "1 2 x 4\n" + frames_of(3, 3, 4), 3, 4, 0},
    {"a stop where a batch begins", frames_of(66, 3, 4) + "x\n", 3, 4, 0},
    {"a frame cut by the end after several batches", frames_of(140, 3, 4) + "1 2 3\n", 3, 4, 0},
    {"the layout hint over several batches", frames_of(150, 2, 6) + "1 2\n", 3, 4, 0},
    {"the layout hint of one-line frames", frames_of(100, 1, 12), 3, 4, 0},
    {"frames of a few to a batch", frames_of(20, 200, 200) + "1 2\n", 200, 200, 0},
    {"frames of a few to a batch, the last given", frames_of(20, 200, 200), 200, 200, 9},
};

class ReadAhead : public testing::TestWithParam<ahead_case> {};

TEST_P(ReadAhead, ShowsWhatReadingFrameByFrameShows)
{
    const ahead_case &c = GetParam();
    const std::vector<std::string> plain = play(c, false);
    for (int round = 0; round < 5; ++round) EXPECT_EQ(play(c, true), plain) << "round " << round;
    for (int round = 0; round < 3; ++round) EXPECT_EQ(play(c, true, true), plain) << "copies, round " << round;
    // The case shows something: frames, or at least the end.
    EXPECT_FALSE(plain.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadAhead, testing::ValuesIn(cases), case_name());

// Drawlogs made at random from a fixed seed: small frames of everyday numbers with now and then
// a lone sign, a word, blank lines or a frame cut short, read both ways to every end.
TEST(ReadAhead, RandomDrawlogsShowWhatReadingFrameByFrameShows)
{
    std::mt19937 rng(12);
    const char *const odd[] = {"-", "+", "x", "1e", ".", "\n\n", "nan", "-inf", "1,5", "\t", "0x1"};
    for (int round = 0; round < 150; ++round) {
        ahead_case c = {"random", "", 1 + (int)(rng() % 4), 1 + (int)(rng() % 5), 0, rng() % 4 == 0};
        const int values = (int)(rng() % 2000);
        const int odd_every = 50 + (int)(rng() % 3000);
        for (int k = 0; k < values; ++k) {
            if ((int)(rng() % odd_every) == 0) c.drawlog += odd[rng() % (sizeof odd / sizeof *odd)];
            else c.drawlog += std::to_string((int)(rng() % 200) - 20) + (rng() % 3 ? "" : ".25");
            c.drawlog += rng() % 7 ? " " : "\n";
        }
        if (rng() % 3 == 0) c.last_frame = 1 + (int64_t)(rng() % 150);
        const std::vector<std::string> plain = play(c, false);
        ASSERT_EQ(play(c, true, round % 2 == 1), plain) << "round " << round << ": " << c.rows << " x " << c.columns << ", last "
                                        << c.last_frame << (c.lenient ? ", lenient" : "") << "\n" << c.drawlog;
    }
}

// Frames handed over as copies: as bytes when every value is a whole number of 0..255, else as
// floats (a fraction, -0, 256, NaN, a negative number), in rows of every length around the
// stores of 16 and 32 bytes; the frames and their order as read frame by frame.
TEST(ReadAhead, CopiesShowWhatReadingFrameByFrameShows)
{
    const char *const unlike[] = {"1.5", "-0", "256", "nan", "-1", "255.5", "1e9"};
    std::mt19937 rng(5);
    for (int columns : {1, 3, 15, 16, 17, 31, 32, 33, 47, 64, 100, 129}) {
        ahead_case c = {"copies", "", 1 + (int)(rng() % 5), columns, 0, true};   // lenient: NaN is read
        std::vector<bool> whole;
        for (int k = 0; k < 90; ++k) {
            const int odd_cell = k % 4 == 3 ? (int)(rng() % (unsigned)(c.rows * columns)) : -1;
            for (int n = 0; n < c.rows * columns; ++n) {
                c.drawlog += n == odd_cell ? unlike[rng() % 7] : std::to_string(rng() % 6 ? rng() % 10 : rng() % 256);
                c.drawlog += (n + 1) % columns ? " " : "\n";
            }
            whole.push_back(odd_cell < 0);
        }
        const std::vector<std::string> plain = play(c, false);
        EXPECT_EQ(play(c, true, true), plain) << columns << " columns";

        // The bytes are handed over for the whole-number frames only.
        LIMX = (int16_t)c.rows, LIMY = (int16_t)c.columns;
        txt_stream *log = txt_open_memory(c.drawlog.data(), c.drawlog.size(), "salidaF.drw");
        txt_set_lenient(log, TXT_LENIENT_NUMBERS | TXT_LENIENT_SEPARATORS);
        drw_shape shape = {};
        bool hinted = false;
        rda_reader *r = rda_start(log, &shape, &hinted, 0, true);
        ASSERT_NE(r, nullptr);
        rda_frame f;
        size_t k = 0;
        for (; rda_take(r, nullptr, &f); ++k) {
            ASSERT_LT(k, whole.size());
            EXPECT_EQ(f.cells != nullptr, (bool)whole[k]) << "frame " << k + 1 << ", " << columns << " columns";
            EXPECT_EQ(f.frame == nullptr, (bool)whole[k]);
            rda_give_back_frame(r, &f);
        }
        EXPECT_EQ(k, whole.size());
        rda_finish(r);
        txt_close(log);
        LIMX = 100, LIMY = 100;
    }
}

// Small frames from a file or memory are read a mebibyte of frames at a time (up to 64), large
// ones and those of a pipe one at a time.
TEST(ReadAhead, BatchesHoldAMebibyteOfFramesExceptFromAPipe)
{
    const std::string text = frames_of(2, 3, 4);
    txt_stream *memory = txt_open_memory(text.data(), text.size(), "salidaF.drw");
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    txt_stream *from_pipe = txt_open_fd(ends[0], "<stdin>", 0);
    ASSERT_NE(from_pipe, nullptr);
    EXPECT_TRUE(rda_batches(memory));
    EXPECT_FALSE(rda_batches(from_pipe));
    struct { int rows, columns; unsigned frames; } sizes[] = {
        {3, 4, 64}, {100, 100, 26}, {200, 200, 6}, {362, 362, 2}, {363, 363, 1}, {1000, 1000, 1}, {16, 20000, 1},
    };
    for (const auto &z : sizes) {
        EXPECT_EQ(rda_batch_frames(memory, (int16_t)z.rows, (int16_t)z.columns), z.frames) << z.rows << " x " << z.columns;
        EXPECT_EQ(rda_batch_frames(from_pipe, (int16_t)z.rows, (int16_t)z.columns), 1u) << z.rows << " x " << z.columns;
    }
    txt_close(memory);
    txt_close(from_pipe);
    close(ends[1]);
}

// A stop in the middle writes its warning between the frames before it and the end.
TEST(ReadAhead, AStopsWarningComesAfterTheFramesBeforeIt)
{
    const ahead_case c = {"", frames_of(2, 3, 4) + "1 x\n", 3, 4, 0};
    std::vector<std::string> seen = play(c, true);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].rfind("frame 1 ", 0), 0u) << seen[0];
    EXPECT_EQ(seen[1].rfind("frame 2 ", 0), 0u) << seen[1];
    EXPECT_EQ(seen[2].rfind("warning salidaF.drw:7:3: ", 0), 0u) << seen[2];
}

// Frames 1 and 2 and the start of frame 3 on a pipe that stays open: the run ends after --frames'
// last, reading no more (the third frame would wait for the rest of its values). The frames are
// large enough (16 x 20000 cells) to be read ahead.
TEST(ReadAheadRun, NothingReadPastTheLastFrameOfAnOpenPipe)
{
    std::string dir = proc_temp_dir("viewer-read-ahead");
    proc_write_file(dir + "/color.txt", "[0,5]2\n");
    proc_options o;
    o.cwd = dir;
    o.input = frames_of(2, 16, 20000) + "1 2";
    o.keep_stdin_open = true;
    o.new_session = true;   // no terminal: every key wait answers Escape
    o.timeout_seconds = 30;
    const std::vector<std::string> run = {QUADREL_BIN, "-f-", "-x16", "-y20000", "--driver=headless"};
    std::vector<std::string> argv = run;
    argv.push_back("--frames=:2");
    proc_result r = proc_run(argv, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The lattice is wider than the screen: one line says so, and nothing else.
    EXPECT_EQ(r.err.find("quadrel: <stdin>: the lattice's blocks reach past"), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    // Without the end the run waits for the third frame on the open pipe.
    o.timeout_seconds = 3;
    argv = run;
    argv.push_back("--frames=:3");
    r = proc_run(argv, o);
    EXPECT_TRUE(r.timed_out);
    proc_remove_tree(dir);
}

// Runs whose frames are read ahead (16 x 20000 cells), with a pause after every frame: the lines
// on standard error, exactly, and one snapshot at every key wait and at the end.
struct large_run_case {
    const char *name;
    std::string drawlog;
    std::string err;   // after the line about the lattice being wider than the screen
    size_t snapshots;
};

const std::string wider_line = "quadrel: salidaF.drw: the lattice's blocks reach past the 640 x 480 screen (columns cut: "
                               "19361 of 20000); it is too large to be seen whole even on --screen=8192x8192 at -e1\n";

const std::vector<large_run_case> large_runs = {
    {"whole frames", frames_of(3, 16, 20000), "", 5},
    {"a frame cut by the end", frames_of(2, 16, 20000) + "1 2 3 4 5\n",
     "quadrel: salidaF.drw:34:1: the drawlog ends inside frame 3: 5 of its 320000 values (16 rows x 20000 columns) were "
     "read; 2 frames were played\n",
     4},
    {"a stop in the third frame", frames_of(2, 16, 20000) + "1 2 x\n" + frames_of(1, 16, 20000),
     "quadrel: salidaF.drw:33:5: reading stopped: 'x' cannot begin a number\n", 4},
};

class ReadAheadRuns : public testing::TestWithParam<large_run_case> {};

TEST_P(ReadAheadRuns, SameLinesAndPauses)
{
    const large_run_case &c = GetParam();
    std::string dir = proc_temp_dir("viewer-read-ahead-runs");
    proc_write_file(dir + "/color.txt", "[0,5]2\n");
    proc_write_file(dir + "/salidaF.drw", c.drawlog);
    proc_options o;
    o.cwd = dir;
    o.input = "abcdefgh";   // more keys than waits: each wait takes one
    proc_result r = proc_run({QUADREL_BIN, "-x16", "-y20000", "-s1", "--driver=headless", "--snapshots=snap"}, o);
    EXPECT_FALSE(r.timed_out);
    // A drawlog whose reading stops at text that cannot begin a number ends with status 2.
    EXPECT_EQ(r.status, c.err.find("reading stopped") != std::string::npos ? 2 : 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, wider_line + c.err);
    EXPECT_EQ(proc_list_dir(dir + "/snap").size(), c.snapshots);
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadAheadRuns, testing::ValuesIn(large_runs), case_name());

// Runs of small frames from a file, read ahead in batches, against the same runs from a pipe,
// read in turn: the same status, output, lines on standard error (the file's name for
// "<stdin>") and snapshots, byte for byte.
struct file_run_case {
    const char *name;
    std::string drawlog;
    std::vector<std::string> options;
};

const std::vector<file_run_case> file_runs = {
    {"many frames and pauses", frames_of(300, 20, 30), {"-x20", "-y30", "-e4", "-s70"}},
    {"frames from 70 to 140", frames_of(300, 20, 30), {"-x20", "-y30", "-e2", "-s25", "--frames=70:140"}},
    {"the last frame", frames_of(300, 20, 30), {"-x20", "-y30", "--frames=:131"}},
    {"a stop in frame 150", frames_of(149, 20, 30) + "1 2 x\n" + frames_of(5, 20, 30), {"-x20", "-y30", "-s40"}},
    {"a frame cut by the end", frames_of(200, 20, 30) + "1 2 3\n", {"-x20", "-y30", "-e3", "-s77"}},
    {"the layout hint", frames_of(300, 10, 60), {"-x20", "-y30", "-s100"}},
    {"frames of a few to a batch", frames_of(12, 150, 200) + "4 4\n", {"-x150", "-y200", "-s5"}},
};

class ReadAheadFromAFile : public testing::TestWithParam<file_run_case> {};

TEST_P(ReadAheadFromAFile, ShowsWhatAPipeShows)
{
    const file_run_case &c = GetParam();
    std::string dir = proc_temp_dir("viewer-read-ahead-file");
    proc_write_file(dir + "/color.txt", "[0,1)1\n[1,2)14\n[2,3)10\n[3,5]12\n");
    proc_write_file(dir + "/salidaF.drw", c.drawlog);
    proc_result run[2];
    for (int from_pipe = 0; from_pipe < 2; ++from_pipe) {
        proc_options o;
        o.cwd = dir;
        o.new_session = true;   // no terminal: every key wait answers Escape, the same both ways
        std::vector<std::string> argv = {QUADREL_BIN, "--driver=headless"};
        argv.push_back(from_pipe ? "--snapshots=snap-pipe" : "--snapshots=snap-file");
        argv.push_back(from_pipe ? "-f-" : "-fsalidaF.drw");
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        if (from_pipe) o.input = c.drawlog;
        else o.close_stdin = true;
        run[from_pipe] = proc_run(argv, o);
        EXPECT_FALSE(run[from_pipe].timed_out);
    }
    std::string err = run[1].err;
    for (size_t at; (at = err.find("<stdin>")) != std::string::npos;) err.replace(at, 7, "salidaF.drw");
    EXPECT_EQ(run[0].status, run[1].status);
    EXPECT_EQ(run[0].out, run[1].out);
    EXPECT_EQ(run[0].err, err);
    const std::vector<std::string> file_snaps = proc_list_dir(dir + "/snap-file"), pipe_snaps = proc_list_dir(dir + "/snap-pipe");
    EXPECT_EQ(file_snaps, pipe_snaps);
    EXPECT_GE(file_snaps.size(), 2u) << "a pause or the closing wait, and the end";
    for (size_t k = 0; k < std::min(file_snaps.size(), pipe_snaps.size()); ++k)
        EXPECT_TRUE(proc_read_file(dir + "/snap-file/" + file_snaps[k]) == proc_read_file(dir + "/snap-pipe/" + pipe_snaps[k]))
            << file_snaps[k];
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadAheadFromAFile, testing::ValuesIn(file_runs), case_name());

// Cell states from a file, read ahead and handed over as copies (two threads) against the same
// runs read in turn (QUADREL_THREADS=1): the same status, output, lines on standard error and
// pictures, every frame's (an export of PNG frames) or those of the key waits (snapshots).
struct copies_run_case {
    const char *name;
    std::string drawlog;
    std::vector<std::string> options;
};

// n frames of rows x columns cell states, 0..9 and now and then up to 255; every `fraction`th
// frame holds one value with a fraction (0: none).
std::string states_of(int n, int rows, int columns, int fraction)
{
    std::mt19937 rng((uint32_t)(n * 131 + rows * 7 + columns));
    std::string s;
    for (int k = 0; k < n; ++k) {
        const bool odd = fraction > 0 && k % fraction == fraction - 1;
        const int odd_cell = odd ? (int)(rng() % (unsigned)(rows * columns)) : -1;
        for (int c = 0; c < rows * columns; ++c) {
            s += c == odd_cell ? "2.5" : std::to_string(rng() % 50 ? rng() % 10 : rng() % 256);
            s += (c + 1) % columns ? " " : "\n";
        }
    }
    return s;
}

const std::vector<copies_run_case> copies_runs = {
    {"every frame exported", states_of(150, 20, 33, 0), {"-x20", "-y33", "-e3", "-c../color.txt", "--export=frames/%d.png"}},
    {"fractions now and then", states_of(150, 17, 40, 7), {"-x17", "-y40", "-e2", "-v", "-c../color.txt", "--export=frames/%d.png"}},
    {"frames from 30 to 90", states_of(150, 20, 33, 0), {"-x20", "-y33", "-c../color.txt", "--frames=30:90", "--export=frames/%d.png"}},
    {"a stop in frame 80", states_of(79, 20, 33, 0) + "1 2 x\n" + states_of(5, 20, 33, 0),
     {"-x20", "-y33", "-c../color.txt", "--export=frames/%d.png"}},
    {"a frame cut by the end", states_of(120, 20, 33, 9) + "1 2 3\n", {"-x20", "-y33", "-c../color.txt", "--export=frames/%d.png"}},
    {"the layout hint", states_of(200, 10, 66, 0), {"-x20", "-y33", "-c../color.txt", "--export=frames/%d.png"}},
    {"pauses, snapshots", states_of(300, 20, 33, 11), {"-x20", "-y33", "-e4", "-s70", "-c../color.txt", "--driver=headless", "--snapshots=frames"}},
    {"large frames", states_of(3, 500, 600, 0), {"-x500", "-y600", "-c../color.txt", "--export=frames/%d.png"}},
    {"large frames, each with a fraction", states_of(3, 500, 600, 1), {"-x500", "-y600", "-c../color.txt", "--export=frames/%d.png"}},
    {"a large frame cut by the end", states_of(2, 500, 600, 0) + "1 2 3\n", {"-x500", "-y600", "-c../color.txt", "--export=frames/%d.png"}},
    {"a stop in a large frame", states_of(2, 500, 600, 0) + "1 - 2 x\n", {"-x500", "-y600", "-c../color.txt", "--export=frames/%d.png"}},
};

class ReadAheadCopies : public testing::TestWithParam<copies_run_case> {};

TEST_P(ReadAheadCopies, ShowWhatReadingInTurnShows)
{
    const copies_run_case &c = GetParam();
    std::string dir = proc_temp_dir("viewer-read-ahead-copies");
    proc_write_file(dir + "/color.txt", "[0,1)1\n[1,2)14\n[2,3)10\n[3,5]12\n[5,9]4\n[100,255]13\n");
    proc_write_file(dir + "/salidaF.drw", c.drawlog);
    proc_result run[2];
    std::vector<std::string> pictures[2];
    for (int in_turn = 0; in_turn < 2; ++in_turn) {
        const std::string where = dir + (in_turn ? "/in-turn" : "/copies");
        ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((where + "/frames").c_str(), 0755), 0);
        proc_options o;
        o.cwd = where;
        o.new_session = true;
        o.close_stdin = true;
        o.set_env = {in_turn ? "QUADREL_THREADS=1" : "QUADREL_THREADS=2"};
        std::vector<std::string> argv = {QUADREL_BIN, "-f../salidaF.drw"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        run[in_turn] = proc_run(argv, o);
        EXPECT_FALSE(run[in_turn].timed_out);
        for (const std::string &name : proc_list_dir(where + "/frames")) pictures[in_turn].push_back(name + ":" + proc_read_file(where + "/frames/" + name));
    }
    EXPECT_EQ(run[0].status, run[1].status);
    EXPECT_EQ(run[0].out, run[1].out);
    EXPECT_EQ(run[0].err, run[1].err);
    EXPECT_GE(pictures[1].size(), 2u);
    EXPECT_EQ(pictures[0].size(), pictures[1].size());
    for (size_t k = 0; k < std::min(pictures[0].size(), pictures[1].size()); ++k)
        EXPECT_TRUE(pictures[0][k] == pictures[1][k]) << "picture " << k + 1;
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadAheadCopies, testing::ValuesIn(copies_runs), case_name());

// SIGINT while small frames of a file (plain or gzip) are read ahead in batches and played at
// 100 a second: the run ends by its own clean way out within a moment, having written nothing.
TEST(ReadAheadRun, AnInterruptEndsTheRunAsAlways)
{
    const std::string frames = frames_of(3000, 20, 20);
    for (bool gzip : {false, true}) {
        std::string dir = proc_temp_dir("viewer-read-ahead-interrupt");
        proc_write_file(dir + "/color.txt", "[0,5]2\n");
        proc_write_file(dir + "/salidaF.drw", gzip ? tc_compress(TC_GZIP, frames) : frames);
        proc_options o;
        o.cwd = dir;
        o.new_session = true;
        o.signal = SIGINT;
        o.signal_after = 0.5;
        o.timeout_seconds = 30;   // the whole run would take 30 s
        proc_result r = proc_run({QUADREL_BIN, "-x20", "-y20", "--driver=headless", "--fps=100"}, o);
        EXPECT_TRUE(r.signal_sent) << (gzip ? "gzip" : "plain");
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 130) << r.err;
        EXPECT_FALSE(r.signalled) << "ended by the signal itself, not by the program";
        EXPECT_LT(r.seconds - r.signal_at, 3.0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        proc_remove_tree(dir);
    }
}

} // namespace
