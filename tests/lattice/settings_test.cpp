// settings_test.cpp: the run-setting globals and their defaults, and Ini reading "quad.ini" from
// the current directory: its numbers, its stop at the first unreadable one, 16-bit wrap-around,
// and the message when the file is missing. Ini runs in mtx_tool, in a folder of the test's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <type_traits>

#include "case_name.h"
#include "grilla.h"
#include "run_process.h"

namespace {

static_assert(std::is_same_v<decltype(LIMX), int16_t> && std::is_same_v<decltype(LIMY), int16_t> &&
              std::is_same_v<decltype(ESCALA), int16_t> && std::is_same_v<decltype(VERGRILLA), int16_t>);

const std::string fixtures = QUADREL_FIXTURES;

TEST(Settings, DefaultsBeforeAnythingRuns)
{
    proc_result r = proc_run({MTX_TOOL, "settings"});
    EXPECT_EQ(r.out, "100 100 1 0\n");
    EXPECT_EQ(r.status, 0);
}

struct ini_case {
    const char *name;
    std::string bytes;   // content of quad.ini
    const char *fixture; // or a fixture copied to quad.ini
    std::string out;     // LIMX LIMY ESCALA VERGRILLA after Ini
};

void PrintTo(const ini_case &c, std::ostream *os) { *os << c.name; }

class IniFile : public ::testing::TestWithParam<ini_case> {
protected:
    std::string dir;
    void SetUp() override { dir = proc_temp_dir("ini"); }
    void TearDown() override { proc_remove_tree(dir); }
};

TEST_P(IniFile, SetsWhatItCanRead)
{
    const ini_case &c = GetParam();
    proc_write_file(dir + "/quad.ini", c.fixture ? proc_read_file(fixtures + "/" + c.fixture) : c.bytes);
    proc_options opt;
    opt.cwd = dir;
    proc_result r = proc_run({MTX_TOOL, "ini"}, opt);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0) << r.err;
}

const ini_case ini_cases[] = {
    {"three_numbers", "120 80 4\n", nullptr, "120 80 4 0\n"},
    {"one_per_line_crlf", "+7\r\n-5\r\n3\r\n", nullptr, "7 -5 3 0\n"},
    {"number_then_word", "", "ini_120_word.txt", "120 100 1 0\n"},
    {"empty", "", nullptr, "100 100 1 0\n"},
    {"only_white_space", " \t\r\n\n", nullptr, "100 100 1 0\n"},
    {"two_numbers", "64 32", nullptr, "64 32 1 0\n"},
    {"extra_text_ignored", "1 2 3 4 x\n", nullptr, "1 2 3 0\n"},
    {"digits_then_letters", "12abc 5 6\n", nullptr, "12 100 1 0\n"},
    {"decimal_point_stops", "1.5 2 3\n", nullptr, "1 100 1 0\n"},
    {"lone_sign_stops_everything", "- 5 6\n", nullptr, "100 100 1 0\n"},
    {"ctrl_z_ends_the_file", std::string("50\x1a 60 70\n"), nullptr, "50 100 1 0\n"},
    // outside the 16-bit range: the value modulo 65536, as a 16-bit store keeps it
    {"wrap_around", "", "ini_wrap.txt", "4464 -1 0 0\n"},
    {"wrap_edges", "32768 -32769 4294967297\n", nullptr, "-32768 32767 1 0\n"},
    {"very_long_number", "100000000000000000000000 2 3\n", nullptr, "0 2 3 0\n"},
};

INSTANTIATE_TEST_SUITE_P(Files, IniFile, ::testing::ValuesIn(ini_cases), case_name());

// No quad.ini in the current directory: the message and status 255. One in the parent folder
// does not count, nor does a folder of that name.
struct no_ini_case {
    const char *name;
    bool folder; // quad.ini is a folder, else the file is only in the parent folder
};

void PrintTo(const no_ini_case &c, std::ostream *os) { *os << c.name; }

class NoIniFile : public ::testing::TestWithParam<no_ini_case> {};

TEST_P(NoIniFile, GivesTheMessage)
{
    const no_ini_case &c = GetParam();
    std::string dir = proc_temp_dir("ini-none");
    std::string run = dir;
    if (c.folder) {
        ASSERT_EQ(mkdir((dir + "/quad.ini").c_str(), 0755), 0);
    } else {
        run = dir + "/run";
        ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
        proc_write_file(dir + "/quad.ini", "1 2 3\n");
    }
    proc_options opt;
    opt.cwd = run;
    proc_result r = proc_run({MTX_TOOL, "ini"}, opt);
    EXPECT_EQ(r.out, "Ini: Error en lectura de archivo - No se encuentra quad.ini\n");
    EXPECT_EQ(r.status, 255);
    proc_remove_tree(dir);
}

const no_ini_case no_ini_cases[] = {{"only_in_the_parent_folder", false}, {"folder_named_quad_ini", true}};

INSTANTIATE_TEST_SUITE_P(Ini, NoIniFile, ::testing::ValuesIn(no_ini_cases), case_name());

} // namespace
