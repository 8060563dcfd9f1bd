// stdin_keys_test.cpp: a drawlog on standard input (-f-, -f/dev/stdin, standard input redirected
// from the drawlog itself) and where the keys come from then: the controlling terminal, typed
// on a pseudo-terminal at each wait, or, without a terminal, nowhere (every wait passes as after
// Escape). One table; each row checks standard output and error byte for byte, the status, the
// number of key waits (headless snapshots) and every cell of the last frame in the closing
// snapshot, which shows at once whether a key read took a byte of the drawlog.
#include "graphics.h"
#include "png_read.h"
#include "run_process.h"
#include "case_name.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string examples = QUADREL_EXAMPLES;

// Large enough that the drawlog is still arriving through the pipe (64 KiB) when the first key
// wait comes: a key read from standard input would then take one of its bytes.
enum { ROWS = 100, COLS = 100, FRAMES = 12 };

int cell(int f, int i, int j) { return (i * 3 + j + f) % 4; }

std::string drawlog()
{
    std::string s;
    for (int f = 1; f <= FRAMES; ++f)
        for (int i = 1; i <= ROWS; ++i) {
            for (int j = 1; j <= COLS; ++j) {
                s += (char)('0' + cell(f, i, j));
                s += j < COLS ? ' ' : '\n';
            }
        }
    return s;
}

// Palette colours of the values 0..3 in examples/sandpile_color.txt.
const int value_colour[4] = {1, 14, 10, 12};

enum stdin_kind {
    STDIN_LOG,        // the drawlog is written to standard input (a pipe)
    STDIN_KEYS,       // `keys` are written to standard input; the drawlog is the file salidaF.drw
    STDIN_REDIRECTED, // standard input is salidaF.drw itself (a shell's < salidaF.drw)
    STDIN_CLOSED,     // no standard input at all
    STDIN_SOCKET,     // the drawlog is written to a socket that is standard input
};

enum terminal_kind {
    TTY_NONE,   // no controlling terminal
    TTY_SILENT, // a controlling terminal nobody types on
    TTY_TYPED,  // a controlling terminal on which `keys` are typed, one at each wait
};

struct stdin_case {
    const char *name;
    std::vector<std::string> args;
    stdin_kind input;
    terminal_kind terminal;
    std::string keys;
    std::string after_log; // bytes after the drawlog on standard input
    int status;
    const char *out;
    std::string err;
    int snapshots;         // key waits with graphics open (the closing one included) + the one at
                           // closegraph; 0: no graphics
    bool log_file_named_dash = false; // the drawlog is the file "-" (given as -f./-)
};

const std::string log_end = std::to_string(ROWS * FRAMES + 1);

const stdin_case cases[] = {
    {"pipe to -f/dev/stdin without a terminal: every wait passes", {"-f/dev/stdin"}, STDIN_LOG, TTY_NONE, "", "", 0,
     "", "", 3},
    {"pipe to -f- without a terminal: every wait passes", {"-f-"}, STDIN_LOG, TTY_NONE, "", "", 0, "", "", 3},
    {"pipe to -f- with keys typed on the terminal", {"-f-"}, STDIN_LOG, TTY_TYPED, std::string(FRAMES + 1, 'a'), "", 0,
     "", "", FRAMES + 2},
    {"pipe to -f/dev/stdin, Escape typed on the terminal", {"-f/dev/stdin"}, STDIN_LOG, TTY_TYPED, "\x1b" "a", "", 0,
     "", "", 3},
    {"standard input redirected from the drawlog file", {"-fsalidaF.drw"}, STDIN_REDIRECTED, TTY_NONE, "", "", 0, "",
     "", 3},
    {"drawlog a file: keys still come from standard input", {"-fsalidaF.drw"}, STDIN_KEYS, TTY_SILENT, "ab", "", 0,
     "", "", 5},
    {"-f./- reads the file named -, keys from standard input", {"-f./-"}, STDIN_KEYS, TTY_NONE, "a", "", 0, "", "", 4,
     true},
    {"socket to -f- without a terminal: every wait passes", {"-f-"}, STDIN_SOCKET, TTY_NONE, "", "", 0, "", "", 3},
    {"-f- with no standard input", {"-f-"}, STDIN_CLOSED, TTY_NONE, "", "", 255,
     "Error en lectura de archivo - Se espera el archivo -\n", "", 0},
    {"-f- names standard input <stdin> where reading stops", {"-f-"}, STDIN_LOG, TTY_NONE, "", "x\n", 2, "",
     "quadrel: <stdin>:" + log_end + ":1: reading stopped: 'x' cannot begin a number\n", 3},
};

void PrintTo(const stdin_case &c, std::ostream *os) { *os << c.name; }

class StdinKeys : public testing::TestWithParam<stdin_case> {};

