// command_hints_test.cpp: the lines on standard error that follow the warning for a value written
// apart from its letter (-x 256), and the -e0 line of a run that goes on, as processes: standard
// output byte for byte, standard error exactly, the status.
#include "case_name.h"
#include "run_process.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const std::string examples = QUADREL_EXAMPLES;

std::string warning(const std::string &arg)
{
    return "Warning... invalid parameter " + arg + "! \n";
}

std::string apart(const std::string &letter, const std::string &number)
{
    return "quadrel: " + letter + ": values follow the letter directly: " + letter + number + "\n";
}

struct hint_case {
    const char *name;
    std::vector<std::string> args;
    std::string out, err;
    int status;
};

const std::vector<hint_case> hint_cases = {
    // The number is what the pass meets first and refuses; the line after says where it belongs.
    {"rows apart", {"-x", "256"}, warning("256"), apart("-x", "256"), 255},
    {"columns apart", {"-y", "7"}, warning("7"), apart("-y", "7"), 255},
    {"scale apart", {"-e", "4"}, warning("4"), apart("-e", "4"), 255},
    {"step apart", {"-s", "10"}, warning("10"), apart("-s", "10"), 255},
    {"goto apart", {"-t", "3"}, warning("3"), apart("-t", "3"), 255},
    {"drawlog named by a number apart", {"-f", "5"}, warning("5"), apart("-f", "5"), 255},
    {"colour table named by a number apart", {"-c", "9"}, warning("9"), apart("-c", "9"), 255},
    {"a plus sign", {"-x", "+5"}, warning("+5"), apart("-x", "+5"), 255},
    {"a minus sign, refused as a letter", {"-x", "-5"}, warning("-5"), apart("-x", "-5"), 255},
    {"after other arguments", {"-fa.drw", "-e", "4"}, warning("4"), apart("-e", "4"), 255},
    {"the rightmost of two is named", {"-x", "256", "-y", "100"}, warning("100"), apart("-y", "100"), 255},
    {"a bad argument to the right is named alone", {"-x", "256", "-q"}, warning("-q"), "", 255},
    {"help to the right ends first", {"-x", "256", "-h"}, proc_read_file(QUADREL_HELP_FILE), "", 255},
    // No line: the argument is no number, or the one before it is not a letter alone that takes one.
    {"a letter without a value", {"-v", "5"}, warning("5"), "", 255},
    {"a number alone", {"5"}, warning("5"), "", 255},
    {"a number first", {"5", "-x3"}, warning("5"), "", 255},
    {"a letter with its value", {"-x5", "6"}, warning("6"), "", 255},
    {"a word", {"-x", "abc"}, warning("abc"), "", 255},
    {"digits and a word", {"-x", "12abc"}, warning("12abc"), "", 255},
    {"a sign alone", {"-x", "+"}, warning("+"), "", 255},
    {"a dash alone", {"-x", "-"}, warning("-"), "", 255},
    {"empty", {"-x", ""}, warning(""), "", 255},
    {"an unknown letter", {"-q", "5"}, warning("5"), "", 255},
    {"our own option", {"--zoom", "4"}, warning("4"), "", 255},
    {"a long value", {"-x", "1.5"}, warning("1.5"), "", 255},
};

class CommandHint : public testing::TestWithParam<hint_case> {};

void PrintTo(const hint_case &c, std::ostream *os) { *os << c.name; }

TEST_P(CommandHint, WarningThenTheLine)
{
    const hint_case &c = GetParam();
    std::string dir = proc_temp_dir("viewer-command-hint");
    std::vector<std::string> argv = {QUADREL_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    proc_options o;
    o.cwd = dir;
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    proc_result r = proc_run(argv, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(proc_list_dir(dir).empty());
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandHint, testing::ValuesIn(hint_cases), case_name());

// -e0 (as written, or as the leftmost of two) plays the run as ever, drawing nothing: the frames
// are read, the snapshots taken, the status 0, with one line on standard error. An export goes
// on too; only --crop, which has no cell to record, is refused with its own line alone.
const std::string e0_line = "quadrel: -e0: cells of side 0 draw nothing; -e1 is the smallest\n";

struct scale_case {
    const char *name;
    std::vector<std::string> args;   // after -x3 -y4 --driver=headless
    std::string err;
    int status;
    std::vector<std::string> left;   // the folder's files after the run
};

const std::vector<scale_case> scale_cases = {
    {"e0", {"-e0", "--snapshots=s"}, e0_line, 0, {"color.txt", "s", "salidaF.drw"}},
    {"e0 pausing", {"-e0", "-s1", "--snapshots=s"}, e0_line, 0, {"color.txt", "s", "salidaF.drw"}},
    {"e0 leftmost", {"-e0", "-e2"}, e0_line, 0, {"color.txt", "salidaF.drw"}},
    {"e0 rightmost does not count", {"-e2", "-e0"}, "", 0, {"color.txt", "salidaF.drw"}},
    {"e0 wrapped", {"-e65536"}, e0_line, 0, {"color.txt", "salidaF.drw"}},
    {"e1", {"-e1"}, "", 0, {"color.txt", "salidaF.drw"}},
    {"e0 exported", {"-e0", "--export=a.gif"}, e0_line, 0, {"a.gif", "color.txt", "salidaF.drw"}},
    {"e0 cropped keeps the crop line alone", {"-e0", "--export=a.gif", "--crop"},
     "quadrel: --crop: no cell of the lattice lies on the screen\n", 255, {"color.txt", "salidaF.drw"}},
};

class ScaleZero : public testing::TestWithParam<scale_case> {};

void PrintTo(const scale_case &c, std::ostream *os) { *os << c.name; }

TEST_P(ScaleZero, TheRunGoesOnWithOneLine)
{
    const scale_case &c = GetParam();
    std::string dir = proc_temp_dir("viewer-scale-zero");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_write_file(dir + "/salidaF.drw", proc_read_file(examples + "/tiny.drw"));
    std::vector<std::string> argv = {QUADREL_BIN, "-x3", "-y4", "--driver=headless"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    proc_options o;
    o.cwd = dir;
    proc_result r = proc_run(argv, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(proc_list_dir(dir), c.left);
    // Every pause and the closing wait came as at -e1: as many snapshots, each a whole screen.
    if (std::find(c.args.begin(), c.args.end(), "--snapshots=s") != c.args.end()) {
        const size_t shots = proc_list_dir(dir + "/s").size();
        std::vector<std::string> seen = argv;
        std::replace(seen.begin(), seen.end(), std::string("-e0"), std::string("-e1"));
        std::replace(seen.begin(), seen.end(), std::string("--snapshots=s"), std::string("--snapshots=s1"));
        proc_result one = proc_run(seen, o);
        EXPECT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(shots, proc_list_dir(dir + "/s1").size());
        EXPECT_GE(shots, 1u);
    }
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScaleZero, testing::ValuesIn(scale_cases), case_name());

} // namespace
