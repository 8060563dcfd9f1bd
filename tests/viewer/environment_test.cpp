// environment_test.cpp: the program's environment variables (base/env.h). A bad value of
// QUADREL_THREADS, QUADREL_PLAYER_MEMORY, QUADREL_RESTART_SPACING or QUADREL_PLAIN gives one
// warning line and the run is otherwise the run without it; a good value gives none;
// QUADREL_PLAIN=1 draws the same pictures by the plain scanner, row conversions and loops.
#include "case_name.h"
#include "compress.h"
#include "env.h"
#include "fail.h"
#include "renderer.h"
#include "row_bytes.h"
#include "run_process.h"
#include "text_stream.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// run_with unsets these in the child process and TearDown unsets them in this one. A variable left
// out of the list would let the caller's environment change a run that is meant to have no
// settings.
const char *const all_vars[] = {"QUADREL_THREADS", "QUADREL_PLAYER_MEMORY", "QUADREL_RESTART_SPACING",
                                "QUADREL_PLAIN"};

// frames of rows x columns: reals (a fraction in each) or cell states 0..3.
std::string make_log(int frames, int rows, int columns, bool cells)
{
    std::string s;
    for (int f = 0; f < frames; ++f)
        for (int i = 0; i < rows; ++i) {
            for (int j = 0; j < columns; ++j) {
                // v runs from 0 to 22, so the reals have whole parts from -11 to 11 and stay
                // between -12 and 12. Frame 1, row 2, column 3 gives 5 + 14 + 9 = 28 and v = 5:
                // cell state 1, or the real -6.5.
                const int v = (i * 7 + j * 3 + f * 5) % 23;
                s += cells ? std::to_string(v % 4) : std::to_string(v - 11) + "." + std::to_string((i + j) % 10);
                // Nothing marks the end of a frame; the rows simply go on, so the run must be
                // given the same rows and columns as the log was made with.
                s += j + 1 < columns ? " " : "\n";
            }
        }
    return s;
}

// What one run left behind: its status and both output streams in r, and in snaps the bytes of
// each PNG in picture order, kept because the folder itself is gone by then.
struct run_output {
    proc_result r;
    std::vector<std::string> snaps;
};

// A run in a folder of its own with every variable of ours unset but `set` ("NAME=value").
run_output run_with(const std::vector<std::string> &set, const std::string &log, const std::string &colours,
                    int rows, int columns, bool player)
{
    const std::string dir = proc_temp_dir("viewer-env");
    proc_write_file(dir + "/color.txt", colours);
    // The log is written gzipped, so these runs also go through decompression. The name has to
    // match the -f argument below.
    proc_write_file(dir + "/d.drw.gz", tc_compress(TC_GZIP, log));
    std::vector<std::string> argv = {QUADREL_BIN, "-fd.drw.gz", "-x" + std::to_string(rows),
                                     "-y" + std::to_string(columns), "--driver=headless", "--snapshots=snap"};
    argv.push_back(player ? "--player" : "-s1"); // -s1: a picture of every frame
    proc_options o;
    o.cwd = dir;
    o.new_session = true;
    // A variable in `set` is also in this list, so the tests count on set_env winning over
    // unset_env in proc_run.
    for (const char *v : all_vars) o.unset_env.push_back(v);
    o.set_env = set;
    if (!player) o.input = std::string(64, ' '); // a key for every pause
    run_output out;
    out.r = proc_run(argv, o);
    // Pictures are numbered from 1 with at least four digits. They must all be read before the
    // folder is removed below.
    const int n = proc_count_snapshots(dir + "/snap");
    for (int k = 1; k <= n; ++k) {
        char name[32];
        snprintf(name, sizeof name, "/snap/%04d.png", k);
        out.snaps.push_back(proc_read_file(dir + name));
    }
    proc_remove_tree(dir);
    return out;
}

// A single interval wide enough for every real make_log writes, so no value falls outside the
// colour table.
const char *const one_colour = "[ -1000 , 1000 ] 2\n";

