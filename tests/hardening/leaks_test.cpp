// leaks_test.cpp: a whole headless playback of the example (the sandpile's drawlog, its colour
// table, pauses, pictures) shows no leak and no invalid memory access: under valgrind in the
// ordinary build, under LeakSanitizer (with AddressSanitizer) in the sanitizer build. The ways
// out through a failure message are checked the same way, and so are the matrix constructors
// and mtx_drop on their own (mtx_tool cycles).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "run_process.h"

namespace {

struct leak_case {
    const char *name;
    const char *program;           // the built program
    std::vector<std::string> args; // after the program's name; run in a folder holding ex.drw
    int status;
    int pictures;    // pictures left in snaps/ (60 frames, a pause every 20: 3, the closing wait, the end)
    const char *out; // standard output exactly, when given
    bool small_machine = false; // sysinfo() made to report 1 GiB (MTX_TOOL_PRELOAD): a large frame's
                                // memory is refused by the matrix size guard
};

// Test names in listings: the case's name, not its bytes.
void PrintTo(const leak_case &c, std::ostream *os) { *os << c.name; }

const leak_case leak_cases[] = {
    {"example_playback", QUADREL_BIN,
     {"--driver=headless", "--snapshots=snaps", "-fex.drw", "-c" QUADREL_EXAMPLES "/sandpile_color.txt", "-e4", "-s20"},
     0, 5, nullptr},
    // A larger screen, drawn past its 640 x 480 corner and written as snapshots.
    {"example_on_a_larger_screen", QUADREL_BIN,
     {"--driver=headless", "--snapshots=snaps", "-fex.drw", "-c" QUADREL_EXAMPLES "/sandpile_color.txt", "-e9", "-s20",
      "--screen=1000x1000"},
     0, 5, nullptr},
    {"example_with_grid", QUADREL_BIN,
     {"--driver=headless", "-fex.drw", "-c" QUADREL_EXAMPLES "/sandpile_color.txt", "-e3", "-v", "-t50"}, 0, 0, nullptr},
    {"allocation_failure_in_the_frame_loop", QUADREL_BIN,
     {"--driver=headless", "-fex.drw", "-c" QUADREL_EXAMPLES "/sandpile_color.txt", "-x32767", "-y32767"}, 255, 0,
     "mtx_new: Error en la alocacion de la memoria\n", true},
    {"no_rows_refused", QUADREL_BIN,
     {"--driver=headless", "-fex.drw", "-c" QUADREL_EXAMPLES "/sandpile_color.txt", "-x0"}, 255, 0, ""},
    {"missing_colour_table", QUADREL_BIN, {"--driver=headless", "-fex.drw", "-cnone.txt"}, 255, 0, nullptr},
    {"help", QUADREL_BIN, {"-h"}, 255, 0, nullptr},
    // The matrix constructors and mtx_drop alone, plain and extended in turn.
    {"matrix_create_drop_cycles", MTX_TOOL, {"cycles", "200"}, 0, 0, "cycles 200: live 0, 0\n"},
};

class Leaks : public testing::TestWithParam<leak_case> {};

TEST_P(Leaks, NoneAndNoInvalidAccess)
{
    const leak_case &c = GetParam();
    bool valgrind = !HARD_ASAN;
    if (valgrind && std::string(VALGRIND_BIN).empty())
        GTEST_SKIP() << "valgrind is not installed (scripts/install-deps test installs it), so the leak check cannot run";
    std::string dir = proc_temp_dir(c.name);
    proc_result made = proc_run({SANDPILE_BIN, dir + "/ex.drw", "100", "60", "200"});
    ASSERT_EQ(made.status, 0) << made.err;
    proc_options o;
    std::vector<std::string> argv;
    if (valgrind)
        argv = {VALGRIND_BIN, "--leak-check=full", "--show-leak-kinds=definite,indirect", "--errors-for-leak-kinds=definite,indirect",
                  "--error-exitcode=99", "--track-fds=no", c.program};
    else
        argv = {c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    o.cwd = dir;
    o.input = std::string(16, ' ');
    o.timeout_seconds = 600;
    o.set_env = {std::string("ASAN_OPTIONS=detect_leaks=1:abort_on_error=0") + (c.small_machine ? ":verify_asan_link_order=0" : ""),
                 std::string("LSAN_OPTIONS=suppressions=") + LSAN_SUPP};
    if (c.small_machine) o.set_env.push_back(std::string("LD_PRELOAD=") + MTX_TOOL_PRELOAD);
    proc_result r = proc_run(argv, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ((int)proc_list_dir(dir + "/snaps").size(), c.pictures);
    if (c.out) {
        EXPECT_EQ(r.out, c.out);
    }
    if (valgrind) {
        EXPECT_NE(r.err.find("ERROR SUMMARY: 0 errors"), std::string::npos) << r.err;
        for (const char *kind : {"definitely lost: ", "indirectly lost: "}) {
            if (r.err.find(kind) != std::string::npos) {
                EXPECT_NE(r.err.find(std::string(kind) + "0 bytes"), std::string::npos) << r.err;
            }
        }
        EXPECT_EQ(r.err.find("Invalid "), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.err.find("LeakSanitizer"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    }
    printf("[ figures  ] %s under %s: %.1f s\n", c.name, valgrind ? "valgrind" : "LeakSanitizer", r.seconds);
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, Leaks, testing::ValuesIn(leak_cases), case_name());

} // namespace
