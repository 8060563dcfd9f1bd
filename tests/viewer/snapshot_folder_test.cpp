// snapshot_folder_test.cpp: a snapshot folder that still holds numbered pictures of an earlier
// run beyond those this run writes. One line on standard error at the end names them; nothing
// is deleted; names that this run would never write (0000.png, 007.png, a.png) are not counted.
#include "run_process.h"
#include "case_name.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct older_case {
    const char *name;
    std::vector<std::string> before;   // pictures in the folder before the run
    std::string err;                    // the run's standard error
};

// Two frames of 2 x 2 cells, a pause after each (-s1): four pictures, 0001.png to 0004.png (the
// banner's wait, the two pauses and the closing wait).
const std::string log_2x2 = "1 2\n3 4\n5 6\n7 8\n";
const std::string tail = "; they were left as they were\n";

const older_case older_cases[] = {
    {"an empty folder", {}, ""},
    {"only pictures this run replaces", {"0001.png", "0004.png"}, ""},
    {"names this run never writes", {"0000.png", "007.png", "a.png", "0005.png.part1-1", "0005.gif"}, ""},
    {"one older picture", {"0005.png"},
     "quadrel: snaps: 1 picture of an earlier run is numbered past the 4 this run wrote (0005.png); it was left as it was\n"},
    {"several, with a gap and five digits", {"0002.png", "0006.png", "0009.png", "12345.png"},
     "quadrel: snaps: 3 pictures of an earlier run are numbered past the 4 this run wrote (0006.png to 12345.png)" + tail},
};

class SnapshotFolder : public testing::TestWithParam<older_case> {};

void PrintTo(const older_case &c, std::ostream *os) { *os << c.name; }

TEST_P(SnapshotFolder, OlderPicturesNamedAndKept)
{
    const older_case &c = GetParam();
    const std::string dir = proc_temp_dir("viewer-snapshot-folder");
    proc_write_file(dir + "/color.txt", "[ 0 , 9 ] 2\n");
    proc_write_file(dir + "/log.drw", log_2x2);
    proc_run({"/bin/mkdir", dir + "/snaps"});
    for (const std::string &n : c.before) proc_write_file(dir + "/snaps/" + n, "older " + n);
    proc_options o;
    o.cwd = dir;
    o.input = "    ";
    proc_result r = proc_run({QUADREL_BIN, "--driver=headless", "--snapshots=snaps", "-flog.drw", "-ccolor.txt", "-x2",
                              "-y2", "-s1"},
                             o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    const std::vector<std::string> written = {"0001.png", "0002.png", "0003.png", "0004.png"};
    for (const std::string &n : written)
        EXPECT_EQ(proc_read_file(dir + "/snaps/" + n).substr(1, 3), "PNG") << n << " is this run's picture";
    for (const std::string &n : c.before) {
        if (std::find(written.begin(), written.end(), n) != written.end()) continue;
        EXPECT_EQ(proc_read_file(dir + "/snaps/" + n), "older " + n) << n << " is kept as it was";
    }
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, SnapshotFolder, testing::ValuesIn(older_cases), case_name());

} // namespace
