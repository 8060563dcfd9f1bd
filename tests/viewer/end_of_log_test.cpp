// end_of_log_test.cpp: what quadrel says on standard error about the shape of a drawlog: the
// line for a log that ends inside a frame (values read of it, values a frame holds, frames
// played) and the hint for a log whose lines hold another count of values than -y asks for.
// One table of drawlogs, played headless by the built program; standard output, standard error
// and the status are compared exactly (0 for these lines, which only inform; 2 where no whole
// frame was read or reading stopped early).
#include "run_process.h"
#include "case_name.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const std::string examples = QUADREL_EXAMPLES;

struct end_case {
    const char *name;
    std::vector<std::string> args;
    std::string log;
    std::string err;
    bool log_on_stdin = false; // -f- with the log on standard input
    int status = 0;
};

// The tiny example's colour table has no entry above 3 but one for 1e9: where a case's values go
// above 3, the line at the end of the run on the cells that matched no entry follows its own.
// Two whole 3 x 4 frames, a row a line.
const std::string two_frames = "0 0.5 1 1.5\n2 2.25 3 -1\n0 1 2 3\n3 3 3 3\n1 1 1 1\n0 0 0 0\n";
// The same 24 values, but five to a line: the picture of a log written 5 columns wide.
const std::string five_wide = "0 0.5 1 1.5 2\n2.25 3 -1 0 1\n2 3 3 3 3\n3 1 1 1 1\n0 0 0 0\n";

const end_case cases[] = {
    {"whole frames: nothing said", {"-x3", "-y4"}, two_frames, ""},
    {"whole frames without a last line end: nothing said", {"-x3", "-y4"},
     two_frames.substr(0, two_frames.size() - 1), ""},
    {"white space after the last frame: nothing said", {"-x3", "-y4"}, two_frames + "\n \t\n", ""},
    {"cut inside the second frame", {"-x3", "-y4"}, two_frames.substr(0, 37),
     "quadrel: salidaF.drw:4:6: the drawlog ends inside frame 2: 3 of its 12 values (3 rows x 4 columns) were read; "
     "1 frame was played\n"},
    {"cut inside the first frame", {"-x3", "-y4"}, "0 0.5 1\n",
     "quadrel: salidaF.drw:2:1: the drawlog ends inside frame 1: 3 of its 12 values (3 rows x 4 columns) were read; "
     "0 frames were played\n",
     false, 2},
    {"cut inside a number's exponent", {"-x3", "-y4"}, two_frames + "1 2 3e",
     "quadrel: salidaF.drw:7:7: the drawlog ends inside frame 3: 2 of its 12 values (3 rows x 4 columns) were read; "
     "2 frames were played\n"},
    {"cut frame after the frames drawn by --frames is never read", {"-x3", "-y4", "--frames=1:1"},
     two_frames.substr(0, 37), ""},
    {"frames played counts only the frames drawn", {"-x3", "-y4", "--frames=2:"}, two_frames + "7 7\n",
     "quadrel: salidaF.drw:8:1: the drawlog ends inside frame 3: 2 of its 12 values (3 rows x 4 columns) were read; "
     "1 frame was played\n"},
    {"text that stops reading inside a frame keeps its own line only", {"-x3", "-y4"}, "0 1 2 x\n",
     "quadrel: salidaF.drw:1:7: reading stopped: 'x' cannot begin a number\n", false, 2},
    {"lines five wide for rows of four: the hint, then the cut frame", {"-x3", "-y4"}, five_wide + "9 9 9\n",
     "quadrel: salidaF.drw: each of the first 4 lines holds 5 values, but -y4 asks for rows of 4; if the picture "
     "looks scrambled, try -y5\n"
     "quadrel: salidaF.drw:7:1: the drawlog ends inside frame 3: 3 of its 12 values (3 rows x 4 columns) were read; "
     "2 frames were played\n"},
    {"blank lines between frames do not hide the width", {"-x2", "-y6"}, "1 2 3 4\n5 6 7 8\n\n9 1 2 3\n\n",
     "quadrel: salidaF.drw: each of the first 3 lines holds 4 values, but -y6 asks for rows of 6; if the picture "
     "looks scrambled, try -y4\n"
     "quadrel: color.txt: 50 % of the cells of 1 frame matched no entry and were drawn white (first: frame 1 row 1 "
     "col 4 = 4); see --make-colours=auto\n"},
    {"a frame a line is no wrong width", {"-x3", "-y4"},
     "0 0.5 1 1.5 2 2.25 3 -1 0 1 2 3\n3 3 3 3 1 1 1 1 0 0 0 0\n", ""},
    {"lines of different counts show no width", {"-x3", "-y4"}, "0 0.5 1\n1.5 2 2.25 3 -1 0\n1 2 3\n", ""},
    {"a single line shows no width", {"-x1", "-y4"}, "1 2 3 4 5 6 7 8",
     "quadrel: color.txt: 62 % of the cells of 2 frames matched no entry and were drawn white (first: frame 1 row 1 "
     "col 4 = 4); see --make-colours=auto\n"},
    {"--lenient: a # header holds no values, commas separate them", {"-x3", "-y3", "--lenient"},
     "# step 1\n1,2,3,4\n5,6,7,8\n9,1,2,3\n4,5,6,7\n",
     "quadrel: salidaF.drw: each of the first 4 lines holds 4 values, but -y3 asks for rows of 3; if the picture "
     "looks scrambled, try -y4\n"
     "quadrel: salidaF.drw:6:1: the drawlog ends inside frame 2: 7 of its 9 values (3 rows x 3 columns) were read; "
     "1 frame was played\n"
     "quadrel: color.txt: 66 % of the cells of 1 frame matched no entry and were drawn white (first: frame 1 row 2 "
     "col 1 = 4); see --make-colours=auto\n"},
    {"-f- names standard input", {"-x3", "-y4", "-f-"}, two_frames.substr(0, 37),
     "quadrel: <stdin>:4:6: the drawlog ends inside frame 2: 3 of its 12 values (3 rows x 4 columns) were read; "
     "1 frame was played\n",
     true},
};

