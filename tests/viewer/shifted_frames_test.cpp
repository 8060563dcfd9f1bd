// shifted_frames_test.cpp: the line about frames that shift, from drawlogs whose frames the
// reader takes other ways than one at a time: large frames read on several threads, small
// frames read together on threads, and both read ahead on a thread of their own. The line is the
// one a single thread writes, at the same place among the other lines, whatever the threads.
#include "run_process.h"
#include "case_name.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// `frames` frames of rows x columns, a row a line, values "0.25"-like (not lone digits, so that
// threads read them); `extra` is written as a line of its own after frame `after`.
std::string frames_text(int rows, int columns, int frames, int after, const std::string &extra)
{
    std::string t, row;
    for (int j = 0; j < columns; ++j) row += j ? " 0.25" : "0.75";
    row += '\n';
    for (int k = 1; k <= frames; ++k) {
        for (int i = 0; i < rows; ++i) t += row;
        if (k == after) t += extra;
    }
    return t;
}

struct shift_case {
    const char *name;
    int rows, columns, frames, after;
    std::string extra;
    std::string err;
};

const shift_case cases[] = {
    {"large frames, a summary line after the first", 400, 400, 3, 1, "0.5\n",
     "quadrel: salidaF.drw:401: this line holds 1 value where the lines before held 400; frames from frame 2 on are "
     "shifted (a line between frames?)\n"
     "quadrel: salidaF.drw:1202:1: the drawlog ends inside frame 4: 1 of its 160000 values (400 rows x 400 columns) "
     "were read; 3 frames were played\n"},
    {"large frames, a number read as two in the second", 400, 400, 3, 0, "",
     "quadrel: salidaF.drw:600: this line holds 401 values where the lines before held 400; frames from frame 2 on "
     "are shifted (a number written with an exponent but no E, as Fortran's 0.1000-309, reads as two)\n"
     "quadrel: salidaF.drw:1201:1: the drawlog ends inside frame 4: 1 of its 160000 values (400 rows x 400 columns) "
     "were read; 3 frames were played\n"},
    {"small frames read together, a summary line after the 70th", 40, 40, 200, 70, "7\n",
     "quadrel: salidaF.drw:2801: this line holds 1 value where the lines before held 40; frames from frame 71 on are "
     "shifted (a line between frames?)\n"
     "quadrel: salidaF.drw:8002:1: the drawlog ends inside frame 201: 1 of its 1600 values (40 rows x 40 columns) "
     "were read; 200 frames were played\n"},
};

void PrintTo(const shift_case &c, std::ostream *os) { *os << c.name; }

class ShiftedFrames : public testing::TestWithParam<shift_case> {};

TEST_P(ShiftedFrames, OneLineWhateverTheThreads)
{
    const shift_case &c = GetParam();
    std::string log = frames_text(c.rows, c.columns, c.frames, c.after, c.extra);
    if (c.after == 0) {
        // Line 600, the second frame's 200th row: its 100th value written as Fortran writes 1e-310.
        size_t at = 0;
        for (int line = 1; line < 600; ++line) at = log.find('\n', at) + 1;
        for (int v = 1; v < 100; ++v) at = log.find(' ', at) + 1;
        log.replace(at, 4, "0.1000-309");
    }
    const std::string dir = proc_temp_dir("viewer-shifted");
    proc_write_file(dir + "/color.txt", "[ -1000 , 1000 ] 2\n");
    proc_write_file(dir + "/salidaF.drw", log);
    const std::string argv_rows = "-x" + std::to_string(c.rows), argv_columns = "-y" + std::to_string(c.columns);
    for (const char *threads : {"1", "2", "8"}) {
        SCOPED_TRACE(std::string("QUADREL_THREADS=") + threads);
        proc_remove_tree(dir + "/snap");
        proc_options opt;
        opt.cwd = dir;
        opt.new_session = true;
        opt.set_env.push_back(std::string("QUADREL_THREADS=") + threads);
        proc_result r = proc_run({QUADREL_BIN, argv_rows, argv_columns, "-e1", "--driver=headless", "--snapshots=snap"}, opt);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, "");
        // The lattice may reach past the screen: that line comes first, before any frame is read.
        std::string err = r.err;
        if (err.rfind("quadrel: salidaF.drw: the lattice's blocks", 0) == 0) err.erase(0, err.find('\n') + 1);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(r.status, 0);
    }
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShiftedFrames, testing::ValuesIn(cases), case_name());

} // namespace
