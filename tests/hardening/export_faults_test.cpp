// export_faults_test.cpp: the faults of a recorded run (--export), played by the built quadrel:
// a folder that takes no file, a missing one, a disk that fills up, ffmpeg missing, failing or
// killed while it records, Ctrl-C and SIGTERM while recording. Each run must leave no
// temporary or partial file in the folder, older files of the export's names byte for byte as
// they were, no ffmpeg running, the right status and exactly one line on standard error for a
// failure of the export (none for an interrupt).
//
// Runs that must be caught in the middle read their drawlog from a FIFO that the test feeds:
// two frames, then (once the export's temporary file is there) whatever the case does next.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ostream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "case_name.h"
#include "run_process.h"

namespace {

// Frames for -x3 -y4 of the tiny example's colour table: values in each of its intervals (2.25
// and -1 in two of its entries of colour 15, so that no value is told as matching none).
const std::string tiny_frame = "0 0.5 1 1.5\n2 2.25 3 -1\n0 1 2 3\n";
const std::string tiny_color =
    "[ 0 , 1 ) 1\n( 1 , 2 ] 2\n[ 1 , 1 ] 4\n[ 2.5 , 3 ] 12\n[ -5 , -1 ] 15\n( 2 , 2.5 ) 15\n[ 1e9 , 1e9 ] 15\n";

enum fault_setup {
    SETUP_PLAIN,
    SETUP_READ_ONLY_AS_NOBODY,   // the folder 0555, the run as nobody
    SETUP_MISSING_FOLDER,        // the export's folder does not exist
    SETUP_FULL_DISK,             // the folder a 64 KiB tmpfs, the drawlog 40 frames of noise
    SETUP_NO_FFMPEG,             // PATH an empty folder
    SETUP_FAKE_FFMPEG,           // PATH first a folder whose ffmpeg is a script that fails
    SETUP_KILL_FFMPEG,           // FIFO: ffmpeg killed (SIGKILL) mid-run, then two frames more
    SETUP_SIGNAL,                // FIFO: the case's signal mid-run, the writer silent
};

struct fault_case {
    const char *name;
    const char *file;        // the export's name in out/
    fault_setup setup;
    int signal;
    int status;
    const char *err;         // standard error exactly, NAME for the export's name; "..." at
                             // the end: the rest of the one line is not compared
    const char *err_has;     // and this is in it
};

void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

const fault_case fault_cases[] = {
    {"gif_read_only_folder", "a.gif", SETUP_READ_ONLY_AS_NOBODY, 0, 255,
     "quadrel: NAME: cannot write the export: Permission denied\n", ""},
    {"png_read_only_folder", "f%04d.png", SETUP_READ_ONLY_AS_NOBODY, 0, 255,
     "quadrel: NAME: cannot write the export: Permission denied\n", ""},
    {"mkv_read_only_folder", "a.mkv", SETUP_READ_ONLY_AS_NOBODY, 0, 255,
     "quadrel: NAME: cannot write the export: Permission denied\n", ""},
    {"gif_missing_folder", "a.gif", SETUP_MISSING_FOLDER, 0, 255,
     "quadrel: NAME: cannot write the export: No such file or directory\n", ""},
    {"webm_missing_folder", "a.webm", SETUP_MISSING_FOLDER, 0, 255,
     "quadrel: NAME: cannot write the export: No such file or directory\n", ""},
    {"gif_full_disk", "a.gif", SETUP_FULL_DISK, 0, 1, "quadrel: NAME: cannot write the export: No space left on device\n", ""},
    {"png_full_disk", "f%04d.png", SETUP_FULL_DISK, 0, 1,
     "quadrel: NAME: cannot write the export: No space left on device\n", ""},
    {"mkv_full_disk", "a.mkv", SETUP_FULL_DISK, 0, 1, "quadrel: NAME: cannot write the export: ffmpeg ...",
     "No space left on device"},
    {"mp4_full_disk", "a.mp4", SETUP_FULL_DISK, 0, 1, "quadrel: NAME: cannot write the export: ffmpeg ...",
     "No space left on device"},
    {"mkv_no_ffmpeg", "a.mkv", SETUP_NO_FFMPEG, 0, 255, "quadrel: NAME: cannot write the export: ffmpeg not found\n", ""},
    {"webm_no_ffmpeg", "a.webm", SETUP_NO_FFMPEG, 0, 255, "quadrel: NAME: cannot write the export: ffmpeg not found\n", ""},
    {"mp4_ffmpeg_fails", "a.mp4", SETUP_FAKE_FFMPEG, 0, 1,
     "quadrel: NAME: cannot write the export: ffmpeg ended with status 1: fake ffmpeg: cannot encode\n", ""},
    {"mkv_ffmpeg_killed", "a.mkv", SETUP_KILL_FFMPEG, 0, 1,
     "quadrel: NAME: cannot write the export: ffmpeg was killed by signal 9 (Killed)\n", ""},
    {"webm_ffmpeg_killed", "a.webm", SETUP_KILL_FFMPEG, 0, 1,
     "quadrel: NAME: cannot write the export: ffmpeg was killed by signal 9 (Killed)\n", ""},
    {"gif_interrupt", "a.gif", SETUP_SIGNAL, SIGINT, 130, "", ""},
    {"png_interrupt", "f%04d.png", SETUP_SIGNAL, SIGINT, 130, "", ""},
    {"mkv_interrupt", "a.mkv", SETUP_SIGNAL, SIGINT, 130, "", ""},
    {"mp4_terminate", "a.mp4", SETUP_SIGNAL, SIGTERM, 143, "", ""},
};

class ExportFaults : public testing::TestWithParam<fault_case> {};

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

// The pids of running processes (not zombies, not this one) whose command line holds `text`,
// or that hold a file whose name starts with it; with ffmpeg_only, of those only the ones
// started as ffmpeg (not the quadrel that holds the same file).
std::vector<pid_t> processes_naming(const std::string &text, bool ffmpeg_only = false)
{
    std::vector<pid_t> pids;
    DIR *d = opendir("/proc");
    if (!d) return pids;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || atoi(e->d_name) == getpid()) continue;
        std::string at = std::string("/proc/") + e->d_name;
        std::string cmd = proc_read_some(at + "/cmdline");
        std::string stat = proc_read_some(at + "/stat");
        if (stat.find(") Z ") != std::string::npos) continue;
        if (ffmpeg_only && cmd.compare(0, 7, std::string("ffmpeg\0", 7)) != 0) continue;
        if (cmd.find(text) != std::string::npos || proc_holds_file_named(at, text)) pids.push_back(atoi(e->d_name));
    }
    closedir(d);
    return pids;
}

