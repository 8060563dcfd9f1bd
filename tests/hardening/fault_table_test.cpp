// fault_table_test.cpp: the drawlog and the colour table as every kind of hostile file (a folder,
// no read permission, a FIFO, /dev/null, empty, binary, NUL bytes, one enormous line, cut inside
// a number, a read error), played by the built quadrel on the headless screen. Each case gives the exact
// standard output, the exit status, the number of frames shown (one pause after each, -s1), the
// colour of cell (1, 1) in the first picture, and what standard error must say.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "hostile_file.h"
#include "png_read.h"
#include "run_process.h"

namespace {

// A 2 x 3 drawlog of two frames and the colour table that goes with it: every value lies in an
// entry, those above 3 in one of colour 15: drawn white, as a value in no entry is, but not one.
const std::string good_log = "1 2 3\n4 5 6\n7 8 9\n10 11 12\n";
const std::string good_table = "[ 0 , 1 ) 1\n( 1 , 2 ] 2\n[ 1 , 1 ] 4\n[ 2.5 , 3 ] 12\n( 3 , 12 ] 15\n";
const uint32_t red = 0xAA0000, white = 0xFFFFFF; // colour 4 (value 1 in good_table), colour 15

struct fault_case {
    const char *name;
    hostile_kind log_kind;
    std::string log;        // the bytes (of a plain file, an unreadable one, a FIFO)
    hostile_kind table_kind;
    std::string table;
    std::string out;        // exact standard output; "@LOG" / "@TABLE" stand for the file's path
    int status;
    int frames;             // frames shown, -1 when the run ends before playing
    int64_t rgb11;          // colour of cell (1, 1) in the first picture, -1 not checked
    std::string err;        // standard error must contain this ("" : must be empty)
    std::string tail = "";  // the end of standard error exactly ("@TABLE" the table's path): the
                            // table's lines that come after err's, and the one at the end of the
                            // run on cells that matched no entry, which only this may hold
};

// Test names in listings: the case's name, not its bytes.
void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

const std::string open_msg = "Error en lectura de archivo - Se espera el archivo ";
const std::string binary_bytes = std::string("\xde\xad\xbe\xef\x00\x01\x02\x7f\xff", 9) + "1 2 3";

const fault_case fault_cases[] = {
    // The drawlog.
    {"log_folder", HK_FOLDER, "", HK_TEXT, good_table, open_msg + "@LOG\n", 255, -1, -1, ""},
    {"log_unreadable", HK_UNREADABLE, good_log, HK_TEXT, good_table, open_msg + "@LOG\n", 255, -1, -1, ""},
    {"log_fifo", HK_FIFO, good_log, HK_TEXT, good_table, "", 0, 2, red, ""},
    {"log_dev_null", HK_DEV_NULL, "", HK_TEXT, good_table, "", 2, 0, -1, ""},
    {"log_empty", HK_TEXT, "", HK_TEXT, good_table, "", 2, 0, -1, ""},
    {"log_blank", HK_TEXT, " \n\t\r\n\f\v ", HK_TEXT, good_table, "", 2, 0, -1, ""},
    {"log_binary", HK_TEXT, binary_bytes, HK_TEXT, good_table, "", 2, 0, -1, "reading stopped: byte 0xDE cannot begin a number"},
    {"log_png_header", HK_TEXT, hostile_png_header, HK_TEXT, good_table, "", 2, 0, -1, "reading stopped: byte 0x89"},
    {"log_nul_in_second_frame", HK_TEXT, std::string("1 2 3\n4 5 6\n7 8\0 9\n10 11 12\n", 27), HK_TEXT, good_table, "",
     2, 1, red, ":3:4: reading stopped: byte 0x00 cannot begin a number"},
    {"log_one_enormous_line", HK_TEXT, hostile_repeat("1 2 3 4 5 6 ", 200000), HK_TEXT, good_table, "", 0, -2, red, ""},
    {"log_one_enormous_number", HK_TEXT, "1" + std::string(20 << 20, '0') + " 2 3 4 5 6\n", HK_TEXT, good_table, "", 0, 1,
     white, "",
     "quadrel: @TABLE: 16 % of the cells of 1 frame matched no entry and were drawn white (first: frame 1 row 1 col 1 = +INF); "
     "see --make-colours=auto\n"},
    {"log_cut_after_last_digit", HK_TEXT, "1 2 3\n4 5 6\n7 8 9\n10 11 1", HK_TEXT, good_table, "", 0, 2, red, ""},
    {"log_cut_after_point", HK_TEXT, "1 2 3\n4 5 6\n7 8 9\n10 11 1.", HK_TEXT, good_table, "", 0, 2, red, ""},
    {"log_cut_in_exponent", HK_TEXT, "1 2 3\n4 5 6\n7 8 9\n10 11 1e", HK_TEXT, good_table, "", 0, 1, red,
     ":4:9: the drawlog ends inside frame 2: 5 of its 6 values (2 rows x 3 columns) were read; 1 frame was played\n"},
    {"log_cut_after_sign", HK_TEXT, "1 2 3\n4 5 6\n7 8 9\n10 11 -", HK_TEXT, good_table, "", 0, 1, red,
     ":4:8: the drawlog ends inside frame 2: 5 of its 6 values (2 rows x 3 columns) were read; 1 frame was played\n"},
    {"log_cut_in_inf", HK_TEXT, "1 2 3\n4 5 6\n7 8 9\n10 11 -IN", HK_TEXT, good_table, "", 0, 1, red,
     ":4:10: the drawlog ends inside frame 2: 5 of its 6 values (2 rows x 3 columns) were read; 1 frame was played\n"},
    {"log_read_error", HK_READ_ERROR, "", HK_TEXT, good_table, "", 2, 0, -1, "reading stopped: read error: Input/output error"},
    {"log_ctrl_z_in_number", HK_TEXT, "1 2 3\n4 5 6\n7 8 9\n10 11 1\x1a" "2\n", HK_TEXT, good_table, "", 0, 2, red, ""},
    // The colour table.
    {"table_folder", HK_TEXT, good_log, HK_FOLDER, "", open_msg + "@TABLE\n", 255, -1, -1, ""},
    {"table_unreadable", HK_TEXT, good_log, HK_UNREADABLE, good_table, open_msg + "@TABLE\n", 255, -1, -1, ""},
    {"table_fifo", HK_TEXT, good_log, HK_FIFO, good_table, "", 0, 2, red, ""},
    {"table_read_error", HK_TEXT, good_log, HK_READ_ERROR, "", "", 0, 2, white,
     "entry 1: expected the opening bracket, but the file could not be read: Input/output error",
     "quadrel: @TABLE: every cell of 2 frames matched no entry and was drawn white (first: frame 1 row 1 col 1 = 1); "
     "see --make-colours=auto\n"},
    {"table_dev_null", HK_TEXT, good_log, HK_DEV_NULL, "", "", 0, 2, white, "",
     "quadrel: @TABLE: every cell of 2 frames matched no entry and was drawn white (first: frame 1 row 1 col 1 = 1); "
     "see --make-colours=auto\n"},
    {"table_empty", HK_TEXT, good_log, HK_TEXT, "", "", 0, 2, white, "",
     "quadrel: @TABLE: every cell of 2 frames matched no entry and was drawn white (first: frame 1 row 1 col 1 = 1); "
     "see --make-colours=auto\n"},
    {"table_binary", HK_TEXT, good_log, HK_TEXT, binary_bytes, "", 0, 2, white, "entry 1: expected a number for the lower bound",
     "quadrel: @TABLE: every cell of 2 frames matched no entry and was drawn white (first: frame 1 row 1 col 1 = 1); "
     "see --make-colours=auto\n"},
    {"table_png_header", HK_TEXT, good_log, HK_TEXT, hostile_png_header, "", 0, 2, white, "entry 1: expected a number for the lower bound",
     "quadrel: @TABLE: every cell of 2 frames matched no entry and was drawn white (first: frame 1 row 1 col 1 = 1); "
     "see --make-colours=auto\n"},
    {"table_nul_bytes", HK_TEXT, good_log, HK_TEXT, std::string("[ 1 , 1 ] 4\n[\0, 1) 2\n", 22), "", 0, 2, red,
     "entry 2: expected a number for the lower bound, found byte 0x00",
     "quadrel: @TABLE: 91 % of the cells of 2 frames matched no entry and were drawn white (first: frame 1 row 1 col 2 = 2); "
     "see --make-colours=auto\n"},
    {"table_one_enormous_line", HK_TEXT, good_log, HK_TEXT, hostile_repeat("[ 5 , 6 ] 3 ", 100000) + "[ 1 , 1 ] 4", "", 0, 2, white, "",
     "quadrel: @TABLE:1:361: entries from 31 on (more than 10000) are ignored: the table holds at most 30 entries\n"
     "quadrel: @TABLE: 83 % of the cells of 2 frames matched no entry and were drawn white (first: frame 1 row 1 col 1 = 1); "
     "see --make-colours=auto\n"},
    {"table_enormous_number", HK_TEXT, good_log, HK_TEXT, "[ 0" + std::string(10 << 20, '0') + ".5 , 1" + std::string(10 << 20, '0') + " ] 4\n",
     "", 0, 2, red, ""},
    {"table_cut_in_number", HK_TEXT, good_log, HK_TEXT, "[ 1 , 1 ] 4\n[ 0 , 1.5e", "", 0, 2, red,
     "entry 2: expected a number for the upper bound, found an incomplete number",
     "quadrel: @TABLE: 91 % of the cells of 2 frames matched no entry and were drawn white (first: frame 1 row 1 col 2 = 2); "
     "see --make-colours=auto\n"},
    {"table_cut_in_colour", HK_TEXT, good_log, HK_TEXT, "[ 0 , 5 ] 9\n[ 1 , 1 ] -", "", 0, 2, white,
     "entry 2: expected a whole number for the colour, found an incomplete number",
     "quadrel: @TABLE: 58 % of the cells of 2 frames matched no entry and were drawn white (first: frame 1 row 2 col 3 = 6); "
     "see --make-colours=auto\n"},
};

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
}

