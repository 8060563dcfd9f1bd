// end_of_log_test.cpp: what quadrel says on standard error about the shape of a drawlog: the
// line for a log that ends inside a frame (values read of it, values a frame holds, frames
// played) and the hint for a log whose lines hold another count of values than -y asks for.
// One table of drawlogs, played headless by the built program; standard output, standard error
// and the status are compared exactly (the status stays 0: these lines only inform).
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
};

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
     "0 frames were played\n"},
    {"cut inside a number's exponent", {"-x3", "-y4"}, two_frames + "1 2 3e",
     "quadrel: salidaF.drw:7:7: the drawlog ends inside frame 3: 2 of its 12 values (3 rows x 4 columns) were read; "
     "2 frames were played\n"},
    {"cut frame after the frames drawn by --frames is never read", {"-x3", "-y4", "--frames=1:1"},
     two_frames.substr(0, 37), ""},
    {"frames played counts only the frames drawn", {"-x3", "-y4", "--frames=2:"}, two_frames + "7 7\n",
     "quadrel: salidaF.drw:8:1: the drawlog ends inside frame 3: 2 of its 12 values (3 rows x 4 columns) were read; "
     "1 frame was played\n"},
    {"text that stops reading inside a frame keeps its own line only", {"-x3", "-y4"}, "0 1 2 x\n",
     "quadrel: salidaF.drw:1:7: reading stopped: 'x' cannot begin a number\n"},
    {"lines five wide for rows of four: the hint, then the cut frame", {"-x3", "-y4"}, five_wide + "9 9 9\n",
     "quadrel: salidaF.drw: each of the first 4 lines holds 5 values, but -y4 asks for rows of 4; if the picture "
     "looks scrambled, try -y5\n"
     "quadrel: salidaF.drw:7:1: the drawlog ends inside frame 3: 3 of its 12 values (3 rows x 4 columns) were read; "
     "2 frames were played\n"},
    {"blank lines between frames do not hide the width", {"-x2", "-y6"}, "1 2 3 4\n5 6 7 8\n\n9 1 2 3\n\n",
     "quadrel: salidaF.drw: each of the first 3 lines holds 4 values, but -y6 asks for rows of 6; if the picture "
     "looks scrambled, try -y4\n"},
    {"a frame a line is no wrong width", {"-x3", "-y4"},
     "0 0.5 1 1.5 2 2.25 3 -1 0 1 2 3\n3 3 3 3 1 1 1 1 0 0 0 0\n", ""},
    {"lines of different counts show no width", {"-x3", "-y4"}, "0 0.5 1\n1.5 2 2.25 3 -1 0\n1 2 3\n", ""},
    {"a single line shows no width", {"-x1", "-y4"}, "1 2 3 4 5 6 7 8", ""},
    {"--lenient: a # header holds no values, commas separate them", {"-x3", "-y3", "--lenient"},
     "# step 1\n1,2,3,4\n5,6,7,8\n9,1,2,3\n4,5,6,7\n",
     "quadrel: salidaF.drw: each of the first 4 lines holds 4 values, but -y3 asks for rows of 3; if the picture "
     "looks scrambled, try -y4\n"
     "quadrel: salidaF.drw:6:1: the drawlog ends inside frame 2: 7 of its 9 values (3 rows x 3 columns) were read; "
     "1 frame was played\n"},
    {"-f- names standard input", {"-x3", "-y4", "-f-"}, two_frames.substr(0, 37),
     "quadrel: <stdin>:4:6: the drawlog ends inside frame 2: 3 of its 12 values (3 rows x 4 columns) were read; "
     "1 frame was played\n",
     true},
};

void PrintTo(const end_case &c, std::ostream *os) { *os << c.name; }

class EndOfLog : public testing::TestWithParam<end_case> {};

TEST_P(EndOfLog, AsTheTableSays)
{
    const end_case &c = GetParam();
    const std::string dir = proc_temp_dir("viewer-end");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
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
    EXPECT_EQ(r.status, 0);
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndOfLog, testing::ValuesIn(cases), case_name());

} // namespace