TEST_P(StdinKeys, AsTheTableSays)
{
    const stdin_case &c = GetParam();
    const std::string dir = proc_temp_dir("viewer-stdin");
    const std::string log = drawlog();
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/sandpile_color.txt"));
    if (c.input == STDIN_KEYS || c.input == STDIN_REDIRECTED || c.input == STDIN_SOCKET)
        proc_write_file(dir + "/salidaF.drw", log);
    if (c.log_file_named_dash) proc_write_file(dir + "/-", log);

    std::vector<std::string> argv = {QUADREL_BIN, "-x100", "-y100", "-e1", "-s1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("--driver=headless");
    argv.push_back("--snapshots=snap");
    if (c.input == STDIN_REDIRECTED) {
        argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" < salidaF.drw"});
    }
    if (c.input == STDIN_SOCKET) {
        // A socket cannot be opened by name (/dev/stdin gives ENXIO): the program must read
        // the descriptor it was given.
        const char *feeder = "import os, socket, subprocess, sys\n"
                             "a, b = socket.socketpair()\n"
                             "p = subprocess.Popen(sys.argv[1:], stdin=b)\n"
                             "b.close()\n"
                             "a.sendall(open('salidaF.drw', 'rb').read())\n"
                             "a.shutdown(socket.SHUT_WR)\n"
                             "sys.exit(p.wait() & 255)\n";
        argv.insert(argv.begin(), {"/usr/bin/python3", "-c", feeder});
    }

    proc_options opt;
    opt.cwd = dir;
    opt.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    opt.timeout_seconds = 60;
    opt.new_session = true;
    opt.ctty = c.terminal != TTY_NONE;
    opt.close_stdin = c.input == STDIN_CLOSED;
    if (c.input == STDIN_LOG) opt.input = log + c.after_log;
    if (c.input == STDIN_KEYS) opt.input = c.keys;
    size_t typed = 0;
    if (c.terminal == TTY_TYPED) {
        // One key each time a new key-wait snapshot has been written (the program then waits).
        opt.on_tick = [&](int master, const std::string &) {
            if (typed < c.keys.size() && proc_count_snapshots(dir + "/snap") > (int)typed) {
                if (write(master, &c.keys[typed], 1) == 1) ++typed;
            }
        };
    }
    proc_result r = proc_run(argv, opt);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    const int snaps = proc_count_snapshots(dir + "/snap");
    EXPECT_EQ(snaps, c.snapshots);
    if (opt.ctty) {
        ASSERT_TRUE(r.have_termios);
        EXPECT_EQ(r.term_after.c_lflag, r.term_before.c_lflag) << "the terminal is left as it was found";
        EXPECT_EQ(r.term_after.c_iflag, r.term_before.c_iflag);
    }

    if (c.snapshots > 0 && snaps > 0) {
        // The closing snapshot shows the last frame: every cell in its colour, none shifted.
        char name[32];
        snprintf(name, sizeof name, "/snap/%04d.png", snaps);
        png_picture pic = png_read_rgb(dir + name);
        ASSERT_TRUE(pic.ok);
        long wrong = 0;
        for (int i = 1; i <= ROWS; ++i)
            for (int j = 1; j <= COLS; ++j)
                wrong += pic.rgb[(size_t)i * pic.width + j] != gfx_palette_rgb(value_colour[cell(FRAMES, i, j)]);
        EXPECT_EQ(wrong, 0) << "cells of the last frame not in their colour";
    }
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, StdinKeys, testing::ValuesIn(cases), case_name());

} // namespace

namespace {

// The drawlog typed at the terminal that is standard input: no key is read from that terminal
// (its bytes are the drawlog), so every wait passes, and the frames come whole.
TEST(StdinKeysTyped, DrawlogTypedAtTheTerminalIsNeverTakenForKeys)
{
    const std::string dir = proc_temp_dir("viewer-stdin-tty");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/sandpile_color.txt"));
    proc_options opt;
    opt.cwd = dir;
    opt.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    opt.timeout_seconds = 30;
    opt.pty = true;
    // Two 2 x 3 frames typed line by line, then the end of the input (Ctrl-D at a line start).
    const std::vector<std::string> lines = {"0 1 2\n", "3 0 1\n", "2 3 0\n", "1 2 3\n", "\x04"};
    size_t typed = 0;
    opt.on_tick = [&](int master, const std::string &) {
        if (typed < lines.size() && write(master, lines[typed].data(), lines[typed].size()) > 0) ++typed;
    };
    proc_result r = proc_run({QUADREL_BIN, "-x2", "-y3", "-e1", "-s1", "-f-", "--driver=headless", "--snapshots=snap"}, opt);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.out;
    // The first pause passes as after Escape, later ones do not wait; then the closing wait and
    // closegraph.
    EXPECT_EQ(proc_count_snapshots(dir + "/snap"), 3);
    png_picture pic = png_read_rgb(dir + "/snap/0003.png");
    ASSERT_TRUE(pic.ok);
    const int last[2][3] = {{2, 3, 0}, {1, 2, 3}};
    for (int i = 1; i <= 2; ++i)
        for (int j = 1; j <= 3; ++j)
            EXPECT_EQ(pic.rgb[(size_t)i * pic.width + j], gfx_palette_rgb(value_colour[last[i - 1][j - 1]])) << i << "," << j;
    ASSERT_TRUE(r.have_termios);
    EXPECT_EQ(r.term_after.c_lflag, r.term_before.c_lflag);
    proc_remove_tree(dir);
}

} // namespace