// Frames of 3 rows x 4 columns, a row a line, the values k, k + 1, ... (k the frame's number).
std::string rows_of(int frames, const std::string &between = "")
{
    std::string t;
    for (int k = 1; k <= frames; ++k) {
        for (int i = 0; i < 3; ++i) t += std::to_string(k) + " 1 2 3\n";
        t += between;
    }
    return t;
}

// The same frames written another way: a frame a line, or one value a line.
std::string frame_lines(int frames)
{
    std::string t;
    for (int k = 1; k <= frames; ++k) t += "1 2 3 0 1 2 3 0 1 2 3 0\n";
    return t;
}

std::string value_lines(int frames)
{
    std::string t;
    for (int k = 0; k < 12 * frames; ++k) t += std::to_string(k % 4) + "\n";
    return t;
}

// One row of the second frame with a number Fortran's D12.4 writes for 1e-310: read as two.
std::string fortran_frames()
{
    std::string t = rows_of(3);
    const std::string row5 = "2 1 2 3\n2 1 2 3\n"; // the second frame's first two rows
    t.replace(t.find(row5) + 8, 1, "0.1000-309");
    return t;
}

// A pandas CSV (to_csv of a 3 x 4 frame's rows, twice): a header line of the column numbers, an
// index column.
const std::string pandas_csv = ",0,1,2,3\n0,1,2,3,0\n1,1,2,3,0\n2,1,2,3,0\n3,1,2,3,0\n4,1,2,3,0\n5,1,2,3,0\n";

