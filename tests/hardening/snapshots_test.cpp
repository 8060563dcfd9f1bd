// snapshots_test.cpp: --snapshots into a folder that cannot be written, onto a disk that fills up
// during the run, and signals that end the run while a snapshot is written. The run must end with
// a clear line naming the folder or the file (or the signal's status), and every PNG left behind
// must be a whole picture (written under another name, then renamed), with no temporary beside.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "case_name.h"
#include "run_process.h"
#include "png_read.h"

namespace {

const std::string frame_2x3 = "1 2 3\n4 5 6\n";

struct folder_case {
    const char *name;
    const char *folder;   // under the run's directory
    bool other_user;      // run unprivileged (root may write anywhere)
};

// Test names in listings: the case's name, not its bytes.
void PrintTo(const folder_case &c, std::ostream *os) { *os << c.name; }

const folder_case folder_cases[] = {
    {"read_only_folder", "ro/snaps", true},
    {"read_only_parent", "ro/new/snaps", true},
    {"parent_is_a_file", "file/snaps", false},
    {"folder_is_a_file", "file", false},
};

class UnwritableSnapshots : public testing::TestWithParam<folder_case> {};

// Refused before anything is played: one line on standard error naming the folder, status 255,
// no picture anywhere.
TEST_P(UnwritableSnapshots, RefusedBeforePlaying)
{
    const folder_case &c = GetParam();
    if (c.other_user && !proc_can_switch_user())
        GTEST_SKIP() << "cannot run as an unprivileged user here, so a read-only folder cannot be tried";
    std::string dir = proc_temp_dir(c.name);
    proc_write_file(dir + "/color.txt", "[ 0 , 9 ] 2\n");
    proc_write_file(dir + "/log.drw", frame_2x3);
    proc_write_file(dir + "/file", "not a folder");
    mkdir((dir + "/ro").c_str(), 0555);
    proc_options o;
    std::string folder = dir + "/" + c.folder;
    std::vector<std::string> argv = {QUADREL_BIN, "--snapshots=" + folder, "-flog.drw", "-ccolor.txt", "-x2", "-y3", "-s1"};
    o.cwd = dir;
    o.input = "    ";
    if (c.other_user) o.uid = 65534;
    proc_result r = proc_run(argv, o);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("quadrel: " + folder + ": ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(proc_list_dir(dir + "/ro").empty());
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnwritableSnapshots, testing::ValuesIn(folder_cases), case_name());

// A disk that fills up: a 160 KiB tmpfs holds some pictures of a changing lattice, then a write
// fails. The run ends with the file's name and the reason on standard error, and what is left
// in the folder is whole pictures only, no temporary file.
TEST(FullDisk, SnapshotsStopWithTheFileNamedAndNoPartialPicture)
{
    std::string dir = proc_temp_dir("fulldisk");
    std::string mnt = dir + "/disk";
    mkdir(mnt.c_str(), 0777);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=160k") != 0) {
        int e = errno;
        proc_remove_tree(dir);
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << strerror(e) << "), so a full disk cannot be tried";
    }
    // 40 frames of noise-like values in 64 colours of 16: each picture compresses badly.
    proc_write_file(dir + "/color.txt", [] {
        std::string t;
        for (int k = 0; k < 16; ++k) t += "[ " + std::to_string(k) + " , " + std::to_string(k + 1) + " ) " + std::to_string(k) + "\n";
        return t;
    }());
    std::string log;
    uint32_t x = 12345;
    for (int f = 0; f < 40; ++f)
        for (int k = 0; k < 120 * 160; ++k) {
            x = x * 1103515245u + 12345u;
            log += std::to_string((x >> 16) % 16) + (k % 160 == 159 ? "\n" : " ");
        }
    proc_write_file(dir + "/log.drw", log);
    proc_options o;
    std::vector<std::string> argv = {QUADREL_BIN, "--snapshots=" + mnt, "-flog.drw", "-ccolor.txt", "-x120", "-y160", "-e3", "-s1"};
    o.cwd = dir;
    o.input = std::string(100, ' ');
    proc_result r = proc_run(argv, o);
    std::vector<std::string> left = proc_list_dir(mnt);
    size_t whole = 0;
    for (const std::string &name : left) {
        EXPECT_EQ(name.size(), 8u) << "a stray file: " << name;
        png_picture p = png_read_rgb(mnt + "/" + name);
        EXPECT_TRUE(p.ok && p.width == 640 && p.height == 480) << name << " is not a whole picture";
        whole += p.ok;
    }
    umount(mnt.c_str());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_GT(whole, 0u);
    EXPECT_LT(whole, 40u);
    char next[16];
    snprintf(next, sizeof next, "/%04zu.png", whole + 1);
    EXPECT_NE(r.err.find("quadrel: " + mnt + next + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(strerror(ENOSPC)), std::string::npos) << r.err;
    proc_remove_tree(dir);
}

struct signal_case {
    const char *name;
    int sig;
    int times;   // sent once each while a snapshot's temporary is there
    int status;
};

void PrintTo(const signal_case &c, std::ostream *os) { *os << c.name; }

const signal_case signal_cases[] = {
    {"sigquit", SIGQUIT, 1, 128 + SIGQUIT},
    {"second_sigint", SIGINT, 2, 128 + SIGINT},
    {"second_sigterm", SIGTERM, 2, 128 + SIGTERM},
};

class SignalWhileSnapshotting : public testing::TestWithParam<signal_case> {};

// The program whose snapshot's temporary (NNNN.png.partPID-N) is among `names`, or 0.
pid_t snapshot_writer(const std::vector<std::string> &names)
{
    for (const std::string &name : names) {
        size_t at = name.find(".part");
        if (at != std::string::npos) return (pid_t)atol(name.c_str() + at + 5);
    }
    return 0;
}

// Snapshots of an 8192 x 8192 screen of noise, each a tenth of a second or more in the making:
// the signals are sent while one is written, seen by its temporary in the folder. Whatever
// moment they come at, the run ends with the signal's status and leaves whole pictures only.
TEST_P(SignalWhileSnapshotting, LeavesNoTemporary)
{
    const signal_case &c = GetParam();
    std::string dir = proc_temp_dir(c.name);
    std::string colours;
    for (int k = 0; k < 16; ++k) colours += "[ " + std::to_string(k) + " , " + std::to_string(k + 1) + " ) " + std::to_string(k) + "\n";
    proc_write_file(dir + "/color.txt", colours);
    std::string log;
    uint32_t x = 777;
    for (int f = 0; f < 4; ++f)
        for (int k = 0; k < 800 * 800; ++k) {
            x = x * 1103515245u + 12345u;
            log += std::to_string((x >> 16) % 16) + (k % 800 == 799 ? "\n" : " ");
        }
    proc_write_file(dir + "/log.drw", log);
    enum { RUNS = 4 };
    int caught = 0; // runs that got every signal while a temporary was there
    // The runs inherit the signal's disposition: a test started in the background by a shell has
    // SIGQUIT ignored, which the program keeps.
    const sighandler_t before = signal(c.sig, SIG_DFL);
    for (int run = 0; run < RUNS; ++run) {
        const std::string folder = dir + "/snaps" + std::to_string(run);
        proc_options o;
        o.cwd = dir;
        o.input = std::string(16, ' ');
        int sent = 0;
        o.on_tick = [&](int, const std::string &) {
            if (sent == c.times) return;
            if (pid_t pid = snapshot_writer(proc_list_dir(folder))) {
                kill(pid, c.sig);
                ++sent;
            }
        };
        proc_result r = proc_run({QUADREL_BIN, "--snapshots=" + folder, "-flog.drw", "-ccolor.txt", "-x800", "-y800",
                                  "-e10", "-s1", "--screen=8192x8192"}, o);
        caught += sent == c.times;
        EXPECT_EQ(r.status, c.status) << "run " << run << ", " << sent << " signal(s) sent: " << r.err;
        EXPECT_EQ(r.out, "");
        for (const std::string &name : proc_list_dir(folder))
            EXPECT_EQ(name.find(".part"), std::string::npos) << "run " << run << " left " << name;
    }
    signal(c.sig, before);
    EXPECT_GT(caught, 0) << "no run was still writing a snapshot when the signals came";
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalWhileSnapshotting, testing::ValuesIn(signal_cases), case_name());

} // namespace
