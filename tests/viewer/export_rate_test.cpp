// export_rate_test.cpp: the line that warns of a GIF asked for more frames a second than
// browsers play. A GIF's frames last whole hundredths of a second and browsers stretch those
// under 2 hundredths, so above 50 frames a second one line says so; the export is written as
// asked all the same. Other formats say nothing.
#include "run_process.h"
#include "case_name.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const std::string examples = QUADREL_EXAMPLES;

struct rate_case {
    const char *name;
    std::string export_name, fps;
    bool warned;
};

const rate_case rate_cases[] = {
    {"GIF at the default rate", "run.gif", "", false},
    {"GIF at 50", "run.gif", "--fps=50", false},
    {"GIF at 51", "run.gif", "--fps=51", true},
    {"GIF at 1000", "run.gif", "--fps=1000", true},
    {"pictures at 1000", "f%02d.png", "--fps=1000", false},
};

class ExportRate : public testing::TestWithParam<rate_case> {};

void PrintTo(const rate_case &c, std::ostream *os) { *os << c.name; }

TEST_P(ExportRate, AGifTooFastIsTold)
{
    const rate_case &c = GetParam();
    const std::string dir = proc_temp_dir("viewer-export-rate");
    proc_write_file(dir + "/color.txt", "[ -10 , 1e10 ] 2\n");
    proc_write_file(dir + "/salidaF.drw", proc_read_file(examples + "/tiny.drw"));
    std::vector<std::string> argv = {QUADREL_BIN, "-x3", "-y4", "--export=" + c.export_name};
    if (!c.fps.empty()) argv.push_back(c.fps);
    proc_options o;
    o.cwd = dir;
    proc_result r = proc_run(argv, o);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string line = "quadrel: run.gif: " + c.fps +
                             ": a GIF's frames last whole hundredths of a second and browsers play those under 2 "
                             "hundredths at 10, so it will play slower than asked; use --fps=50 or less, or a video "
                             "(.mp4, .webm)\n";
    EXPECT_EQ(r.err, c.warned ? line : "");
    EXPECT_GT(proc_list_dir(dir).size(), 2u) << "the export is written";
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportRate, testing::ValuesIn(rate_cases), case_name());

} // namespace