const end_case shift_cases[] = {
    {"shifted frames: a summary line after each frame", {"-x3", "-y4"}, rows_of(4, "0.25\n"),
     "quadrel: salidaF.drw:4: this line holds 1 value where the lines before held 4; frames from frame 2 on are "
     "shifted (a line between frames?)\n"
     "quadrel: salidaF.drw:17:1: the drawlog ends inside frame 5: 4 of its 12 values (3 rows x 4 columns) were read; "
     "4 frames were played\n"},
    {"shifted frames: a frame a line, a summary line after the fourth", {"-x3", "-y4"},
     frame_lines(4) + "7\n" + frame_lines(2),
     "quadrel: salidaF.drw:5: this line holds 1 value where the lines before held 12; frames from frame 5 on are "
     "shifted (a line between frames?)\n"
     "quadrel: salidaF.drw:8:1: the drawlog ends inside frame 7: 1 of its 12 values (3 rows x 4 columns) were read; "
     "6 frames were played\n"},
    {"shifted frames: an exponent without its letter reads as two numbers", {"-x3", "-y4"}, fortran_frames(),
     "quadrel: salidaF.drw:5: this line holds 5 values where the lines before held 4; frames from frame 2 on are "
     "shifted (a number written with an exponent but no E, as Fortran's 0.1000-309, reads as two)\n"
     "quadrel: salidaF.drw:10:1: the drawlog ends inside frame 4: 1 of its 12 values (3 rows x 4 columns) were "
     "read; 3 frames were played\n"},
    {"shifted frames: a pandas header line and index column", {"-x3", "-y4", "--lenient"}, pandas_csv,
     "quadrel: salidaF.drw:1: this line holds 4 values where the lines after it hold 5; frames from frame 1 on are "
     "shifted (a header line?)\n"
     "quadrel: salidaF.drw: each of the 3 lines after the first holds 5 values, but -y4 asks for rows of 4: the first "
     "value of each line counts up by one, an index column before each row? (write the data without it, e.g. with "
     "pandas' to_csv(index=False))\n"
     "quadrel: salidaF.drw:8:1: the drawlog ends inside frame 3: 10 of its 12 values (3 rows x 4 columns) were read; "
     "2 frames were played\n"},
    {"a header line of names stops the reading, with a hint", {"-x3", "-y4"}, "a b c d\n" + rows_of(2),
     "quadrel: salidaF.drw:1:1: reading stopped: 'a' cannot begin a number\n"
     "quadrel: salidaF.drw:1: this line holds names, not numbers: a header line? (write the data without it, e.g. "
     "with pandas' to_csv(header=False))\n",
     false, 2},
    {"clean: a row a line", {"-x3", "-y4"}, rows_of(5), ""},
    {"clean: a frame a line", {"-x3", "-y4"}, frame_lines(5), ""},
    {"clean: one value a line (the width hint alone)", {"-x3", "-y4"}, value_lines(5),
     "quadrel: salidaF.drw: each of the first 4 lines holds 1 values, but -y4 asks for rows of 4; if the picture "
     "looks scrambled, try -y1\n"},
    {"clean: blank lines between frames", {"-x3", "-y4"}, rows_of(4, "\n\n"), ""},
    {"clean: the last frame cut inside its line is no break", {"-x3", "-y4"}, rows_of(2) + "3 1\n",
     "quadrel: salidaF.drw:8:1: the drawlog ends inside frame 3: 2 of its 12 values (3 rows x 4 columns) were read; "
     "2 frames were played\n"},
    {"once a run: the second shift says nothing", {"-x3", "-y4"}, rows_of(2, "9\n") + rows_of(2, "9 9\n"),
     "quadrel: salidaF.drw:4: this line holds 1 value where the lines before held 4; frames from frame 2 on are "
     "shifted (a line between frames?)\n"
     "quadrel: salidaF.drw:17:1: the drawlog ends inside frame 5: 6 of its 12 values (3 rows x 4 columns) were read; "
     "4 frames were played\n"},
    {"-f- on a pipe, not read again: the line the frame ends on", {"-x3", "-y4", "-f-"}, rows_of(4, "0.25\n"),
     "quadrel: <stdin>:7: frame 2 ends inside this line, but the lines before held 4 values each; frames from "
     "frame 2 on are shifted\n"
     "quadrel: <stdin>:17:1: the drawlog ends inside frame 5: 4 of its 12 values (3 rows x 4 columns) were read; "
     "4 frames were played\n",
     true},
    {"an empty drawlog: status 2", {"-x3", "-y4"}, "", "", false, 2},
    {"white space alone: status 2", {"-x3", "-y4"}, " \n\n", "", false, 2},
    {"a stop after whole frames: status 2", {"-x3", "-y4"}, rows_of(2) + "1 x\n",
     "quadrel: salidaF.drw:7:3: reading stopped: 'x' cannot begin a number\n", false, 2},
    {"--frames' last before the stop: status 0", {"-x3", "-y4", "--frames=1:2"}, rows_of(2) + "1 x\n", ""},
    {"a PNG picture", {"-x3", "-y4"}, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
     "quadrel: salidaF.drw:1:1: reading stopped: byte 0x89 cannot begin a number\n"
     "quadrel: salidaF.drw: this is a PNG picture, not a drawlog of numbers (give the drawlog with -f, the colour "
     "table with -c)\n",
     false, 2},
    {"a GIF picture", {"-x3", "-y4"}, "GIF89a\x01\0\x01\0",
     "quadrel: salidaF.drw:1:1: reading stopped: 'G' cannot begin a number\n"
     "quadrel: salidaF.drw: this is a GIF picture, not a drawlog of numbers (give the drawlog with -f, the colour "
     "table with -c)\n",
     false, 2},
    {"a JPEG picture", {"-x3", "-y4"}, "\xff\xd8\xff\xe0\0\x10JFIF",
     "quadrel: salidaF.drw:1:1: reading stopped: byte 0xFF cannot begin a number\n"
     "quadrel: salidaF.drw: this is a JPEG picture, not a drawlog of numbers (give the drawlog with -f, the colour "
     "table with -c)\n",
     false, 2},
    {"a NumPy .npy file", {"-x3", "-y4"}, "\x93NUMPY\x01\0v\0{'descr': '<f8'}",
     "quadrel: salidaF.drw:1:1: reading stopped: byte 0x93 cannot begin a number\n"
     "quadrel: salidaF.drw: this is a NumPy .npy file, not a drawlog of numbers (a drawlog is text: write its frames "
     "out as numbers, e.g. with numpy.savetxt)\n",
     false, 2},
    {"an HDF5 file (netCDF-4 too)", {"-x3", "-y4"}, "\x89HDF\r\n\x1a\n\0\0\0\0",
     "quadrel: salidaF.drw:1:1: reading stopped: byte 0x89 cannot begin a number\n"
     "quadrel: salidaF.drw: this is an HDF5 file, not a drawlog of numbers (a drawlog is text: write its frames out "
     "as numbers, e.g. with numpy.savetxt)\n",
     false, 2},
    {"a netCDF classic file", {"-x3", "-y4"}, std::string("CDF\x02\0\0\0\x01", 8),
     "quadrel: salidaF.drw:1:1: reading stopped: 'C' cannot begin a number\n"
     "quadrel: salidaF.drw: this is a netCDF file, not a drawlog of numbers (a drawlog is text: write its frames out "
     "as numbers, e.g. with numpy.savetxt)\n",
     false, 2},
    {"a colour table given as the drawlog", {"-x3", "-y4"}, "[ 0 , 1 ) 1\n( 1 , 2 ] 2\n",
     "quadrel: salidaF.drw:1:1: reading stopped: '[' cannot begin a number\n"
     "quadrel: salidaF.drw: this looks like a colour table (lines of \"[ low , high ) colour\"), not a drawlog (give "
     "the drawlog with -f, the colour table with -c)\n",
     false, 2},
};

