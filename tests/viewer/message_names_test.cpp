// message_names_test.cpp: file names with a line end or a terminal's control bytes in our own
// warning lines. Each such line stays one line on standard error, the bytes written as \n,
// \r, \t or \xHH; the old program's messages on standard output keep the name as it is.
#include "run_process.h"
#include "case_name.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const std::string examples = QUADREL_EXAMPLES;

struct name_case {
    const char *name;
    std::string file;                 // the drawlog's name, made in the run's folder
    std::vector<std::string> args;    // before -f and -c
    std::string out, err;
    int status;
};

// One frame and a half of the 3 x 4 example: the line for a drawlog that ends inside a frame.
const std::string cut_log = "0 0.5 1 1.5\n2 2.25 3 -1\n0 1 2 3\n3 3 3\n";
const std::string cut_line = ":5:1: the drawlog ends inside frame 2: 3 of its 12 values (3 rows x 4 columns) were read; "
                             "1 frame was played\n";

const std::string unknown_format = ": unknown format (use .gif, .mkv, .mp4, .webm or a %d pattern ending in .png)\n";
// A value that makes the whole line, its line end left out, exactly `bytes` long.
std::string value_for_line(size_t bytes)
{
    return std::string(bytes - (sizeof "quadrel: --export=" - 1) - (unknown_format.size() - 1) - 4, 'v') + ".txt";
}

const name_case cases[] = {
    {"a line end in the drawlog's name", "a\nb.drw", {}, "", "quadrel: a\\nb.drw" + cut_line, 0},
    {"an escape in the drawlog's name", "\x1b[31mred.drw", {}, "", "quadrel: \\x1b[31mred.drw" + cut_line, 0},
    {"a tab, a return and a delete", "t\tr\r\x7f.drw", {}, "", "quadrel: t\\tr\\r\\x7f.drw" + cut_line, 0},
    {"UTF-8 passes as it is", "r\xc3\xa9sultat.drw", {}, "", "quadrel: r\xc3\xa9sultat.drw" + cut_line, 0},
    {"a backslash passes as it is", "a\\nb.drw", {}, "", "quadrel: a\\nb.drw" + cut_line, 0},
    {"an option's value", "run.drw", {"--export=a\nb\x1b.txt"}, "",
     "quadrel: --export=a\\nb\\x1b.txt: unknown format (use .gif, .mkv, .mp4, .webm or a %d pattern ending in .png)\n", 255},
    // A long line keeps its end, which says what is wrong, whatever its length.
    {"a value of 3000 bytes", "run.drw", {"--export=" + std::string(3000, 'a') + "\x1b.txt"}, "",
     "quadrel: --export=" + std::string(3000, 'a') + "\\x1b.txt" + unknown_format, 255},
    {"a line of 1023 bytes", "run.drw", {"--export=" + value_for_line(1023)}, "",
     "quadrel: --export=" + value_for_line(1023) + unknown_format, 255},
    {"a line of 1024 bytes", "run.drw", {"--export=" + value_for_line(1024)}, "",
     "quadrel: --export=" + value_for_line(1024) + unknown_format, 255},
};

class MessageNames : public testing::TestWithParam<name_case> {};

void PrintTo(const name_case &c, std::ostream *os) { *os << c.name; }

TEST_P(MessageNames, OneLineWithTheBytesEscaped)
{
    const name_case &c = GetParam();
    const std::string dir = proc_temp_dir("viewer-message-names");
    proc_write_file(dir + "/" + c.file, cut_log);
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    std::vector<std::string> argv = {QUADREL_BIN, "--driver=headless", "-x3", "-y4"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("-f" + c.file);
    proc_options o;
    o.cwd = dir;
    o.input = "\n\n";
    proc_result r = proc_run(argv, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, MessageNames, testing::ValuesIn(cases), case_name());

// The old program's message on standard output names the file as it was given.
TEST(MessageNames, TheOldMessagesKeepTheNameAsGiven)
{
    const std::string dir = proc_temp_dir("viewer-message-names");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_options o;
    o.cwd = dir;
    proc_result r = proc_run({QUADREL_BIN, "--driver=headless", "-x3", "-y4", "-fno\nsuch\x1b.drw"}, o);
    EXPECT_EQ(r.out, "Error en lectura de archivo - Se espera el archivo no\nsuch\x1b.drw\n");
    // The hint after it names the file as warnings do, escaped.
    EXPECT_EQ(r.err, "quadrel: no\\nsuch\\x1b.drw: no such file; give the drawlog with -fFILE, or with -f- to read it "
                     "from standard input\n");
    EXPECT_EQ(r.status, 255);
    proc_remove_tree(dir);
}

} // namespace
