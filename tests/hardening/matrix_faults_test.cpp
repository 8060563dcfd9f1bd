// matrix_faults_test.cpp: the matrix text files and quad.ini as hostile files (a folder, no read
// permission, a FIFO, /dev/null, binary, NUL bytes, a read error, cut inside a number), read
// through mtx_tool, and a write that ends half-way (rows shorter than the ordinary part): exact
// standard output and status, and no partial file left behind.
#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hard_spawn.h"

namespace {

enum mf_kind { MF_TEXT, MF_FOLDER, MF_UNREADABLE, MF_FIFO, MF_DEV_NULL };

struct mf_case {
    const char *name;
    mf_kind kind;
    std::string content;
    std::string out;      // exact standard output, or with `contains` a part of it
    bool contains;
    int status;
};

// Test names in listings: the case's name, not its bytes.
void PrintTo(const mf_case &c, std::ostream *os) { *os << c.name; }

const std::string alloc = "mtx_new: Error en la alocacion de la memoria\n";
const std::string rows = "[1.00\t2.00\t3.00\t]\n[4.00\t5.00\t6.00\t]\n\n";

const mf_case mf_cases[] = {
    {"folder", MF_FOLDER, "", "mtx_read_from_file: Error en lectura de archivo\n", false, 255},
    {"unreadable", MF_UNREADABLE, "2 3\n1 2 3\n4 5 6\n", "mtx_read_from_file: Error en lectura de archivo\n", false, 255},
    {"fifo", MF_FIFO, "2 3\n1 2 3\n4 5 6\n", rows, true, 0},
    {"dev_null", MF_DEV_NULL, "", alloc, false, 255},
    {"empty", MF_TEXT, "", alloc, false, 255},
    {"binary", MF_TEXT, std::string("\x89PNG\r\n\x1a\n\0\0", 10), alloc, false, 255},
    {"nul_in_the_body", MF_TEXT, std::string("2 3\n1 2 3\n4 \0 6\n", 17), "mtx_read_from_file: Error en lectura de datos\n", false, 255},
    {"cut_after_last_digit", MF_TEXT, "2 3\n1 2 3\n4 5 6", rows, true, 0},
    {"cut_in_exponent", MF_TEXT, "2 3\n1 2 3\n4 5 6e", "mtx_read_from_file: Error en lectura de datos\n", false, 255},
    {"cut_after_sign", MF_TEXT, "2 3\n1 2 3\n4 5 -", "mtx_read_from_file: Error en lectura de datos\n", false, 255},
    {"one_enormous_number", MF_TEXT, "1 1\n0." + std::string(8 << 20, '0') + "1\n", "[0.00\t]\n\n", true, 0},
};

class MatrixFiles : public testing::TestWithParam<mf_case> {};

TEST_P(MatrixFiles, ReadEndsAsItMust)
{
    const mf_case &c = GetParam();
    if (c.kind == MF_UNREADABLE && !hard_can_switch_user())
        GTEST_SKIP() << "cannot run as an unprivileged user here, so a file without read permission cannot be tried";
    std::string dir = hard_temp_dir(c.name);
    std::string path = dir + "/m.txt";
    pid_t writer = 0;
    switch (c.kind) {
    case MF_TEXT: hard_write(path, c.content); break;
    case MF_FOLDER: mkdir(path.c_str(), 0777); break;
    case MF_UNREADABLE:
        hard_write(path, c.content);
        chmod(path.c_str(), 0200);
        break;
    case MF_DEV_NULL: path = "/dev/null"; break;
    case MF_FIFO:
        mkfifo(path.c_str(), 0666);
        writer = fork();
        if (writer == 0) {
            FILE *f = fopen(path.c_str(), "w");
            if (f) {
                fputs(c.content.c_str(), f);
                fclose(f);
            }
            _exit(0);
        }
        break;
    }
    hard_options o;
    o.argv = {MTX_TOOL, "read", path};
    if (c.kind == MF_UNREADABLE) o.uid = 65534;
    o.timeout_seconds = 60;
    hard_result r = hard_run(o);
    if (writer) {
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
    }
    EXPECT_FALSE(r.signalled) << r.err;
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.contains) {
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    } else {
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    hard_remove(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, MatrixFiles, testing::ValuesIn(mf_cases),
                         [](const testing::TestParamInfo<mf_case> &i) { return std::string(i.param.name); });

// Rows shorter than the ordinary part (2 columns, 65535 extension columns: 1 element a row): the
// writer stops at the range test after its header. Neither a new file nor a stray temporary one
// is left, and an existing file keeps its old content.
TEST(MatrixFilesWrite, StoppedHalfWayLeavesNothingBehind)
{
    std::string dir = hard_temp_dir("halfway");
    for (bool existing : {false, true}) {
        std::string path = dir + "/out.txt";
        if (existing) hard_write(path, "old content\n");
        hard_options o;
        o.argv = {MTX_TOOL, "write", path, "2", "2", "65535", "1", "2"};
        hard_result r = hard_run(o);
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_EQ(r.out, "mtx_get: Columna fuera de rango (1, 2)");
        std::vector<std::string> left = hard_list(dir);
        if (existing) {
            ASSERT_EQ(left, std::vector<std::string>{"out.txt"});
            EXPECT_EQ(hard_read(path), "old content\n");
        } else {
            EXPECT_TRUE(left.empty()) << left[0];
        }
    }
    hard_remove(dir);
}

} // namespace

namespace {

struct ini_case {
    const char *name;
    mf_kind kind;
    std::string content;
    std::string out; // mtx_tool's line "LIMX LIMY ESCALA VERGRILLA" after Ini, or the message
    int status;
};

void PrintTo(const ini_case &c, std::ostream *os) { *os << c.name; }

const ini_case ini_cases[] = {
    {"folder", MF_FOLDER, "", "Ini: Error en lectura de archivo - No se encuentra quad.ini\n", 255},
    {"dev_null", MF_DEV_NULL, "", "100 100 1 0\n", 0},
    {"read_error", MF_TEXT, "", "100 100 1 0\n", 0}, // quad.ini is a link to /proc/self/mem
    {"fifo", MF_FIFO, "120 80 2\n", "120 80 2 0\n", 0},
    {"binary", MF_TEXT, std::string("\x7f" "ELF\x02\x01\x01\0", 8), "100 100 1 0\n", 0},
    {"nul_after_first", MF_TEXT, std::string("120\0 80 2", 9), "120 100 1 0\n", 0},
    {"cut_after_sign", MF_TEXT, "120 80 -", "120 80 1 0\n", 0},
    {"one_enormous_line", MF_TEXT, std::string(4 << 20, ' ') + "120 80 2", "120 80 2 0\n", 0},
};

class IniFile : public testing::TestWithParam<ini_case> {};

TEST_P(IniFile, ReadEndsAsItMust)
{
    const ini_case &c = GetParam();
    std::string dir = hard_temp_dir(c.name);
    std::string path = dir + "/quad.ini";
    pid_t writer = 0;
    if (std::string(c.name) == "read_error") {
        ASSERT_EQ(symlink("/proc/self/mem", path.c_str()), 0);
    } else if (c.kind == MF_TEXT) {
        hard_write(path, c.content);
    } else if (c.kind == MF_FOLDER) {
        mkdir(path.c_str(), 0777);
    } else if (c.kind == MF_DEV_NULL) {
        ASSERT_EQ(symlink("/dev/null", path.c_str()), 0);
    } else if (c.kind == MF_FIFO) {
        mkfifo(path.c_str(), 0666);
        writer = fork();
        if (writer == 0) {
            FILE *f = fopen(path.c_str(), "w");
            if (f) {
                fputs(c.content.c_str(), f);
                fclose(f);
            }
            _exit(0);
        }
    }
    hard_options o;
    o.argv = {MTX_TOOL, "ini"};
    o.cwd = dir;
    o.timeout_seconds = 60;
    hard_result r = hard_run(o);
    if (writer) {
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
    }
    EXPECT_FALSE(r.signalled) << r.err;
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    hard_remove(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, IniFile, testing::ValuesIn(ini_cases),
                         [](const testing::TestParamInfo<ini_case> &i) { return std::string(i.param.name); });

} // namespace