struct env_case {
    const char *name;
    std::string setting; // NAME=value
    std::string err;     // the warning line, "" for a good value
    bool player = true;  // played in the player (the memory and spacing are read there alone)
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name on a failure
// instead of the struct's raw bytes. It has to stay in the namespace of env_case.
void PrintTo(const env_case &c, std::ostream *os) { *os << c.name; }

// These four endings must be defined above `cases`: strings in one source file are initialised
// from top to bottom, and the table joins them while it is being built.
const std::string threads_line = ": not a whole number of threads from 1 to 2147483647; using the default\n";
const std::string bytes0_line = ": not a whole number of bytes from 0 to 18446744073709551615; using the default\n";
// The spacing starts at 1 where the memory starts at 0, which is why "memory zero" expects no
// warning and "spacing zero" expects one.
const std::string bytes1_line = ": not a whole number of bytes from 1 to 18446744073709551615; using the default\n";
const std::string plain_line = ": not a whole number from 0 to 1; using the default\n";

// An empty value counts as unset and gives no warning. In "threads escape" the escape byte goes in
// raw and must come out as the four characters \x1b, so the warning cannot drive the terminal. The
// huge values are past the top of their range and must be refused, not wrapped.
const env_case cases[] = {
    {"threads letters", "QUADREL_THREADS=abc", "quadrel: QUADREL_THREADS=abc" + threads_line, false},
    {"threads negative", "QUADREL_THREADS=-2", "quadrel: QUADREL_THREADS=-2" + threads_line, false},
    {"threads zero", "QUADREL_THREADS=0", "quadrel: QUADREL_THREADS=0" + threads_line, false},
    {"threads huge", "QUADREL_THREADS=99999999999", "quadrel: QUADREL_THREADS=99999999999" + threads_line, false},
    {"threads trailing", "QUADREL_THREADS=4x", "quadrel: QUADREL_THREADS=4x" + threads_line, false},
    {"threads escape", "QUADREL_THREADS=\x1b[2J", "quadrel: QUADREL_THREADS=\\x1b[2J" + threads_line, false},
    {"threads one", "QUADREL_THREADS=1", "", false},
    {"threads many", "QUADREL_THREADS=1000", "", false},
    {"threads empty", "QUADREL_THREADS=", "", false},
    {"memory letters", "QUADREL_PLAYER_MEMORY=lots", "quadrel: QUADREL_PLAYER_MEMORY=lots" + bytes0_line},
    {"memory negative", "QUADREL_PLAYER_MEMORY=-1", "quadrel: QUADREL_PLAYER_MEMORY=-1" + bytes0_line},
    {"memory huge", "QUADREL_PLAYER_MEMORY=99999999999999999999",
     "quadrel: QUADREL_PLAYER_MEMORY=99999999999999999999" + bytes0_line},
    {"memory unit", "QUADREL_PLAYER_MEMORY=1G", "quadrel: QUADREL_PLAYER_MEMORY=1G" + bytes0_line},
    {"memory zero", "QUADREL_PLAYER_MEMORY=0", ""},
    {"memory some", "QUADREL_PLAYER_MEMORY=100000", ""},
    {"memory empty", "QUADREL_PLAYER_MEMORY=", ""},
    {"spacing letters", "QUADREL_RESTART_SPACING=far", "quadrel: QUADREL_RESTART_SPACING=far" + bytes1_line},
    {"spacing zero", "QUADREL_RESTART_SPACING=0", "quadrel: QUADREL_RESTART_SPACING=0" + bytes1_line},
    {"spacing negative", "QUADREL_RESTART_SPACING=-5", "quadrel: QUADREL_RESTART_SPACING=-5" + bytes1_line},
    {"spacing huge", "QUADREL_RESTART_SPACING=99999999999999999999",
     "quadrel: QUADREL_RESTART_SPACING=99999999999999999999" + bytes1_line},
    {"spacing some", "QUADREL_RESTART_SPACING=65536", ""},
    {"spacing empty", "QUADREL_RESTART_SPACING=", ""},
    {"plain two", "QUADREL_PLAIN=2", "quadrel: QUADREL_PLAIN=2" + plain_line},
    {"plain word", "QUADREL_PLAIN=yes", "quadrel: QUADREL_PLAIN=yes" + plain_line},
    {"plain on", "QUADREL_PLAIN=1", ""},
    {"plain off", "QUADREL_PLAIN=0", ""},
    {"plain empty", "QUADREL_PLAIN=", ""},
};

class EnvironmentValue : public testing::TestWithParam<env_case> {};

// Compared with the same run without the variable.
TEST_P(EnvironmentValue, OneWarningForABadValueAndTheRunUnchanged)
{
    const env_case &c = GetParam();
    const std::string log = make_log(3, 5, 6, false);
    // The baseline run. The assertions on it stop the test early, because a baseline that timed
    // out, warned or drew nothing would make the comparisons below mean little.
    const run_output plain = run_with({}, log, one_colour, 5, 6, c.player);
    ASSERT_FALSE(plain.r.timed_out);
    ASSERT_EQ(plain.r.err, "");
    ASSERT_FALSE(plain.snaps.empty());
    const run_output with = run_with({c.setting}, log, one_colour, 5, 6, c.player);
    EXPECT_FALSE(with.r.timed_out);
    // The baseline's standard error is empty, so this is the whole stream: exactly one warning
    // line for a bad value, nothing for a good one.
    EXPECT_EQ(with.r.err, c.err);
    EXPECT_EQ(with.r.out, plain.r.out);
    EXPECT_EQ(with.r.status, plain.r.status);
    // Compared inside EXPECT_TRUE so that a failure prints the two counts and not the bytes of the
    // PNG files.
    EXPECT_TRUE(with.snaps == plain.snaps) << with.snaps.size() << " snapshots against " << plain.snaps.size();
}

INSTANTIATE_TEST_SUITE_P(Values, EnvironmentValue, testing::ValuesIn(cases), case_name());

// Every bad variable at once: one line each, in a run of the whole log without the player.
TEST(EnvironmentValue, EveryBadVariableWarnsOnceInARun)
{
    const std::string log = make_log(4, 5, 6, false);
    const run_output ok = run_with({}, log, one_colour, 5, 6, false);
    // The memory and the spacing are read in the player alone, so a run without it can warn about
    // these two variables only.
    const run_output bad = run_with({"QUADREL_THREADS=abc", "QUADREL_PLAIN=7"}, log, one_colour, 5, 6, false);
    EXPECT_EQ(bad.r.status, ok.r.status);
    EXPECT_EQ(bad.r.out, ok.r.out);
    const std::string lines[] = {"quadrel: QUADREL_THREADS=abc" + threads_line, "quadrel: QUADREL_PLAIN=7" + plain_line};
    for (const std::string &l : lines) {
        // The lines are searched for one by one because their order is not fixed. The assertion
        // must come before the second search, as npos + 1 would wrap to 0 and find the start
        // again.
        const size_t at = bad.r.err.find(l);
        ASSERT_NE(at, std::string::npos) << bad.r.err;
        EXPECT_EQ(bad.r.err.find(l, at + 1), std::string::npos) << bad.r.err;
    }
    // With each line found exactly once, equal sizes mean that nothing else was added to standard
    // error.
    EXPECT_EQ(bad.r.err.size(), lines[0].size() + lines[1].size() + ok.r.err.size());
    EXPECT_TRUE(bad.snaps == ok.snaps);
}

struct plain_case {
    const char *name;
    bool cells;
    bool player;
    int rows, columns;
    std::string colours;
};

void PrintTo(const plain_case &c, std::ostream *os) { *os << c.name; }

// In both tables of reals the intervals meet end to end from -12 to 12, and the cell table has one
// interval for each state 0 to 3, so every value of make_log has a colour.
const plain_case plain_cases[] = {
    {"reals", false, false, 37, 83, "[ -12 , -4 ) 1\n[ -4 , 3 ) 4\n[ 3 , 12 ] 9\n"},
    {"cell states", true, false, 41, 130, "[ 0 , 0 ] 1\n[ 1 , 1 ] 4\n[ 2 , 2 ] 9\n[ 3 , 3 ] 14\n"},
    {"a wide lattice of reals", false, false, 9, 257, "[ -12 , 0 ) 3\n[ 0 , 12 ] 11\n"},
};

class PlainPaths : public testing::TestWithParam<plain_case> {};

TEST_P(PlainPaths, DrawTheSamePictures)
{
    const plain_case &c = GetParam();
    const std::string log = make_log(5, c.rows, c.columns, c.cells);
    const run_output fast = run_with({}, log, c.colours, c.rows, c.columns, c.player);
    const run_output plain = run_with({"QUADREL_PLAIN=1"}, log, c.colours, c.rows, c.columns, c.player);
    EXPECT_EQ(fast.r.status, 0);
    EXPECT_EQ(fast.r.err, "");
    EXPECT_EQ(plain.r.status, fast.r.status);
    EXPECT_EQ(plain.r.out, fast.r.out);
    EXPECT_EQ(plain.r.err, fast.r.err);
    // With -s1 each of the five frames gives a picture. The equal sizes asserted next keep the
    // index in the loop within both vectors.
    ASSERT_GE(fast.snaps.size(), 5u);
    ASSERT_EQ(plain.snaps.size(), fast.snaps.size());
    for (size_t k = 0; k < fast.snaps.size(); ++k) EXPECT_TRUE(plain.snaps[k] == fast.snaps[k]) << "snapshot " << k + 1;
}

INSTANTIATE_TEST_SUITE_P(Logs, PlainPaths, testing::ValuesIn(plain_cases), case_name());

// In this process: the variables set, forgotten and read again.
class EnvInProcess : public testing::Test {
protected:
    // The order matters: the variables are unset and forgotten before the scanner is put back to
    // automatic, because the automatic choice follows QUADREL_PLAIN and would otherwise stay plain
    // for later tests.
    void TearDown() override
    {
        for (const char *v : all_vars) unsetenv(v);
        env_forget();
        fail_set_warn(nullptr);
        txt_set_scan(TXT_SCAN_AUTO);
    }
};

// A global, since the warning hook is a bare function with no context argument. It outlives a
// test, so a test that counts warnings clears it first.
std::vector<std::string> warned;

// The `file` argument carries NAME=value here, so the kept text is the program's warning line
// without its "quadrel: " prefix and newline.
void keep_warning(const char *file, long, long, const char *message)
{
    warned.push_back(std::string(file) + ": " + message);
}

TEST_F(EnvInProcess, QuadrelPlainChoosesThePlainPaths)
{
    setenv("QUADREL_PLAIN", "1", 1);
    // Forgetting follows each change of QUADREL_PLAIN, so that the checks do not rest on an answer
    // kept from an earlier read.
    env_forget();
    EXPECT_TRUE(env_plain());
    EXPECT_EQ(txt_set_scan(TXT_SCAN_AUTO), TXT_SCAN_PLAIN);
    EXPECT_EQ(txt_get_scan(), TXT_SCAN_PLAIN);
    EXPECT_TRUE(vg_uses_plain());
    EXPECT_EQ(rwb_cells_kind(), RWB_PLAIN);
    // A scanner asked for by name is still given.
    EXPECT_EQ(txt_set_scan(TXT_SCAN_PLAIN), TXT_SCAN_PLAIN);

    unsetenv("QUADREL_PLAIN");
    env_forget();
    EXPECT_FALSE(env_plain());
    EXPECT_FALSE(vg_uses_plain());
#if defined(__x86_64__)
    // The fast paths are required only where AVX2 is present; on another processor the plain ones
    // may be the right automatic choice.
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_NE(txt_set_scan(TXT_SCAN_AUTO), TXT_SCAN_PLAIN);
        EXPECT_NE(rwb_cells_kind(), RWB_PLAIN);
    }
#endif
}