// Whether the folder holds a name starting with '.': the export's temporary file or folder.
bool has_temporary(const std::string &dir)
{
    for (const std::string &n : proc_list_dir(dir))
        if (n[0] == '.') return true;
    return false;
}

// The older files a run finds: the export's final name, or frames 1 and 2 of a sequence.
std::vector<std::pair<std::string, std::string>> older_files(const fault_case &c)
{
    std::string f = c.file;
    if (f.find('%') == std::string::npos) return {{f, "an older export, byte for byte\n"}};
    return {{replace_all(f, "%04d", "0001"), "older frame 1\n"}, {replace_all(f, "%04d", "0002"), "older frame 2\n"}};
}

TEST_P(ExportFaults, LeaveNothingBehind)
{
    const fault_case &c = GetParam();
    if (c.setup == SETUP_READ_ONLY_AS_NOBODY && !proc_can_switch_user())
        GTEST_SKIP() << "cannot run as an unprivileged user here";
    std::string dir = proc_temp_dir("export-faults");
    std::string out = dir + "/out";
    mkdir(out.c_str(), 0777);
    if (c.setup == SETUP_FULL_DISK && mount("tmpfs", out.c_str(), "tmpfs", 0, "size=64k,mode=0777") != 0) {
        int e = errno;
        proc_remove_tree(dir);
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << strerror(e) << "), so a full disk cannot be tried";
    }
    std::vector<std::pair<std::string, std::string>> older = older_files(c);
    for (auto &[name, bytes] : older) proc_write_file(out + "/" + name, bytes);
    if (c.setup == SETUP_READ_ONLY_AS_NOBODY) chmod(out.c_str(), 0555);
    std::vector<std::string> before = proc_list_dir(out);

    std::vector<std::string> argv = {QUADREL_BIN, "-flog.drw", "-ccolor.txt"};
    proc_options o;
    o.cwd = dir;
    o.close_stdin = true;
    bool fifo = c.setup == SETUP_KILL_FFMPEG || c.setup == SETUP_SIGNAL;
    if (c.setup == SETUP_FULL_DISK) {
        // 40 frames of noise in 16 colours, 120 x 160 cells of 3 x 3 pixels: nothing compresses well.
        std::string color, log;
        for (int k = 0; k < 16; ++k) color += "[ " + std::to_string(k) + " , " + std::to_string(k + 1) + " ) " + std::to_string(k) + "\n";
        uint32_t x = 12345;
        for (int f = 0; f < 40; ++f)
            for (int k = 0; k < 120 * 160; ++k) {
                x = x * 1103515245u + 12345u;
                log += std::to_string((x >> 16) % 16) + (k % 160 == 159 ? "\n" : " ");
            }
        proc_write_file(dir + "/color.txt", color);
        proc_write_file(dir + "/log.drw", log);
        argv.insert(argv.end(), {"-x120", "-y160", "-e3"});
    } else {
        proc_write_file(dir + "/color.txt", tiny_color);
        if (fifo) ASSERT_EQ(mkfifo((dir + "/log.drw").c_str(), 0666), 0);
        else proc_write_file(dir + "/log.drw", tiny_frame + tiny_frame + tiny_frame);
        argv.insert(argv.end(), {"-x3", "-y4", "-e20"});
    }
    std::string export_dir = c.setup == SETUP_MISSING_FOLDER ? out + "/missing" : out;
    std::string name = export_dir + "/" + c.file;
    argv.push_back("--export=" + name);
    if (c.setup == SETUP_READ_ONLY_AS_NOBODY) o.uid = 65534;
    if (c.setup == SETUP_NO_FFMPEG || c.setup == SETUP_FAKE_FFMPEG) {
        std::string bin = dir + "/bin";
        mkdir(bin.c_str(), 0777);
        std::string path = bin;
        if (c.setup == SETUP_FAKE_FFMPEG) {
            proc_write_file(bin + "/ffmpeg", "#!/bin/sh\necho 'fake ffmpeg: cannot encode' >&2\nexit 1\n");
            chmod((bin + "/ffmpeg").c_str(), 0755);
            path += ":/usr/bin:/bin";
        }
        o.set_env.push_back("PATH=" + path);
    }

    // The FIFO's writer: two frames as soon as quadrel opens it; then, once the export's
    // temporary file is there (and for video its ffmpeg runs), the case's fault.
    int fd = -1, stage = 0;
    bool killed = false;
    if (fifo) {
        std::string log = dir + "/log.drw";
        std::string temp_mark = out + "/.";
        o.on_tick = [&, log, temp_mark](int, const std::string &) {
            if (stage == 0) {
                fd = open(log.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) return;
                std::string two = tiny_frame + tiny_frame;
                if (write(fd, two.data(), two.size()) == (ssize_t)two.size()) stage = 1;
                return;
            }
            if (stage == 1 && c.setup == SETUP_KILL_FFMPEG && has_temporary(out)) {
                for (pid_t p : processes_naming(temp_mark, true)) {
                    kill(p, SIGKILL);
                    killed = true;
                }
                if (!killed) return;
                // More frames: quadrel learns of ffmpeg's end when it gives it the next one.
                std::string two = tiny_frame + tiny_frame;
                if (write(fd, two.data(), two.size()) < 0) {}
                close(fd);
                fd = -1;
                stage = 2;
            }
        };
        if (c.setup == SETUP_SIGNAL) {
            o.signal = c.signal;
            o.signal_when = [&](const std::string &) { return stage == 1 && has_temporary(out); };
        }
        o.timeout_seconds = 60;
    }
    proc_result r = proc_run(argv, o);
    if (fd >= 0) close(fd);

    std::vector<std::string> after = proc_list_dir(out);
    std::vector<std::string> now;
    for (auto &[n, bytes] : older) now.push_back(proc_read_file(out + "/" + n));
    if (c.setup == SETUP_FULL_DISK) umount(out.c_str());

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    std::string want_err = replace_all(c.err, "NAME", name);
    if (want_err.size() >= 3 && want_err.compare(want_err.size() - 3, 3, "...") == 0) {
        want_err.resize(want_err.size() - 3);
        EXPECT_EQ(r.err.compare(0, want_err.size(), want_err), 0) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
        EXPECT_EQ(r.err, want_err);
    }
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    if (c.setup == SETUP_KILL_FFMPEG) {
        EXPECT_TRUE(killed) << "no ffmpeg of this run was found to kill";
    }
    if (c.setup == SETUP_SIGNAL) {
        EXPECT_TRUE(r.signal_sent);
    }
    EXPECT_EQ(after, before);
    for (size_t k = 0; k < older.size(); ++k) EXPECT_EQ(now[k], older[k].second) << older[k].first;
    EXPECT_TRUE(processes_naming(out + "/.").empty()) << "an ffmpeg of this run is still running";
    chmod(out.c_str(), 0777);
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportFaults, testing::ValuesIn(fault_cases), case_name());

