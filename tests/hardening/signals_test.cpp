// signals_test.cpp: the ways a run is cut short from outside, played by the built quadrel:
// SIGINT and SIGTERM while drawing, at a pause, at the closing message and while the drawlog's
// writer is silent; standard input closed at a pause; standard output closed or a broken pipe;
// and the terminal under a pseudo-terminal, which must be left exactly as it was found.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "case_name.h"
#include "run_process.h"
#include "wait_until.h"

namespace {

const std::string frame_2x3 = "1 2 3\n4 5 6\n";

bool sanitizer_quiet(const std::string &err)
{
    return err.find("Sanitizer") == std::string::npos && err.find("runtime error") == std::string::npos;
}

// A FIFO writer: `head` once, then `body` over and over (forever when body is not empty), or
// silence with the FIFO held open for `hold_seconds`.
pid_t fifo_writer(const std::string &path, const std::string &head, const std::string &body, int hold_seconds)
{
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0) _exit(1);
        if (write(fd, head.data(), head.size()) < 0) _exit(0);
        if (!body.empty())
            for (;;)
                if (write(fd, body.data(), body.size()) < 0) _exit(0);
        sleep((unsigned)hold_seconds); // the silence is what the program meets, not a wait for it
        _exit(0);
    }
    return pid;
}