TEST_F(EnvInProcess, AVariableIsWarnedAboutOnce)
{
    warned.clear();
    fail_set_warn(keep_warning);
    setenv("QUADREL_THREADS", "12", 1);
    env_forget();
    uint64_t v = 0;
    EXPECT_TRUE(env_uint("QUADREL_THREADS", 1, 64, "threads", &v));
    EXPECT_EQ(v, 12u);
    setenv("QUADREL_THREADS", "13", 1); // set again: read again
    EXPECT_TRUE(env_uint("QUADREL_THREADS", 1, 64, "threads", &v));
    EXPECT_EQ(v, 13u);

    setenv("QUADREL_PLAYER_MEMORY", "65", 1);
    // 7 is a marker: a refused value must leave it as it is. 65 is one past the upper end of 64.
    v = 7;
    EXPECT_FALSE(env_uint("QUADREL_PLAYER_MEMORY", 1, 64, "bytes", &v));
    EXPECT_FALSE(env_uint("QUADREL_PLAYER_MEMORY", 1, 64, "bytes", &v));
    EXPECT_EQ(v, 7u);
    setenv("QUADREL_PLAYER_MEMORY", "x", 1); // another bad value of the same variable: no second line
    EXPECT_FALSE(env_uint("QUADREL_PLAYER_MEMORY", 1, 64, "bytes", &v));
    setenv("QUADREL_PLAYER_MEMORY", "9", 1);
    EXPECT_TRUE(env_uint("QUADREL_PLAYER_MEMORY", 1, 64, "bytes", &v));
    EXPECT_EQ(v, 9u);
    // Three refusals, one line. It names 65, the first bad value seen, and neither the later x nor
    // the good 9 adds another.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0], "QUADREL_PLAYER_MEMORY=65: not a whole number of bytes from 1 to 64; using the default");

    // The range's ends are in it.
    setenv("QUADREL_RESTART_SPACING", "64", 1);
    EXPECT_TRUE(env_uint("QUADREL_RESTART_SPACING", 1, 64, "bytes", &v));
    EXPECT_EQ(v, 64u);
    EXPECT_EQ(warned.size(), 1u);
}

} // namespace
