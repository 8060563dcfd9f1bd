// resources_test.cpp: sizes that ask for more memory than there is, and drawlogs far larger than
// memory, played by the built quadrel. The program must end with the allocation message and
// status 255, or play, never crash or be killed; reading holds one frame, not the log. The time
// and peak memory of each run are printed (and recorded in the test report).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "case_name.h"
#include "run_process.h"
#include "png_read.h"

namespace {

const char alloc_msg[] = "mtx_new: Error en la alocacion de la memoria\n";

void record(const char *what, const proc_result &r)
{
    printf("[ figures  ] %s: %.2f s, peak memory %.1f MB, status %d\n", what, r.seconds, r.maxrss_kb / 1024.0, r.status);
    testing::Test::RecordProperty(std::string(what) + "_seconds", std::to_string(r.seconds));
    testing::Test::RecordProperty(std::string(what) + "_peak_kb", std::to_string(r.maxrss_kb));
}

struct size_case {
    const char *name;
    const char *x, *y;
};

// Test names in listings: the case's name, not its bytes.
void PrintTo(const size_case &c, std::ostream *os) { *os << c.name; }

const size_case huge_sizes[] = {
    {"x32767_y32767", "-x32767", "-y32767"},   // 4 GiB of floats
    {"negative_both", "-x-1", "-y-1"},         // 65535 x 65535: 16 GiB
    {"negative_rows", "-x-2", "-y32767"},      // 65534 x 32767: 8 GiB
    {"wrapped_by_the_number", "-x98303", "-y-32769"}, // 32767 x 32767 again, by wrap-around
};

class HugeSizes : public testing::TestWithParam<size_case> {};

// Plays `log` at the case's sizes in a folder of its own, with the options given.
proc_result play_at_size(const size_case &c, const char *tag, const std::string &log, proc_options o)
{
    std::string dir = proc_temp_dir(tag);
    proc_write_file(dir + "/log.drw", log);
    proc_write_file(dir + "/color.txt", "[ 0 , 9 ] 2\n");
    o.cwd = dir;
    proc_result r = proc_run({QUADREL_BIN, "--driver=headless", "-flog.drw", "-ccolor.txt", c.x, c.y}, o);
    proc_remove_tree(dir);
    return r;
}

// On a small machine (sysinfo reports 1 GiB): refused before anything is allocated.
TEST_P(HugeSizes, SmallMachineGivesTheAllocationMessage)
{
    const size_case &c = GetParam();
    proc_options o;
    o.set_env = {std::string("LD_PRELOAD=") + MTX_TOOL_PRELOAD, "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    proc_result r = play_at_size(c, "small", "1 2 3\n", o);
    EXPECT_FALSE(r.signalled);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.out, alloc_msg);
    record(c.name, r);
}

// With the address space limited to 1 GiB the allocation itself fails: the same message, no
// crash and no out-of-memory kill.
TEST_P(HugeSizes, MemoryLimitGivesTheAllocationMessage)
{
    if (HARD_ASAN)
        GTEST_SKIP() << "AddressSanitizer needs terabytes of address space for its shadow memory, so the address-space "
                        "limit of this case cannot be used in the sanitizer build";
    const size_case &c = GetParam();
    proc_options o;
    o.as_limit_mb = 1024;
    proc_result r = play_at_size(c, "limit", "1 2 3\n", o);
    EXPECT_FALSE(r.signalled);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.out, alloc_msg);
    EXPECT_LT(r.seconds, 60);
    record(c.name, r);
}

// Where the machine has the memory, the frame is only reserved: a short log ends the playback
// at once, and the untouched frame costs next to nothing.
TEST_P(HugeSizes, BigMachinePlaysAShortLogInBoundedMemory)
{
    if (HARD_ASAN)
        GTEST_SKIP() << "AddressSanitizer's allocator fills every row it hands out, which would touch gigabytes here";
    const size_case &c = GetParam();
    proc_result r = play_at_size(c, "big", "1 2 3\n4 5 6\n", {});
    EXPECT_FALSE(r.signalled);
    if (r.status == 255) {
        EXPECT_EQ(r.out, alloc_msg); // this machine is too small after all: the message, no crash
    } else {
        EXPECT_EQ(r.status, 2) << r.err; // no whole frame was read
        EXPECT_EQ(r.out, "");
        EXPECT_LT(r.maxrss_kb, 512 * 1024);
    }
    EXPECT_LT(r.seconds, 60);
    record(c.name, r);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HugeSizes, testing::ValuesIn(huge_sizes), case_name());

// A drawlog written into a FIFO by a generator: rows of "0.000000 " values (or the given row),
// `rows` of them, then it closes its end.
pid_t start_generator(const std::string &fifo, long cols, long rows, const std::string &value)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0) _exit(1);
        std::string row;
        for (long j = 0; j < cols; ++j) row += value;
        row.back() = '\n';
        std::string chunk;
        for (int k = 0; k < 16; ++k) chunk += row;
        long left = rows;
        while (left > 0) {
            long n = left < 16 ? left : 16;
            size_t bytes = (size_t)n * row.size();
            size_t done = 0;
            while (done < bytes) {
                ssize_t w = write(fd, chunk.data() + done, bytes - done);
                if (w <= 0) _exit(0); // the reader is gone
                done += (size_t)w;
            }
            left -= n;
        }
        close(fd);
        _exit(0);
    }
    return pid;
}

