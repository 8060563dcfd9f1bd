// follow_awaited_test.cpp: quadrel --follow as a process on a drawlog that does not exist yet
// (its simulation starts after the viewer). The run is on a pseudo-terminal, so that the line
// that says it waits is written and keys are typed as a user types them, once the run waits
// (its main thread asleep in poll, as /proc tells). Checked
// are every snapshot's cells, the lines, the exit status and how the run ended.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "case_name.h"
#include "compress.h"
#include "graphics.h"
#include "png_read.h"
#include "run_process.h"
#include "tiny_frame.h"

namespace {

const std::string examples = QUADREL_EXAMPLES;

const std::string F12 = tiny_frame("2.75"), F1 = tiny_frame("0.5"), F2 = tiny_frame("1.5"), F4 = tiny_frame("1");

const std::string waiting = "quadrel: run.drw: waiting for the file to appear (q or Ctrl-C to stop)";
const std::string is_directory = "quadrel: run.drw: the file was replaced, but the new one cannot be read: Is a directory";

// Whether the snapshot shows every cell in this colour ("" when it does, else what is wrong).
std::string snapshot_colour(const std::string &file, int colour)
{
    png_picture pic = png_read_rgb(file);
    if (!pic.ok) return file + " cannot be read";
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 4; ++j)
            if (pic.rgb[(size_t)i * pic.width + j] != gfx_palette_rgb(colour))
                return file + " is not all colour " + std::to_string(colour);
    return "";
}