void reap(pid_t pid)
{
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

enum interrupt_place { AT_DRAWING, AT_PAUSE, AT_CLOSING, AT_SILENT_WRITER };

struct interrupt_case {
    const char *name;
    int sig;
    interrupt_place place;
    int status;
};

// Test names in listings: the case's name, not its bytes.
void PrintTo(const interrupt_case &c, std::ostream *os) { *os << c.name; }

const interrupt_case interrupt_cases[] = {
    {"sigint_while_drawing", SIGINT, AT_DRAWING, 130},
    {"sigterm_while_drawing", SIGTERM, AT_DRAWING, 143},
    {"sigint_at_a_pause", SIGINT, AT_PAUSE, 130},
    {"sigterm_at_a_pause", SIGTERM, AT_PAUSE, 143},
    {"sigint_at_the_closing_message", SIGINT, AT_CLOSING, 130},
    {"sigterm_at_the_closing_message", SIGTERM, AT_CLOSING, 143},
    {"sigint_while_waiting_for_drawlog_data", SIGINT, AT_SILENT_WRITER, 130},
    {"sigterm_while_waiting_for_drawlog_data", SIGTERM, AT_SILENT_WRITER, 143},
};

class Interrupts : public testing::TestWithParam<interrupt_case> {};

TEST_P(Interrupts, EndCleanlyWithTheSignalsStatus)
{
    const interrupt_case &c = GetParam();
    std::string dir = proc_temp_dir(c.name);
    proc_write_file(dir + "/color.txt", "[ 0 , 9 ] 2\n");
    std::string log = dir + "/log.drw";
    pid_t writer = 0;
    proc_options o;
    std::vector<std::string> argv = {QUADREL_BIN, "--driver=headless", "--snapshots=" + dir + "/snaps", "-flog.drw", "-ccolor.txt"};
    o.cwd = dir;
    o.keep_stdin_open = true; // every key wait blocks
    o.signal = c.sig;
    o.timeout_seconds = 60;
    std::string first_snapshot = dir + "/snaps/0001.png";
    auto snapshot_taken = [first_snapshot](const std::string &) { return access(first_snapshot.c_str(), F_OK) == 0; };
    switch (c.place) {
    case AT_DRAWING: {
        // An endless stream of 300 x 300 frames: the program is always reading or drawing.
        mkfifo(log.c_str(), 0666);
        std::string frame;
        for (int k = 0; k < 300 * 300; ++k) frame += k % 300 == 299 ? "1\n" : "1 ";
        writer = fifo_writer(log, "", frame, 0);
        argv.insert(argv.end(), {"-x300", "-y300"});
        o.signal_after = 1.0;
        break;
    }
    case AT_PAUSE:
        proc_write_file(log, frame_2x3 + frame_2x3);
        argv.insert(argv.end(), {"-x2", "-y3", "-s1"});
        o.signal_when = snapshot_taken;
        break;
    case AT_CLOSING:
        proc_write_file(log, frame_2x3);
        argv.insert(argv.end(), {"-x2", "-y3"});
        o.signal_when = snapshot_taken;
        break;
    case AT_SILENT_WRITER:
        // One frame, then a writer that keeps the FIFO open and writes nothing more for 10 s.
        mkfifo(log.c_str(), 0666);
        writer = fifo_writer(log, frame_2x3, "", 10);
        argv.insert(argv.end(), {"-x2", "-y3"});
        o.signal_after = 1.0;
        break;
    }
    proc_result r = proc_run(argv, o);
    reap(writer);
    ASSERT_TRUE(r.signal_sent);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Ended by the program itself at a safe point (window closed, output flushed), not by the
    // grace alarm that re-raises the signal.
    EXPECT_FALSE(r.signalled);
    EXPECT_LT(r.seconds - r.signal_at, 3.0) << "the program went on " << r.seconds - r.signal_at << " s after the signal";
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(sanitizer_quiet(r.err)) << r.err;
    // No picture is left half-written: only whole numbered PNG files.
    for (const std::string &name : proc_list_dir(dir + "/snaps"))
        EXPECT_EQ(name.size(), 8u) << name;
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, Interrupts, testing::ValuesIn(interrupt_cases), case_name());

// Standard input closed while the run pauses: its end reads as Escape, so the run plays
// through: the first pause and the closing message each take one picture, the end one more.
TEST(StandardStreams, StdinClosedAtAPausePlaysThrough)
{
    std::string dir = proc_temp_dir("stdin");
    proc_write_file(dir + "/color.txt", "[ 0 , 9 ] 2\n");
    proc_write_file(dir + "/log.drw", frame_2x3 + frame_2x3 + frame_2x3);
    for (bool closed : {true, false}) {
        proc_remove_tree(dir + "/snaps");
        proc_options o;
        std::vector<std::string> argv = {QUADREL_BIN, "--driver=headless", "--snapshots=snaps", "-flog.drw", "-ccolor.txt", "-x2", "-y3", "-s1"};
        o.cwd = dir;
        o.close_stdin = closed; // or an empty pipe that ends at once
        proc_result r = proc_run(argv, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(sanitizer_quiet(r.err)) << r.err;
        EXPECT_EQ(proc_list_dir(dir + "/snaps").size(), 3u);
    }
    proc_remove_tree(dir);
}

struct stdout_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    bool writes; // writes on standard output (so a broken pipe may end it by SIGPIPE)
    const char *err = ""; // standard error, exactly
};

const char no_display_line[] = "quadrel: no display could be opened; to play without one use --driver=headless "
                               "with --snapshots=DIR or --export=FILE\n";

// Test names in listings: the case's name, not its bytes.
void PrintTo(const stdout_case &c, std::ostream *os) { *os << c.name; }

const stdout_case stdout_cases[] = {
    {"help", {"-h"}, 255, true},
    {"long_help", {"--help"}, 0, true},
    {"warning", {"-q"}, 255, true},
    {"missing_drawlog", {"--driver=headless", "-fnone.drw", "-ccolor.txt"}, 255, true,
     "quadrel: none.drw: no such file; give the drawlog with -fFILE, or with -f- to read it from standard input\n"},
    {"playback", {"--driver=headless", "-flog.drw", "-ccolor.txt", "-x2", "-y3"}, 0, false},
    {"no_display", {"-flog.drw", "-ccolor.txt", "-x2", "-y3"}, 1, true, no_display_line},
};

class ClosedStdout : public testing::TestWithParam<stdout_case> {};

// With standard output closed, or a pipe whose reader has gone, the program ends as it would
// otherwise (a broken pipe may also end it by SIGPIPE, as any filter), with nothing on stderr
// but the lines it always writes there.
TEST_P(ClosedStdout, EndsAsUsual)
{
    const stdout_case &c = GetParam();
    std::string dir = proc_temp_dir(c.name);
    proc_write_file(dir + "/color.txt", "[ 0 , 9 ] 2\n");
    proc_write_file(dir + "/log.drw", frame_2x3);
    for (int broken = 0; broken < 2; ++broken) {
        proc_options o;
        std::vector<std::string> argv = {QUADREL_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        o.cwd = dir;
        o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
        o.close_stdout = !broken;
        o.stdout_broken = broken;
        proc_result r = proc_run(argv, o);
        if (broken && c.writes && r.status == 128 + SIGPIPE) {
            EXPECT_TRUE(r.signalled);
        } else {
            EXPECT_EQ(r.status, c.status) << (broken ? "broken pipe: " : "closed: ") << r.err;
        }
        // Ended by SIGPIPE, it may not have come as far as its standard-error lines.
        if (broken && r.signalled && r.status == 128 + SIGPIPE && r.err.empty()) continue;
        EXPECT_EQ(r.err, c.err) << (broken ? "broken pipe" : "closed");
    }
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedStdout, testing::ValuesIn(stdout_cases), case_name());

// The user's own pipeline: quadrel -h | head -c1 shows "Q"; quadrel ends by the help's status
// or by SIGPIPE, and says nothing on standard error.
TEST(StandardStreams, HelpIntoHeadOfOneByte)
{
    proc_result r = proc_run({"/bin/bash", "-c", std::string("'") + QUADREL_BIN + "' -h | head -c1; echo \" ${PIPESTATUS[0]}\""});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == "Q 255\n" || r.out == "Q 141\n") << r.out;
    EXPECT_EQ(r.err, "");
}

bool same_modes(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

enum pty_end { PTY_KEY, PTY_SIGINT, PTY_SIGTERM };

struct pty_case {
    const char *name;
    bool headless;   // headless playback with a pause (else the graphics failure path)
    pty_end end;
    int status;
};

// Test names in listings: the case's name, not its bytes.
void PrintTo(const pty_case &c, std::ostream *os) { *os << c.name; }

const pty_case pty_cases[] = {
    {"graphics_error_then_a_key", false, PTY_KEY, 1},
    {"graphics_error_then_sigint", false, PTY_SIGINT, 130},
    {"graphics_error_then_sigterm", false, PTY_SIGTERM, 143},
    {"headless_pause_then_keys", true, PTY_KEY, 0},
    {"headless_pause_then_sigint", true, PTY_SIGINT, 130},
    {"headless_pause_then_sigterm", true, PTY_SIGTERM, 143},
};

class Terminal : public testing::TestWithParam<pty_case> {};

// The key wait reads the terminal raw (no echo, no line buffering); on every way out the
// terminal's modes are given back exactly.
TEST_P(Terminal, IsRawAtTheWaitAndRestoredAfter)
{
    const pty_case &c = GetParam();
    std::string dir = proc_temp_dir(c.name);
    proc_write_file(dir + "/color.txt", "[ 0 , 9 ] 2\n");
    proc_write_file(dir + "/log.drw", frame_2x3);
    proc_options o;
    o.cwd = dir;
    o.pty = true;
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    o.timeout_seconds = 60;
    std::vector<std::string> argv;
    if (c.headless)
        argv = {QUADREL_BIN, "--driver=headless", "--snapshots=snaps", "-flog.drw", "-ccolor.txt", "-x2", "-y3", "-s1"};
    else
        // Named: without a display, automatic detection would now play in the terminal.
        argv = {QUADREL_BIN, "--driver=window", "-flog.drw", "-ccolor.txt", "-x2", "-y3"};
    // The run's key wait number n (from 1) has come: the prompt is on the terminal (graphics
    // error, its only wait) or the wait's picture is taken (headless: the pause, then the
    // closing message).
    auto waiting = [&](int n, const std::string &out) {
        char snap[32];
        snprintf(snap, sizeof snap, "/snaps/%04d.png", n);
        return c.headless ? access((dir + snap).c_str(), F_OK) == 0
                          : n == 1 && out.find("Press any key to halt") != std::string::npos;
    };
    auto raw = [](int master) {
        termios now;
        return tcgetattr(master, &now) == 0 && !(now.c_lflag & ICANON) && !(now.c_lflag & ECHO);
    };
    bool saw_raw = false, checked = false;
    int keys_typed = 0;
    wait_clock first_wait;
    o.on_tick = [&](int master, const std::string &out) {
        if (!waiting(keys_typed + 1, out)) return;
        if (!checked) {
            // The wait itself follows its picture or its prompt at once: the terminal turns raw.
            saw_raw = raw(master);
            if (!saw_raw && !first_wait.passed(wait_deadline_s)) return;
            checked = true;
        }
        // One key per wait, typed while the terminal is raw, so that the terminal never echoes it.
        if (c.end == PTY_KEY && keys_typed < 3 && raw(master) && write(master, "@", 1) == 1) ++keys_typed;
    };
    if (c.end != PTY_KEY) {
        o.signal = c.end == PTY_SIGINT ? SIGINT : SIGTERM;
        o.signal_when = [&](const std::string &) { return checked; };
    }
    proc_result r = proc_run(argv, o);
    EXPECT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(checked) << "the program never reached its key wait: " << r.out;
    EXPECT_TRUE(saw_raw) << "the terminal was not raw at the key wait";
    ASSERT_TRUE(r.have_termios);
    EXPECT_TRUE(same_modes(r.term_before, r.term_after)) << "the terminal's modes were not given back";
    if (!c.headless) {
        EXPECT_NE(r.out.find("Graphics error: Graphics hardware not detected\r\n"), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.out.find("@"), std::string::npos) << "a key was echoed: " << r.out;
    EXPECT_TRUE(sanitizer_quiet(r.out)) << r.out;
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, Terminal, testing::ValuesIn(pty_cases), case_name());

} // namespace
