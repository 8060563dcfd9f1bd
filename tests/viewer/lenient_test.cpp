// lenient_test.cpp: --lenient on the files other programs write (fixtures/lenient/: numpy's
// savetxt with a # header, commas, nan and inf; Fortran's D exponents, NaN and Infinity;
// semicolons; a colour table with comments and inf bounds), and the same files without it: the
// drawlog stops at the first such text, its warning saying --lenient would read on. Each row runs
// the built quadrel headless with a pause after every frame and checks standard output and error
// byte for byte, the status, and every cell of every frame in its snapshot.
#include "graphics.h"
#include "png_read.h"
#include "run_process.h"
#include "case_name.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const std::string fixtures = std::string(QUADREL_FIXTURES) + "/lenient/";

enum { ROWS = 3, COLS = 4, SCALE = 4 };
using frame_colours = std::vector<int>; // ROWS x COLS palette colours, row by row

// The two frames every fixture drawlog holds (fixtures/lenient/*: 0 1 2 3 / nan inf -inf 0.5 /
// 1.5 2.5 3.5 -2, then 3 2 1 0 / 0 1 2 3 / nan nan inf -inf), in the colours of both colour
// tables there: below 0 magenta (5), [0,1) blue, [1,2) yellow, [2,3) light green, [3,inf] light
// red, NaN in no interval: white.
const frame_colours frame1 = {1, 14, 10, 12, 15, 12, 5, 1, 14, 10, 12, 5};
const frame_colours frame2 = {12, 10, 14, 1, 1, 14, 10, 12, 15, 15, 12, 5};

// The NaN cells of both frames (one, then two of 12), drawn white as in no interval, told at the
// end of the run.
const std::string nan_misses_two_frames =
    "quadrel: color.txt: 12 % of the cells of 2 frames matched no entry and were drawn white (first: frame 1 row 2 "
    "col 1 = +NAN); see --make-colours=auto\n";

struct lenient_case {
    const char *name;
    bool lenient;
    std::string log;     // a fixture's name, or the drawlog itself after "text:"
    std::string colours; // a fixture's name
    std::string err;
    std::vector<frame_colours> frames; // the frames played, in order
};

const lenient_case cases[] = {
    {"numpy savetxt with --lenient", true, "numpy_savetxt.csv", "colours.txt", nan_misses_two_frames, {frame1, frame2}},
    {"numpy savetxt: the header stops the plain reading", false, "numpy_savetxt.csv", "plain_colours.txt",
     "quadrel: salidaF.drw:1:1: reading stopped: '#' cannot begin a number (--lenient accepts it)\n", {}},
    {"Fortran D exponents, NaN and Infinity with --lenient", true, "fortran_d.dat", "colours.txt",
     nan_misses_two_frames, {frame1, frame2}},
    {"Fortran: the plain reading stops at the D", false, "fortran_d.dat", "plain_colours.txt",
     "quadrel: salidaF.drw:1:9: reading stopped: 'D' cannot begin a number (--lenient accepts it)\n", {}},
    {"semicolons with --lenient", true, "semicolons.txt", "plain_colours.txt", nan_misses_two_frames, {frame1, frame2}},
    {"semicolons: the plain reading stops at the first", false, "semicolons.txt", "plain_colours.txt",
     "quadrel: salidaF.drw:1:2: reading stopped: ';' cannot begin a number (--lenient accepts it)\n", {}},
    {"plain text reads the same with --lenient", true, "text:0 1 2 3 -1 +INF -INF 0.5 1.5 2.5 3.5 -2\n",
     "plain_colours.txt", "", {{1, 14, 10, 12, 5, 12, 5, 1, 14, 10, 12, 5}}},
    {"a sign before nan: the plain reading names the word", false, "text:0 1 2 3 -nan\n", "plain_colours.txt",
     "quadrel: salidaF.drw:1:10: reading stopped: 'n' cannot begin a number (--lenient accepts it)\n", {}},
    {"a comma after a number, plain", false, "text:0, 1\n", "plain_colours.txt",
     "quadrel: salidaF.drw:1:2: reading stopped: ',' cannot begin a number (--lenient accepts it)\n", {}},
    {"text --lenient does not read either: no mention of it", false, "text:0 1 x 3\n", "plain_colours.txt",
     "quadrel: salidaF.drw:1:5: reading stopped: 'x' cannot begin a number\n", {}},
    {"text --lenient does not read: its own stop", true, "text:0 1 x 3\n", "colours.txt",
     "quadrel: salidaF.drw:1:5: reading stopped: 'x' cannot begin a number\n", {}},
    {"a D with no number before it is no exponent", false, "text:0 1 D+01\n", "plain_colours.txt",
     "quadrel: salidaF.drw:1:5: reading stopped: 'D' cannot begin a number\n", {}},
    {"a D with no number before it, --lenient", true, "text:0 1 D+01\n", "colours.txt",
     "quadrel: salidaF.drw:1:5: reading stopped: 'D' cannot begin a number\n", {}},
    {"a comment ends at the line end; the colour table's comma stays its field", true,
     "text:0 1 # 9 9 9\n2 3 nan inf -inf 5e-1 1.5 2.5,3.5;-2\n", "colours.txt",
     "quadrel: color.txt: 8 % of the cells of 1 frame matched no entry and were drawn white (first: frame 1 row 2 "
     "col 1 = +NAN); see --make-colours=auto\n",
     {frame1}},
};

void PrintTo(const lenient_case &c, std::ostream *os) { *os << c.name; }

class Lenient : public testing::TestWithParam<lenient_case> {};

TEST_P(Lenient, AsTheTableSays)
{
    const lenient_case &c = GetParam();
    const std::string dir = proc_temp_dir("viewer-lenient");
    const std::string text = "text:";
    proc_write_file(dir + "/salidaF.drw",
                    c.log.rfind(text, 0) == 0 ? c.log.substr(text.size()) : proc_read_file(fixtures + c.log));
    proc_write_file(dir + "/color.txt", proc_read_file(fixtures + c.colours));
    std::vector<std::string> argv = {QUADREL_BIN, "-x3", "-y4", "-e4", "-s1", "--driver=headless", "--snapshots=snap"};
    if (c.lenient) argv.push_back("--lenient");
    proc_options opt;
    opt.cwd = dir;
    opt.new_session = true;
    opt.input = std::string(c.frames.size(), 'a'); // a key at each pause; the closing wait meets the end
    proc_result r = proc_run(argv, opt);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // A drawlog whose reading stops at text that cannot begin a number ends with status 2.
    EXPECT_EQ(r.status, c.err.find("reading stopped") != std::string::npos ? 2 : 0);
    // A snapshot at each pause (one a frame), at the closing wait and at the end.
    EXPECT_EQ(proc_list_dir(dir + "/snap").size(), c.frames.size() + 2);
    for (size_t f = 0; f < c.frames.size(); ++f) {
        char name[32];
        snprintf(name, sizeof name, "/snap/%04zu.png", f + 1);
        png_picture pic = png_read_rgb(dir + name);
        ASSERT_TRUE(pic.ok) << name;
        for (int i = 1; i <= ROWS; ++i)
            for (int j = 1; j <= COLS; ++j) {
                const uint32_t got = pic.rgb[(size_t)(i * SCALE + 1) * pic.width + (size_t)(j * SCALE + 1)];
                EXPECT_EQ(got, gfx_palette_rgb(c.frames[f][(size_t)((i - 1) * COLS + (j - 1))]))
                    << "frame " << f + 1 << " cell (" << i << ", " << j << ")";
            }
    }
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, Lenient, testing::ValuesIn(cases), case_name());

} // namespace
