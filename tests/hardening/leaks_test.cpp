// leaks_test.cpp: a whole headless playback of the example (the sandpile's drawlog, its colour
// table, pauses, pictures) shows no leak and no invalid memory access: under valgrind in the
// ordinary build, under LeakSanitizer (with AddressSanitizer) in the sanitizer build. The ways
// out through a failure message are checked the same way.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <unistd.h>

#include "hard_spawn.h"

namespace {

struct leak_case {
    const char *name;
    std::vector<std::string> args; // after the program's name; run in a folder holding ex.drw
    int status;
    int pictures; // pictures left in snaps/ (60 frames, a pause every 20: 3, the closing wait, the end)
};

// Test names in listings: the case's name, not its bytes.
void PrintTo(const leak_case &c, std::ostream *os) { *os << c.name; }

const leak_case leak_cases[] = {
    {"example_playback",
     {"--driver=headless", "--snapshots=snaps", "-fex.drw", "-c" QUADREL_EXAMPLES "/sandpile_color.txt", "-e4", "-s20"},
     0, 5},
    {"example_with_grid", {"--driver=headless", "-fex.drw", "-c" QUADREL_EXAMPLES "/sandpile_color.txt", "-e3", "-v", "-t50"}, 0, 0},
    {"allocation_failure_in_the_frame_loop", {"--driver=headless", "-fex.drw", "-c" QUADREL_EXAMPLES "/sandpile_color.txt", "-x0"}, 255, 0},
    {"missing_colour_table", {"--driver=headless", "-fex.drw", "-cnone.txt"}, 255, 0},
    {"help", {"-h"}, 255, 0},
};

class Leaks : public testing::TestWithParam<leak_case> {};

TEST_P(Leaks, NoneAndNoInvalidAccess)
{
    const leak_case &c = GetParam();
    bool valgrind = !HARD_ASAN;
    if (valgrind && std::string(VALGRIND_BIN).empty())
        GTEST_SKIP() << "valgrind is not installed (scripts/install-deps test installs it), so the leak check cannot run";
    std::string dir = hard_temp_dir(c.name);
    {
        hard_options g;
        g.argv = {SANDPILE_BIN, dir + "/ex.drw", "100", "60", "200"};
        hard_result made = hard_run(g);
        ASSERT_EQ(made.status, 0) << made.err;
    }
    hard_options o;
    if (valgrind)
        o.argv = {VALGRIND_BIN, "--leak-check=full", "--show-leak-kinds=definite,indirect", "--errors-for-leak-kinds=definite,indirect",
                  "--error-exitcode=99", "--track-fds=no", QUADREL_BIN};
    else
        o.argv = {QUADREL_BIN};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.cwd = dir;
    o.input = std::string(16, ' ');
    o.timeout_seconds = 600;
    o.set_env = {"ASAN_OPTIONS=detect_leaks=1:abort_on_error=0", std::string("LSAN_OPTIONS=suppressions=") + LSAN_SUPP};
    hard_result r = hard_run(o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ((int)hard_list(dir + "/snaps").size(), c.pictures);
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
    hard_remove(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, Leaks, testing::ValuesIn(leak_cases),
                         [](const testing::TestParamInfo<leak_case> &i) { return std::string(i.param.name); });

} // namespace