// The same runs without a fault make their export whole, replacing the older file: what the
// faults above are kept from.
TEST(ExportFaults, WithoutAFaultTheExportIsMade)
{
    std::string dir = proc_temp_dir("export-faults-none");
    proc_write_file(dir + "/color.txt", tiny_color);
    proc_write_file(dir + "/log.drw", tiny_frame + tiny_frame + tiny_frame);
    proc_write_file(dir + "/a.gif", "an older export, byte for byte\n");
    proc_options o;
    o.cwd = dir;
    o.close_stdin = true;
    proc_result r = proc_run({QUADREL_BIN, "-flog.drw", "-ccolor.txt", "-x3", "-y4", "-e20", "--export=a.gif"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(proc_list_dir(dir), (std::vector<std::string>{"a.gif", "color.txt", "log.drw"}));
    EXPECT_EQ(proc_read_file(dir + "/a.gif").compare(0, 6, "GIF89a"), 0);
    proc_remove_tree(dir);
}

// ---- the export's faults run by export_probe, under the preload library of export_preload.cpp ----

// The environment of a run under the preload library (the sanitizers' runtime then does not
// come first, which they are told not to mind), with `more` set too.
std::vector<std::string> preload_env(std::vector<std::string> more)
{
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    more.push_back(std::string("LD_PRELOAD=") + EXPORT_PRELOAD);
    more.push_back("ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0");
    return more;
}

// export_probe begin NAME 0 0 640 480 ZOOM 25, then the steps.
std::vector<std::string> probe_argv(const std::string &name, int zoom, const std::string &steps)
{
    std::vector<std::string> argv = {EXPORT_PROBE, "begin", name, "0", "0", "640", "480", std::to_string(zoom), "25"};
    for (size_t at = 0; at < steps.size();) {
        size_t end = steps.find(' ', at);
        if (end == std::string::npos) end = steps.size();
        argv.push_back(steps.substr(at, end - at));
        at = end + 1;
    }
    return argv;
}

struct refused_case {
    const char *name;
    const char *file;
    int zoom;
    const char *threads;   // QUADREL_THREADS
};

void PrintTo(const refused_case &c, std::ostream *os) { *os << c.name; }

const refused_case refused_cases[] = {
    {"gif", "a.gif", 2, "4"},
    {"png_sequence", "p%02d.png", 4, "2"},
    {"png_sequence_many_workers", "p%02d.png", 2, "6"},
    {"mkv", "a.mkv", 2, "4"},
    {"mp4", "a.mp4", 2, "3"},
};

class ExportMemoryRefused : public testing::TestWithParam<refused_case> {};

// The workers get no memory for their frames (every block of 32 KiB or more refused them, the
// recording thread's own allocations granted): the export fails with the true reason, printable,
// on one line, leaves no temporary file and the older files of its names as they were. The
// reason is the failed frame's own, which lives in the ring that is freed on the way out.
TEST_P(ExportMemoryRefused, SaysWhyAndLeavesNothing)
{
    const refused_case &c = GetParam();
    std::string dir = proc_temp_dir("export-refused");
    bool sequence = strchr(c.file, '%') != nullptr;
    std::vector<std::pair<std::string, std::string>> older;
    if (sequence) older = {{"p01.png", "older frame 1\n"}, {"p02.png", "older frame 2\n"}};
    else older = {{c.file, "an older export, byte for byte\n"}};
    for (auto &[n, bytes] : older) proc_write_file(dir + "/" + n, bytes);
    std::vector<std::string> before = proc_list_dir(dir);
    proc_options o;
    o.cwd = dir;
    o.set_env = preload_env({"EXPORT_PRELOAD_REFUSE=32768", std::string("QUADREL_THREADS=") + c.threads});
    proc_result r = proc_run(probe_argv(c.file, c.zoom, "init frames 30 close"), o);
    EXPECT_FALSE(r.signalled) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "begin 0\n");
    EXPECT_EQ(r.err, std::string("quadrel: ") + c.file + ": cannot write the export: " + strerror(ENOMEM) + "\n");
    EXPECT_EQ(proc_list_dir(dir), before);
    for (auto &[n, bytes] : older) EXPECT_EQ(proc_read_file(dir + "/" + n), bytes) << n;
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportMemoryRefused, testing::ValuesIn(refused_cases), case_name());

// A folder others can write: between the export's making its temporary file and ffmpeg's
// starting, the temporary's name is swapped for a link to a file of someone else's (a fake
// ffmpeg on PATH makes the swap, then runs the real one). ffmpeg writes the file the export
// made, never through the link: the victim keeps its bytes, and the export, whose temporary is
// no longer under its name, fails with one line, leaving neither the link nor a file behind.
class ExportTemporarySwapped : public testing::TestWithParam<const char *> {};

TEST_P(ExportTemporarySwapped, NothingIsWrittenThroughTheLink)
{
    const std::string file = GetParam();
    std::string dir = proc_temp_dir("export-swapped");
    std::string out = dir + "/out", bin = dir + "/bin", victim = dir + "/victim";
    mkdir(out.c_str(), 0777);
    mkdir(bin.c_str(), 0777);
    proc_write_file(victim, "someone else's file\n");
    proc_write_file(out + "/" + file, "an older export, byte for byte\n");
    proc_write_file(bin + "/ffmpeg", "#!/bin/sh\nfor t in '" + out + "'/.*.tmp*; do\n  rm -f \"$t\" && ln -s '" + victim +
                                         "' \"$t\" && echo swapped >>'" + dir + "/swaps'\ndone\nexec /usr/bin/ffmpeg \"$@\"\n");
    chmod((bin + "/ffmpeg").c_str(), 0755);
    proc_options o;
    o.cwd = dir;
    o.set_env = {"PATH=" + bin + ":/usr/bin:/bin"};
    std::string name = out + "/" + file;
    proc_result r = proc_run(probe_argv(name, 1, "init frames 3 close"), o);
    EXPECT_EQ(proc_read_some(dir + "/swaps"), "swapped\n") << "the fake ffmpeg did not swap the temporary";
    const std::string kept = proc_read_file(victim);
    EXPECT_TRUE(kept == "someone else's file\n") << "the victim was written through the link: " << kept.size() << " bytes";
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "begin 0\n");
    EXPECT_EQ(r.err, "quadrel: " + name + ": cannot write the export: its temporary file was replaced by another\n");
    EXPECT_EQ(proc_list_dir(out), std::vector<std::string>{file});
    EXPECT_EQ(proc_read_file(out + "/" + file), "an older export, byte for byte\n");
    EXPECT_TRUE(processes_naming(out + "/.").empty()) << "an ffmpeg of this run is still running";
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Formats, ExportTemporarySwapped, testing::Values("a.mkv", "a.mp4", "a.webm"),
                         [](const testing::TestParamInfo<const char *> &i) { return std::string(i.param + 2); });