void PrintTo(const end_case &c, std::ostream *os) { *os << c.name; }

// Plays c with the colour table given; compares as the tables say.
void play_case(const end_case &c, const std::string &colours)
{
    const std::string dir = proc_temp_dir("viewer-end");
    proc_write_file(dir + "/color.txt", colours);
    if (!c.log_on_stdin) proc_write_file(dir + "/salidaF.drw", c.log);
    std::vector<std::string> argv = {QUADREL_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("--driver=headless");
    argv.push_back("--snapshots=snap");
    proc_options opt;
    opt.cwd = dir;
    opt.new_session = true;
    opt.input = c.log_on_stdin ? c.log : "";
    proc_result r = proc_run(argv, opt);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    proc_remove_tree(dir);
}

class EndOfLog : public testing::TestWithParam<end_case> {};

TEST_P(EndOfLog, AsTheTableSays) { play_case(GetParam(), proc_read_file(examples + "/tiny_color.txt")); }

INSTANTIATE_TEST_SUITE_P(Cases, EndOfLog, testing::ValuesIn(cases), case_name());

// The line structure's cases, with a colour for every value they hold.
class EndOfLogShapes : public testing::TestWithParam<end_case> {};

TEST_P(EndOfLogShapes, AsTheTableSays) { play_case(GetParam(), "[ -1000 , 1000 ] 2\n"); }

INSTANTIATE_TEST_SUITE_P(Shapes, EndOfLogShapes, testing::ValuesIn(shift_cases), case_name());

// A missing drawlog: the old message on standard output, then the hint that names -f.
TEST(EndOfLogHints, AMissingDrawlogNamesTheWaysToGiveOne)
{
    const std::string dir = proc_temp_dir("viewer-end-missing");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_options opt;
    opt.cwd = dir;
    proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4", "--driver=headless", "--snapshots=snap"}, opt);
    EXPECT_EQ(r.out, "Error en lectura de archivo - Se espera el archivo salidaF.drw\n");
    EXPECT_EQ(r.err, "quadrel: salidaF.drw: no such file; give the drawlog with -fFILE, or with -f- to read it from "
                     "standard input\n");
    EXPECT_EQ(r.status, 255);
    proc_remove_tree(dir);
}

} // namespace