// Plays one frame of 11000 x 10850 cells in `dir` from its FIFO log.drw, fed by the generator
// (`rows` rows of `cols` copies of `value`), with --snapshots=snaps when `snapshots`.
proc_result play_stream(const std::string &dir, long cols, long rows, const std::string &value, bool snapshots)
{
    proc_write_file(dir + "/color.txt", "[ 0 , 0 ] 2\n");
    pid_t gen = start_generator(dir + "/log.drw", cols, rows, value);
    std::vector<std::string> argv = {QUADREL_BIN, "--driver=headless", "-flog.drw", "-ccolor.txt", "-x11000", "-y10850"};
    if (snapshots) argv.insert(argv.begin() + 2, "--snapshots=snaps");
    proc_options o;
    o.cwd = dir;
    o.timeout_seconds = 600;
    proc_result r = proc_run(argv, o);
    kill(gen, SIGKILL);
    waitpid(gen, nullptr, 0);
    return r;
}

// One frame of 11000 x 10850 values, 1.07 GB of text: read and drawn in bounded time, with the
// frame (477 MB of floats) and the stream buffer as the only big memory.
TEST(HugeLog, OneGigabyteFrameFromAStream)
{
    std::string dir = proc_temp_dir("gigabyte");
    ASSERT_EQ(mkfifo((dir + "/log.drw").c_str(), 0666), 0);
    const long rows = 11000, cols = 10850;
    proc_result r = play_stream(dir, cols, rows, "0.000000 ", true);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.signalled) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The lattice is far larger than the screen: the one line that says so is all.
    EXPECT_EQ(r.err, "quadrel: log.drw: the lattice's blocks reach past the 640 x 480 screen (rows cut: 10521 of 11000, "
                     "columns cut: 10211 of 10850); it is too large to be seen whole even on --screen=8192x8192 at -e1\n");
    double frame_mb = rows * cols * 4.0 / (1 << 20);
    printf("[ figures  ] 1.07 GB log, one frame of %.0f MB: %.1f s (%.0f MB/s), peak memory %.0f MB\n", frame_mb,
           r.seconds, rows * cols * 9.0 / 1e6 / r.seconds, r.maxrss_kb / 1024.0);
    record("gigabyte_frame", r);
    if (!HARD_ASAN) {
        EXPECT_LT(r.maxrss_kb / 1024.0, frame_mb + 128); // the frame and buffers, not the log
    }
    // The frame was drawn: the closing picture shows the cells in colour 2 (green).
    std::vector<std::string> snaps = proc_list_dir(dir + "/snaps");
    ASSERT_EQ(snaps.size(), 2u);
    png_picture p = png_read_rgb(dir + "/snaps/" + snaps[1]);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.rgb[1 * p.width + 1], 0x00AA00u);
    EXPECT_EQ(p.rgb[400 * p.width + 639], 0x00AA00u);
    proc_remove_tree(dir);
}

// The same stream cut short inside its only frame: nothing is shown, memory stays bounded.
TEST(HugeLog, GigabyteFrameCutShortIsDropped)
{
    std::string dir = proc_temp_dir("cut");
    ASSERT_EQ(mkfifo((dir + "/log.drw").c_str(), 0666), 0);
    proc_result r = play_stream(dir, 10850, 5000, "0 ", false);
    EXPECT_FALSE(r.signalled) << r.err;
    EXPECT_EQ(r.status, 2) << r.err; // no whole frame was read
    EXPECT_EQ(r.out, "");
    record("cut_frame", r);
    if (!HARD_ASAN) {
        EXPECT_LT(r.maxrss_kb / 1024.0, 11000 * 10850 * 4.0 / (1 << 20) + 128);
    }
    proc_remove_tree(dir);
}

// A sparse file of 1 GiB: a few values, then a hole that reads as NUL bytes. Reading stops at the
// first NUL with a warning; nothing of the gigabyte is read.
TEST(HugeLog, SparseGigabyteStopsAtTheFirstNul)
{
    std::string dir = proc_temp_dir("sparse");
    std::string log = dir + "/log.drw";
    proc_write_file(log, "1 2 3\n4 5 6\n");
    ASSERT_EQ(truncate(log.c_str(), 1l << 30), 0);
    proc_write_file(dir + "/color.txt", "[ 0 , 9 ] 2\n");
    proc_options o;
    std::vector<std::string> argv = {QUADREL_BIN, "--driver=headless", "--snapshots=snaps", "-flog.drw", "-ccolor.txt", "-x2", "-y3", "-s1"};
    o.cwd = dir;
    o.input = "  ";
    proc_result r = proc_run(argv, o);
    EXPECT_EQ(r.status, 2) << r.err; // reading stopped early
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quadrel: log.drw:3:1: reading stopped: byte 0x00 cannot begin a number\n");
    EXPECT_EQ(proc_list_dir(dir + "/snaps").size(), 3u); // one frame, its pause, the closing wait, the end
    EXPECT_LT(r.seconds, 30);
    record("sparse_gigabyte", r);
    proc_remove_tree(dir);
}

} // namespace
