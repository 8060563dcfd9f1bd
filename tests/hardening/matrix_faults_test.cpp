// matrix_faults_test.cpp: the matrix text files and quad.ini as hostile files (a folder, no read
// permission, a FIFO, /dev/null, binary, NUL bytes, a read error, cut inside a number), read
// through mtx_tool, and a write that ends half-way (rows shorter than the ordinary part): exact
// standard output and status, and no partial file left behind.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "hostile_file.h"
#include "run_process.h"

namespace {

struct read_case {
    const char *name;
    const char *command;  // mtx_tool's "read" of m.txt, or "ini" (Ini() reading quad.ini)
    hostile_kind kind;
    std::string content;
    std::string out;      // exact standard output, or with `contains` a part of it; for "ini" the
                          // line "LIMX LIMY ESCALA VERGRILLA" after Ini, or the message
    bool contains;
    int status;
};

// Test names in listings: the case's name, not its bytes.
void PrintTo(const read_case &c, std::ostream *os) { *os << c.name; }

const std::string alloc = "mtx_new: Error en la alocacion de la memoria\n";
const std::string open_failed = "mtx_read_from_file: Error en lectura de archivo\n";
const std::string data_failed = "mtx_read_from_file: Error en lectura de datos\n";
const std::string rows = "[1.00\t2.00\t3.00\t]\n[4.00\t5.00\t6.00\t]\n\n";

const read_case matrix_cases[] = {
    {"folder", "read", HK_FOLDER, "", open_failed, false, 255},
    {"unreadable", "read", HK_UNREADABLE, "2 3\n1 2 3\n4 5 6\n", open_failed, false, 255},
    {"fifo", "read", HK_FIFO, "2 3\n1 2 3\n4 5 6\n", rows, true, 0},
    {"dev_null", "read", HK_DEV_NULL, "", alloc, false, 255},
    {"empty", "read", HK_TEXT, "", alloc, false, 255},
    {"binary", "read", HK_TEXT, hostile_png_header, alloc, false, 255},
    {"nul_in_the_body", "read", HK_TEXT, std::string("2 3\n1 2 3\n4 \0 6\n", 17), data_failed, false, 255},
    {"cut_after_last_digit", "read", HK_TEXT, "2 3\n1 2 3\n4 5 6", rows, true, 0},
    {"cut_in_exponent", "read", HK_TEXT, "2 3\n1 2 3\n4 5 6e", data_failed, false, 255},
    {"cut_after_sign", "read", HK_TEXT, "2 3\n1 2 3\n4 5 -", data_failed, false, 255},
    {"one_enormous_number", "read", HK_TEXT, "1 1\n0." + std::string(8 << 20, '0') + "1\n", "[0.00\t]\n\n", true, 0},
};

const read_case ini_cases[] = {
    {"folder", "ini", HK_FOLDER, "", "Ini: Error en lectura de archivo - No se encuentra quad.ini\n", false, 255},
    {"dev_null", "ini", HK_DEV_NULL, "", "100 100 1 0\n", false, 0},
    {"read_error", "ini", HK_READ_ERROR, "", "100 100 1 0\n", false, 0},
    {"fifo", "ini", HK_FIFO, "120 80 2\n", "120 80 2 0\n", false, 0},
    {"binary", "ini", HK_TEXT, std::string("\x7f" "ELF\x02\x01\x01\0", 8), "100 100 1 0\n", false, 0},
    {"nul_after_first", "ini", HK_TEXT, std::string("120\0 80 2", 9), "120 100 1 0\n", false, 0},
    {"cut_after_sign", "ini", HK_TEXT, "120 80 -", "120 80 1 0\n", false, 0},
    {"one_enormous_line", "ini", HK_TEXT, std::string(4 << 20, ' ') + "120 80 2", "120 80 2 0\n", false, 0},
};

class HostileRead : public testing::TestWithParam<read_case> {};

TEST_P(HostileRead, EndsAsItMust)
{
    const read_case &c = GetParam();
    if (hostile_other_user(c.kind) && !proc_can_switch_user())
        GTEST_SKIP() << "cannot run as an unprivileged user here, so a file without read permission cannot be tried";
    std::string dir = proc_temp_dir(c.name);
    bool ini = std::string(c.command) == "ini";
    // Ini reads the fixed name quad.ini in its folder: the system's files are linked there.
    hostile_file f = hostile_make(dir + (ini ? "/quad.ini" : "/m.txt"), c.kind, c.content, ini);
    std::vector<std::string> argv = {MTX_TOOL, c.command};
    if (!ini) argv.push_back(f.path);
    proc_options o;
    o.cwd = dir;
    if (hostile_other_user(c.kind)) o.uid = 65534;
    o.timeout_seconds = 60;
    proc_result r = proc_run(argv, o);
    hostile_done(f);
    EXPECT_FALSE(r.signalled) << r.err;
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.contains) {
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    } else {
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(MatrixFiles, HostileRead, testing::ValuesIn(matrix_cases), case_name());
INSTANTIATE_TEST_SUITE_P(IniFile, HostileRead, testing::ValuesIn(ini_cases), case_name());

// Rows shorter than the ordinary part (2 columns, 65535 extension columns: 1 element a row): the
// writer stops at the range test after its header. Neither a new file nor a stray temporary one
// is left, and an existing file keeps its old content.
TEST(MatrixFilesWrite, StoppedHalfWayLeavesNothingBehind)
{
    std::string dir = proc_temp_dir("halfway");
    for (bool existing : {false, true}) {
        std::string path = dir + "/out.txt";
        if (existing) proc_write_file(path, "old content\n");
        proc_result r = proc_run({MTX_TOOL, "write", path, "2", "2", "65535", "1", "2"});
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_EQ(r.out, "mtx_get: Columna fuera de rango (1, 2)");
        std::vector<std::string> left = proc_list_dir(dir);
        if (existing) {
            ASSERT_EQ(left, std::vector<std::string>{"out.txt"});
            EXPECT_EQ(proc_read_file(path), "old content\n");
        } else {
            EXPECT_TRUE(left.empty()) << left[0];
        }
    }
    proc_remove_tree(dir);
}

} // namespace