// The run working in `dir` (the built quadrel whose working folder it is), -1 until it is there.
pid_t run_in(const std::string &dir)
{
    char want[PATH_MAX], exe[PATH_MAX];
    if (!realpath(dir.c_str(), want)) return -1;
    for (const std::string &name : proc_list_dir("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        char cwd[PATH_MAX];
        const std::string base = "/proc/" + name;
        ssize_t n = readlink((base + "/cwd").c_str(), cwd, sizeof cwd - 1);
        if (n <= 0) continue;
        cwd[n] = 0;
        if (strcmp(cwd, want) != 0) continue;
        ssize_t m = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
        if (m <= 0) continue;
        exe[m] = 0;
        char bin[PATH_MAX];
        if (realpath(QUADREL_BIN, bin) && strcmp(exe, bin) == 0) return (pid_t)atoi(name.c_str());
    }
    return -1;
}

// Whether the run's main thread sleeps in poll: a followed log's wait (its first, at start-up,
// when the drawlog holds no frame).
bool in_poll(pid_t pid)
{
    return pid > 0 && proc_read_some("/proc/" + std::to_string(pid) + "/wchan") == "do_sys_poll";
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

void write_all(int fd, const std::string &bytes)
{
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
}

enum appear_kind { WRITTEN, RENAMED, DIRECTORY_FIRST };
enum end_kind { END_Q, END_SIGNAL };

struct awaited_case {
    const char *name;
    appear_kind appear;
    int format;                    // -1 plain, else a tc_format (gzip flushed after each frame)
    std::vector<std::string> frames;
    std::vector<int> colours;      // of the frames, in order
    end_kind end;
    int signal;                    // END_SIGNAL
    int status;
};

const awaited_case awaited_cases[] = {
    {"made_later_then_q", WRITTEN, -1, {F12, F1, F2}, {12, 1, 2}, END_Q, 0, 0},
    {"made_later_then_SIGTERM", WRITTEN, -1, {F12, F1, F2}, {12, 1, 2}, END_SIGNAL, SIGTERM, 143},
    {"made_later_then_SIGINT", WRITTEN, -1, {F1, F4}, {1, 4}, END_SIGNAL, SIGINT, 130},
    {"renamed_into_place_then_q", RENAMED, -1, {F2, F12, F4}, {2, 12, 4}, END_Q, 0, 0},
    {"gzip_made_later_then_q", WRITTEN, TC_GZIP, {F4, F1, F12}, {4, 1, 12}, END_Q, 0, 0},
    {"a_directory_first_then_the_file", DIRECTORY_FIRST, -1, {F1, F2}, {1, 2}, END_SIGNAL, SIGTERM, 143},
};

void PrintTo(const awaited_case &c, std::ostream *os) { *os << c.name; }

class FollowAwaited : public testing::TestWithParam<awaited_case> {};

// The drawlog is made once the run says it waits and looks at its keys; then a frame is written
// each time the one before it has been drawn and paused at (-s1), and a space goes on from the
// pause. Every frame is played from the file's start, with no line of a replaced file; a
// directory at the name first gets the line of a replacement that cannot be read, once.
TEST_P(FollowAwaited, PlaysEveryFrameOfTheFileMadeLater)
{
    const awaited_case &c = GetParam();
    const int frames = (int)c.frames.size();
    std::vector<std::string> data = c.frames;
    if (c.format >= 0) data = tc_compress_pieces((tc_format)c.format, c.frames, false);
    for (int run = 0; run < 3 && !HasFailure(); ++run) {
        std::string dir = proc_temp_dir("follow-awaited");
        const std::string log = dir + "/run.drw";
        proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
        proc_options o;
        o.cwd = dir;
        o.pty = true;
        o.timeout_seconds = 60;
        int written = 0, stepped = 0, step = 0;
        bool ended = false, waited = false;
        pid_t pid = -1;
        o.on_tick = [&](int master, const std::string &out) {
            if (pid < 0) pid = run_in(dir);
            if (step == 0) {
                // Once the run says it waits and is inside the wait.
                if (out.find(waiting) == std::string::npos || !in_poll(pid)) return;
                if (c.appear == DIRECTORY_FIRST) {
                    ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
                    step = 1;
                    return;
                }
                step = 2;
            }
            if (step == 1) {
                // The directory is told once; then a file takes its place.
                if (out.find(is_directory) == std::string::npos) return;
                ASSERT_EQ(rmdir(log.c_str()), 0);
                step = 2;
            }
            if (step == 2) {
                if (c.appear == RENAMED) {
                    proc_write_file(dir + "/new.drw", data[0]);
                    ASSERT_EQ(rename((dir + "/new.drw").c_str(), log.c_str()), 0);
                } else {
                    proc_write_file(log, data[0]);
                }
                written = 1;
                step = 3;
                return;
            }
            const int shown = proc_count_snapshots(dir + "/snap");
            if (shown > stepped && shown <= frames) {
                // Frame `shown` is drawn and paused at: the next frame, then the key.
                if (written < frames) {
                    int fd = open(log.c_str(), O_WRONLY | O_APPEND);
                    ASSERT_GE(fd, 0);
                    write_all(fd, data[written++]);
                    close(fd);
                }
                stepped = shown;
                write_all(master, shown < frames || c.end != END_Q ? " " : " q");
            }
            if (shown == frames + 1 && !ended) {
                // The closing message, after q.
                write_all(master, "x");
                ended = true;
            }
            waited = waited || (stepped == frames && in_poll(pid));
        };
        if (c.end == END_SIGNAL) {
            o.signal = c.signal;
            // Every frame drawn, and the run back in a wait after the last one's key.
            o.signal_when = [&](const std::string &) { return waited && proc_count_snapshots(dir + "/snap") == frames; };
        }
        proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4", "-s1", "--follow", "--driver=headless", "--snapshots=snap",
                                  "-frun.drw", "-ccolor.txt"},
                                 o);
        EXPECT_FALSE(r.timed_out) << "run " << run;
        EXPECT_EQ(r.status, c.status) << "run " << run;
        EXPECT_EQ(count_of(r.out, waiting + "\r\n"), 1u) << "run " << run << ": " << r.out;
        EXPECT_EQ(count_of(r.out, is_directory + "\r\n"), c.appear == DIRECTORY_FIRST ? 1u : 0u) << r.out;
        EXPECT_EQ(count_of(r.out, "quadrel: "), c.appear == DIRECTORY_FIRST ? 2u : 1u) << "run " << run << ": " << r.out;
        const int snaps = proc_count_snapshots(dir + "/snap");
        EXPECT_EQ(snaps, c.end == END_Q ? frames + 2 : frames) << "run " << run;
        for (int k = 0; k < frames && k < snaps; ++k) {
            char name[32];
            snprintf(name, sizeof name, "/snap/%04d.png", k + 1);
            EXPECT_EQ(snapshot_colour(dir + name, c.colours[(size_t)k]), "") << "run " << run;
        }
        proc_remove_tree(dir);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FollowAwaited, testing::ValuesIn(awaited_cases), case_name());

struct never_case {
    const char *name;
    const char *key;   // typed once the run waits; null: the signal
    int signal;
};

void PrintTo(const never_case &c, std::ostream *os) { *os << c.name; }

const never_case never_cases[] = {
    {"q", "q", 0},
    {"Escape", "\x1b", 0},
    {"SIGINT", nullptr, SIGINT},
    {"SIGTERM", nullptr, SIGTERM},
};

class FollowNeverMade : public testing::TestWithParam<never_case> {};

// A drawlog that never comes: q, Escape and the signals end the wait for it as they end the
// wait at the end of an empty drawlog that exists (the same status: 2 for a key, as the log
// then holds no whole frame; 128 + the signal), and the waiting line is the only one.
TEST_P(FollowNeverMade, EndsAsTheWaitAtTheEndOfAnEmptyFile)
{
    const never_case &c = GetParam();
    int status[2] = {-1, -1};
    for (int exists = 0; exists < 2; ++exists) {
        std::string dir = proc_temp_dir("follow-never");
        proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
        if (exists) proc_write_file(dir + "/run.drw", "");
        proc_options o;
        o.cwd = dir;
        o.pty = true;
        o.timeout_seconds = 60;
        bool in_wait = false, typed = false;
        pid_t pid = -1;
        o.on_tick = [&](int master, const std::string &out) {
            if (pid < 0) pid = run_in(dir);
            in_wait = in_wait || ((exists || out.find(waiting) != std::string::npos) && in_poll(pid));
            if (c.key && in_wait && !typed) {
                // The key, then one for the closing message.
                write_all(master, std::string(c.key) + "x");
                typed = true;
            }
        };
        if (!c.key) {
            o.signal = c.signal;
            o.signal_when = [&](const std::string &) { return in_wait; };
        }
        proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4", "--follow", "--driver=headless", "-frun.drw", "-ccolor.txt"}, o);
        EXPECT_FALSE(r.timed_out) << (exists ? "empty file" : "no file");
        // Ended by the program itself at a wait, not by the signal's default action.
        EXPECT_FALSE(r.signalled) << (exists ? "empty file" : "no file");
        // Only the waiting line (a key may be echoed between two waits, when the terminal is not raw).
        EXPECT_EQ(count_of(r.out, waiting + "\r\n"), exists ? 0u : 1u) << r.out;
        EXPECT_EQ(count_of(r.out, "quadrel: "), exists ? 0u : 1u) << r.out;
        status[exists] = r.status;
        proc_remove_tree(dir);
    }
    EXPECT_EQ(status[0], status[1]);
    EXPECT_EQ(status[0], c.key ? 2 : 128 + c.signal);
}

INSTANTIATE_TEST_SUITE_P(Cases, FollowNeverMade, testing::ValuesIn(never_cases), case_name());

// Without --follow a drawlog that does not exist is refused at once, as ever.
TEST(FollowAwaitedOption, WithoutFollowAMissingDrawlogIsRefused)
{
    std::string dir = proc_temp_dir("follow-missing");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_options o;
    o.cwd = dir;
    proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4", "--driver=headless", "-frun.drw", "-ccolor.txt"}, o);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Error en lectura de archivo - Se espera el archivo run.drw\n");
    EXPECT_EQ(r.err, "quadrel: run.drw: no such file; give the drawlog with -fFILE, or with -f- to read it from standard "
                     "input\n");
    proc_remove_tree(dir);
}

// Standard error not a terminal: the wait goes on without its line (a file made later is
// played), and a run ended by the signal says nothing.
TEST(FollowAwaitedOption, NoWaitingLineOffATerminal)
{
    std::string dir = proc_temp_dir("follow-quiet");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_options o;
    o.cwd = dir;
    o.input = " ";
    o.keep_stdin_open = true;
    o.timeout_seconds = 60;
    // The snapshot folder is made once the drawlog has been opened (its stand-in): the file
    // comes after that.
    bool made = false;
    o.on_tick = [&](int, const std::string &) {
        struct stat st;
        if (made || stat((dir + "/snap").c_str(), &st) != 0) return;
        proc_write_file(dir + "/run.drw", F12);
        made = true;
    };
    o.signal = SIGTERM;
    o.signal_when = [&](const std::string &) { return proc_count_snapshots(dir + "/snap") >= 1; };
    proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4", "-s1", "--follow", "--driver=headless", "--snapshots=snap",
                              "-frun.drw", "-ccolor.txt"},
                             o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 143);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    ASSERT_GE(proc_count_snapshots(dir + "/snap"), 1);
    EXPECT_EQ(snapshot_colour(dir + "/snap/0001.png", 12), "");
    proc_remove_tree(dir);
}

} // namespace
