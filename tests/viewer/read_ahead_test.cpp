// read_ahead_test.cpp: the drawlog read on a thread of its own (viewer/read_ahead.h) against the
// same drawlog read frame by frame where it is wanted, as the playback driver reads without it:
// the same frames, the same warning lines in the same places among them (the layout hint, a stop
// in the middle, a frame cut by the end), the same end, nothing read past the last frame, and the
// same shape afterwards. Then, at the process level, a run on a pipe that stays open ends after
// --frames' last frame, which it could not if it read one frame more.
#include "case_name.h"
#include "fail.h"
#include "grilla.h"
#include "read_ahead.h"
#include "run_process.h"
#include "text_stream.h"

#include <gtest/gtest.h>
#include <string>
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
std::vector<std::string> play(const ahead_case &c, bool ahead_thread)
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
    rda_reader *r = ahead_thread ? rda_start(log, &shape, &hinted, c.last_frame) : nullptr;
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
};

class ReadAhead : public testing::TestWithParam<ahead_case> {};

TEST_P(ReadAhead, ShowsWhatReadingFrameByFrameShows)
{
    const ahead_case &c = GetParam();
    const std::vector<std::string> plain = play(c, false);
    for (int round = 0; round < 5; ++round) EXPECT_EQ(play(c, true), plain) << "round " << round;
    // The case shows something: frames, or at least the end.
    EXPECT_FALSE(plain.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadAhead, testing::ValuesIn(cases), case_name());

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
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, wider_line + c.err);
    EXPECT_EQ(proc_list_dir(dir + "/snap").size(), c.snapshots);
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadAheadRuns, testing::ValuesIn(large_runs), case_name());

} // namespace