class FaultTable : public testing::TestWithParam<fault_case> {};

TEST_P(FaultTable, EndsAsItMust)
{
    const fault_case &c = GetParam();
    bool other_user = hostile_other_user(c.log_kind) || hostile_other_user(c.table_kind);
    if (other_user && !proc_can_switch_user())
        GTEST_SKIP() << "cannot run as an unprivileged user here, so a file without read permission cannot be tried";
    std::string dir = proc_temp_dir(c.name);
    hostile_file table_file = hostile_make(dir + "/color.txt", c.table_kind, c.table);
    hostile_file log_file = hostile_make(dir + "/log.drw", c.log_kind, c.log);
    const std::string &table = table_file.path, &log = log_file.path;

    proc_options o;
    int frames_wanted = c.frames;
    std::string size_y = "-y3";
    if (frames_wanted == -2) frames_wanted = -1; // too many frames to pause at each: count none
    std::vector<std::string> argv = {QUADREL_BIN, "--driver=headless", "--snapshots=" + dir + "/snaps", "-f" + log, "-c" + table, "-x2", size_y};
    if (c.frames != -2) argv.push_back("-s1");
    o.input = std::string(64, ' ');
    o.cwd = dir;
    o.timeout_seconds = 120;
    if (other_user) o.uid = 65534;
    proc_result r = proc_run(argv, o);
    hostile_done(log_file);
    hostile_done(table_file);

    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.signalled) << r.err;
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, replace_all(replace_all(c.out, "@LOG", log), "@TABLE", table));
    // The tail is compared exactly and taken off; what is before it as the case's err says.
    std::string err = r.err;
    const std::string tail = replace_all(c.tail, "@TABLE", table);
    if (!tail.empty()) {
        const bool ends = err.size() >= tail.size() && err.compare(err.size() - tail.size(), tail.size(), tail) == 0;
        EXPECT_TRUE(ends) << "standard error does not end with\n" << tail << "standard error:\n" << r.err;
        if (ends) err.erase(err.size() - tail.size());
    }
    EXPECT_EQ(err.find(" matched no entry and "), std::string::npos) << err;
    if (c.err.empty()) {
        EXPECT_EQ(err, "");
    } else {
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
    // Every warning is one line naming the file it is about.
    for (size_t p = 0; p < r.err.size();) {
        size_t e = r.err.find('\n', p);
        std::string line = r.err.substr(p, e == std::string::npos ? std::string::npos : e - p);
        EXPECT_TRUE(line.rfind("quadrel: " + log, 0) == 0 || line.rfind("quadrel: " + table, 0) == 0) << line;
        if (e == std::string::npos) break;
        p = e + 1;
    }

    std::vector<std::string> snaps = proc_list_dir(dir + "/snaps");
    if (c.frames == -1) {
        EXPECT_TRUE(snaps.empty());
    } else if (frames_wanted >= 0) {
        // A pause after every frame, the closing message's key wait, and the picture at the end.
        EXPECT_EQ((int)snaps.size(), frames_wanted + 2);
    }
    if (c.rgb11 >= 0 && !snaps.empty()) {
        png_picture p = png_read_rgb(dir + "/snaps/" + snaps[0]);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.rgb[1 * p.width + 1], (uint32_t)c.rgb11);
    }
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultTable, testing::ValuesIn(fault_cases), case_name());

} // namespace
