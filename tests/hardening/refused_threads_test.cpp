// refused_threads_test.cpp: runs of the built quadrel whose threads the system refuses (as a
// process limit or an address-space limit does), on frames large enough to be read on several
// threads. The run must go on with the threads it could start and play the frames exactly as on
// one thread: the same output, status, snapshots and export, and no temporary file left.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "run_process.h"

namespace {

struct refusal_case {
    const char *name;
    int granted;   // threads started before the system refuses every other
    bool export_gif;
};

// Test names in listings: the case's name, not its bytes.
void PrintTo(const refusal_case &c, std::ostream *os) { *os << c.name; }

const refusal_case refusal_cases[] = {
    {"every_thread_refused", 0, false},
    {"one_thread_then_refused", 1, false},
    {"three_threads_then_refused", 3, false},
    {"every_thread_refused_exporting", 0, true},
    {"one_thread_then_refused_exporting", 1, true},
    {"three_threads_then_refused_exporting", 3, true},
};

// Four 400 x 400 frames (160 000 values each, read on threads) of values with two decimals, in
// seven colours: text of more than 4 bytes a value, which is read on several threads.
std::string big_frames_log()
{
    std::string log;
    uint32_t x = 2024;
    char value[16];
    for (int f = 0; f < 4; ++f)
        for (int k = 0; k < 400 * 400; ++k) {
            x = x * 1103515245u + 12345u;
            snprintf(value, sizeof value, "%u.%02u", (x >> 16) % 7, (x >> 8) % 100);
            log += value;
            log += k % 400 == 399 ? '\n' : ' ';
        }
    return log;
}

struct played {
    proc_result r;
    std::vector<std::string> names;               // the run folder's files afterwards
    std::vector<std::string> snapshots, pictures; // the snapshots' names and bytes
    std::string gif;
};

// Plays the log in `dir` (a fresh folder with log.drw and color.txt) on `threads` threads, with
// snapshots and, when asked, a GIF export; `env` adds to the environment.
played play(const std::string &dir, const char *threads, bool export_gif, const std::vector<std::string> &env)
{
    proc_options o;
    o.cwd = dir;
    o.set_env = env;
    o.set_env.push_back(std::string("QUADREL_THREADS=") + threads);
    std::vector<std::string> argv = {QUADREL_BIN, "-flog.drw", "-ccolor.txt", "-x400", "-y400", "-e1", "--snapshots=snaps"};
    if (export_gif) argv.push_back("--export=out.gif");
    played p;
    p.r = proc_run(argv, o);
    p.names = proc_list_dir(dir);
    p.snapshots = proc_list_dir(dir + "/snaps");
    for (const std::string &name : p.snapshots) p.pictures.push_back(proc_read_some(dir + "/snaps/" + name));
    if (export_gif) p.gif = proc_read_some(dir + "/out.gif");
    return p;
}

class RefusedThreads : public testing::TestWithParam<refusal_case> {};

TEST_P(RefusedThreads, PlayAsOnOneThread)
{
    const refusal_case &c = GetParam();
    const std::string log = big_frames_log();
    const std::string colours = "[ 0 , 1 ) 1\n[ 1 , 2 ) 2\n[ 2 , 3 ) 3\n[ 3 , 4 ) 4\n[ 4 , 5 ) 5\n[ 5 , 6 ) 6\n[ 6 , 7 ) 7\n";
    std::string one_dir = proc_temp_dir(std::string(c.name) + "_one");
    std::string refused_dir = proc_temp_dir(std::string(c.name) + "_refused");
    for (const std::string &d : {one_dir, refused_dir}) {
        proc_write_file(d + "/log.drw", log);
        proc_write_file(d + "/color.txt", colours);
    }
    const played one = play(one_dir, "1", c.export_gif, {});

    // Outside the folder whose files are compared.
    const std::string refusals = one_dir + "/refusals";
    const char *asan_env = getenv("ASAN_OPTIONS");
    const std::string asan = asan_env ? asan_env : "";
    const played refused = play(refused_dir, "8", c.export_gif,
                                {std::string("LD_PRELOAD=") + THREAD_REFUSAL_PRELOAD,
                                 "THREAD_REFUSAL_GRANTED=" + std::to_string(c.granted), "THREAD_REFUSAL_LOG=" + refusals,
                                 "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"});
    const bool any_refused = !proc_read_some(refusals).empty();

    ASSERT_EQ(one.r.status, 0) << one.r.err;
    EXPECT_TRUE(any_refused) << "no thread was asked for beyond the ones granted";
    EXPECT_EQ(refused.r.status, one.r.status) << refused.r.err;
    EXPECT_EQ(refused.r.out, one.r.out);
    EXPECT_EQ(refused.r.err, one.r.err);
    EXPECT_EQ(refused.r.err.find("terminate"), std::string::npos) << refused.r.err;
    // No temporary file of the export or of a snapshot left beside them.
    EXPECT_EQ(refused.names, one.names);
    EXPECT_EQ(refused.snapshots, one.snapshots);
    EXPECT_FALSE(one.snapshots.empty());
    EXPECT_TRUE(refused.pictures == one.pictures) << "the snapshots differ from those of one thread";
    if (c.export_gif) {
        EXPECT_FALSE(one.gif.empty());
        EXPECT_TRUE(refused.gif == one.gif) << "the export differs from that of one thread";
    }
    proc_remove_tree(one_dir);
    proc_remove_tree(refused_dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedThreads, testing::ValuesIn(refusal_cases), case_name());

} // namespace