// The lines of a file, without their ends.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A picture sequence syncs what it wrote, and no more: each picture (in its temporary folder,
// before it is moved), then the folder that takes their names, after the moves; never the whole
// filesystem (syncfs), which on a busy disk takes seconds that an interrupt waits out.
TEST(ExportSequenceSync, EachPictureThenItsFolder)
{
    std::string dir = proc_temp_dir("export-sync");
    char *real = realpath(dir.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    std::string where = real;
    free(real);
    std::string log = dir + "/sync.log";
    mkdir((dir + "/out").c_str(), 0777);
    proc_write_file(dir + "/out/p03.png", "an older picture\n");
    proc_options o;
    o.cwd = dir;
    o.set_env = preload_env({"EXPORT_PRELOAD_SYNC_LOG=" + log});
    const int frames = 12;
    proc_result r = proc_run(probe_argv("out/p%02d.png", 1, "init frames " + std::to_string(frames) + " close"), o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "begin 0\nframes " + std::to_string(frames) + "\n");
    std::vector<std::string> names = proc_list_dir(dir + "/out");
    ASSERT_EQ(names.size(), (size_t)frames);
    for (int k = 1; k <= frames; ++k) {
        char n[16];
        snprintf(n, sizeof n, "p%02d.png", k);
        EXPECT_EQ(names[(size_t)k - 1], n);
        EXPECT_EQ(proc_read_file(dir + "/out/" + n).compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << n;
    }
    std::vector<std::string> lines = lines_of(proc_read_some(log));
    const std::string temp_head = "fsync " + where + "/out/.p%02d.png.tmp";
    std::vector<int> synced(frames + 1, 0);
    for (const std::string &line : lines) {
        EXPECT_NE(line.compare(0, 7, "syncfs "), 0) << "the whole filesystem synced: " << line;
        if (line.compare(0, temp_head.size(), temp_head) != 0) continue;
        size_t slash = line.rfind('/');
        int k = atoi(line.c_str() + slash + 1);
        if (k >= 1 && k <= frames) ++synced[(size_t)k];
    }
    for (int k = 1; k <= frames; ++k) EXPECT_EQ(synced[(size_t)k], 1) << "picture " << k << " synced so many times";
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "fsync " + where + "/out") << "the folder is synced last, after the moves";
    proc_remove_tree(dir);
}

// What a picture sequence's folder holds after a run: every picture new (a PNG), or every one
// as it was before (frames 1..half absent, the older ones from half + 1 on), or else a mix.
enum sequence_state { SEQUENCE_NEW, SEQUENCE_OLD, SEQUENCE_MIXED };

sequence_state state_of(const std::string &out, int frames, int half)
{
    int fresh = 0, old = 0;
    for (int k = 1; k <= frames; ++k) {
        char n[16];
        snprintf(n, sizeof n, "/p%03d.png", k);
        std::string bytes = proc_read_some(out + n);
        if (bytes.compare(0, 4, "\x89PNG") == 0) ++fresh;
        else if (k > half && bytes == "older picture " + std::to_string(k) + "\n") ++old;
        else if (k <= half && access((out + n).c_str(), F_OK) != 0) ++old;
    }
    return fresh == frames ? SEQUENCE_NEW : old == frames ? SEQUENCE_OLD : SEQUENCE_MIXED;
}

// Ctrl-C while a sequence is recorded, synced or moved to its names (each move made slow by the
// preload library, so that the moves are caught): either the export is finished, every picture
// new and the status that of a finished run, or it is not, every older picture as it was and the
// status the interrupt's. Never a mix, never a finished export that says it was interrupted.
TEST(ExportSequenceInterrupt, EitherFinishedOrUntouched)
{
    const int frames = 60, half = 30;
    // When the interrupt is sent: once the first picture has its name (the moves have begun),
    // or once the temporary folder is there (the frames are being recorded).
    for (bool moving : {true, false, true, false, true}) {
        std::string dir = proc_temp_dir("export-publish-interrupt");
        std::string out = dir + "/out";
        mkdir(out.c_str(), 0777);
        for (int k = half + 1; k <= frames; ++k) {
            char n[16];
            snprintf(n, sizeof n, "/p%03d.png", k);
            proc_write_file(out + n, "older picture " + std::to_string(k) + "\n");
        }
        proc_options o;
        o.cwd = dir;
        o.set_env = preload_env({"EXPORT_PRELOAD_RENAME_PAUSE_MS=5"});
        o.signal = SIGINT;
        o.signal_when = [&](const std::string &) {
            if (moving) return access((out + "/p001.png").c_str(), F_OK) == 0;
            return has_temporary(out);
        };
        o.timeout_seconds = 60;
        proc_result r = proc_run(probe_argv("out/p%03d.png", 1, "init frames " + std::to_string(frames) + " close"), o);
        const std::string what = moving ? "interrupted while moving" : "interrupted while recording";
        EXPECT_FALSE(r.timed_out) << what;
        EXPECT_TRUE(r.signal_sent) << what;
        sequence_state st = state_of(out, frames, half);
        EXPECT_NE(st, SEQUENCE_MIXED) << what << ": " << r.err;
        if (st == SEQUENCE_NEW) {
            EXPECT_EQ(r.status, 0) << what << ": a finished export ends as one; " << r.err;
            EXPECT_EQ(r.out, "begin 0\nframes " + std::to_string(frames) + "\n") << what;
        } else {
            EXPECT_EQ(r.status, 130) << what << ": " << r.err;
        }
        EXPECT_EQ(r.err, "") << what;
        EXPECT_FALSE(has_temporary(out)) << what;
        proc_remove_tree(dir);
    }
}

} // namespace
