// keys_test.cpp: the layer at process level through gfx_probe: key codes from standard input
// and from a terminal, the end-of-input Escape, snapshots, interrupts and their exit statuses,
// and automatic detection without a display.
#include "graphics.h"
#include "picture.h"
#include "png_read.h"
#include "run_process.h"
#include "wait_until.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// In sanitizer runs the leak checker lists the suppressions it used on standard error; the
// probes' standard error is compared whole, so that list is turned off for them.
std::string quiet_lsan()
{
    const char *o = getenv("LSAN_OPTIONS");
    return std::string("LSAN_OPTIONS=") + (o && *o ? std::string(o) + ":" : "") + "print_suppressions=0";
}

proc_result probe(std::vector<std::string> steps, const std::string &input = "", bool close_stdin = false)
{
    steps.insert(steps.begin(), GFX_PROBE);
    proc_options opt;
    opt.set_env = {quiet_lsan()};
    opt.input = input;
    opt.close_stdin = close_stdin;
    opt.timeout_seconds = 30;
    return proc_run(steps, opt);
}

std::string keys_text(const std::vector<int> &codes)
{
    std::string s;
    for (int c : codes) s += "key " + std::to_string(c) + "\n";
    return s;
}

TEST(HeadlessKeys, OneByteOneKeyThenEscapeAtTheEnd)
{
    struct { std::string input; int n; std::vector<int> codes; } cases[] = {
        {"", 2, {27, 27}},
        {"a", 3, {97, 27, 27}},
        {"aA\r\x1b", 4, {97, 65, 13, 27}},
        {std::string("\0\xff\x08\t\n ~", 7), 8, {0, 255, 8, 9, 10, 32, 126, 27}},
        {"\x1b[A", 3, {27, 91, 65}}, // bytes, not a terminal: no escape sequences
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.input);
        proc_result r = probe({"--backend", "headless", "init", "keys", std::to_string(c.n), "close"}, c.input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "backend 0\ninit 0 ok\n" + keys_text(c.codes));
        // The same without graphics: standard input bytes as they come.
        r = probe({"keys", std::to_string(c.n)}, c.input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, keys_text(c.codes));
    }
}

TEST(HeadlessKeys, NoStandardInputAtAllIsEscape)
{
    proc_result r = probe({"--backend", "headless", "init", "keys", "2"}, "", true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "backend 0\ninit 0 ok\n" + keys_text({27, 27}));
}

class Snapshots : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override { dir = proc_temp_dir("gfx-snapshots"); }
    void TearDown() override { proc_remove_tree(dir); }
};

// The picture as the screen holds it, as 0xRRGGBB pixels.
std::vector<uint32_t> reference_picture()
{
    gfx_use_backend("headless");
    int driver = 0, mode = 0;
    initgraph(&driver, &mode, "");
    picture_draw();
    std::vector<uint32_t> rgb(640 * 480);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) rgb[(size_t)y * 640 + x] = gfx_palette_rgb(gfx_getpixel(x, y));
    closegraph();
    gfx_use_backend("auto");
    return rgb;
}

TEST_F(Snapshots, OneAtEveryKeyWaitAndOneAtClosegraphNumberedInOrder)
{
    std::string snaps = dir + "/made/here";
    proc_result r = probe({"--backend", "headless", "--snapshots", snaps, "init", "picture", "wait",
                           "keys", "1", "frames", "1", "close"},
                          "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "backend 0\nsnapshots 0\ninit 0 ok\nkey 27\n");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(proc_list_dir(snaps), (std::vector<std::string>{"0001.png", "0002.png", "0003.png"}));
    std::vector<uint32_t> want = reference_picture();
    png_picture p1 = png_read_rgb(snaps + "/0001.png");
    png_picture p2 = png_read_rgb(snaps + "/0002.png");
    png_picture p3 = png_read_rgb(snaps + "/0003.png");
    ASSERT_TRUE(p1.ok && p2.ok && p3.ok);
    EXPECT_EQ(p1.width, 640);
    EXPECT_EQ(p1.height, 480);
    EXPECT_TRUE(p1.rgb == want);
    EXPECT_TRUE(p2.rgb == want);
    EXPECT_FALSE(p3.rgb == want); // the frame drawn after the last wait is in the closing picture
    EXPECT_EQ(p3.rgb[0], gfx_palette_rgb(0));
    EXPECT_EQ(p3.rgb[1], gfx_palette_rgb(1));
    EXPECT_EQ(p3.rgb[200 * 640 + 200], want[200 * 640 + 200]);
}

TEST_F(Snapshots, WriteFailureIsAnErrorLineNamingTheFileAndStatus1)
{
    // A file size limit stands in for a full disk: the PNG write fails part way through.
    proc_result r = probe({"--backend", "headless", "--snapshots", dir, "--fsize", "3000", "init", "picture",
                           "print", "drawn", "wait", "print", "not reached"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "backend 0\nsnapshots 0\ninit 0 ok\ndrawn");
    EXPECT_EQ(r.err, "quadrel: " + dir + "/0001.png: cannot write the screen snapshot: File too large\n");
    EXPECT_TRUE(proc_list_dir(dir).empty()); // no partial PNG, no temporary file
}

TEST_F(Snapshots, UnusableFolderIsReportedBeforeDrawing)
{
    proc_write_file(dir + "/plain", "x");
    proc_result r = probe({"--snapshots", dir + "/plain/pictures", "--snapshots", dir + "/plain"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "snapshots " + std::to_string(ENOTDIR) + "\nsnapshots " + std::to_string(ENOTDIR) + "\n");
}

TEST_F(Snapshots, InterruptWithGraphicsOpenEndsCleanlyWithItsStatus)
{
    struct { int sig, status; } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.sig);
        proc_result r = probe({"--backend", "headless", "--snapshots", dir, "init", "print", "partial line",
                               "raise", std::to_string(c.sig), "spin"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(r.signalled); // ended by exit, so output is flushed
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, "backend 0\nsnapshots 0\ninit 0 ok\npartial line");
        EXPECT_TRUE(proc_list_dir(dir).empty()); // an interrupted run writes no further picture
    }
}

TEST(Interrupt, BlockedOutsideTheLayerTheSignalEndsTheProgramWithinASecond)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        auto t0 = std::chrono::steady_clock::now();
        proc_result r = probe({"--backend", "headless", "init", "raise", std::to_string(sig), "block"});
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_TRUE(r.signalled);
        EXPECT_EQ(r.status, 128 + sig);
        EXPECT_FALSE(r.timed_out);
        EXPECT_LT(seconds, 5.0);
    }
}

TEST(Interrupt, WithoutGraphicsTheSignalEndsTheProgram)
{
    // Before any key wait (no handlers yet), and after one (handlers in place, but no graphics
    // and no wait to end cleanly from): either way the program ends by the signal itself.
    for (std::vector<std::string> steps : {std::vector<std::string>{"print", "x"},
                                           std::vector<std::string>{"keys", "1", "print", "x"}}) {
        steps.insert(steps.end(), {"raise", std::to_string(SIGTERM), "print", "not reached"});
        proc_result r = probe(steps, "a");
        EXPECT_TRUE(r.signalled);
        EXPECT_EQ(r.status, 143);
        EXPECT_EQ(r.out.find("not reached"), std::string::npos);
    }
}

TEST(Detection, NoDisplayGivesMinus2)
{
    for (const char *backend : {"auto", "window"}) {
        SCOPED_TRACE(backend);
        proc_options opt;
        opt.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
        opt.set_env = {quiet_lsan()};
        opt.timeout_seconds = 30;
        proc_result r = proc_run({GFX_PROBE, "--backend", backend, "init"}, opt);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "backend 0\ninit -2 Graphics hardware not detected\n");
        EXPECT_EQ(r.err, "");
    }
    // A display named but with no server behind it, and an empty DISPLAY, are no display either.
    for (const char *display : {"DISPLAY=:4711", "DISPLAY="}) {
        SCOPED_TRACE(display);
        proc_options opt;
        opt.unset_env = {"WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
        opt.set_env = {display, quiet_lsan()};
        opt.timeout_seconds = 30;
        proc_result r = proc_run({GFX_PROBE, "init"}, opt);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "init -2 Graphics hardware not detected\n");
        EXPECT_EQ(r.err, "");
    }
}

// A probe on a pseudo-terminal of its own, as a user at a terminal runs it.
struct pty_child {
    pid_t pid = -1;
    int master = -1;
    int slave = -1; // the parent's own handle, to look at the terminal's settings
    std::string out;
};

pty_child pty_start(std::vector<std::string> steps)
{
    pty_child c;
    steps.insert(steps.begin(), GFX_PROBE);
    c.pid = forkpty(&c.master, nullptr, nullptr, nullptr);
    if (c.pid == 0) {
        std::vector<char *> argv;
        for (auto &s : steps) argv.push_back(s.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (c.pid > 0) c.slave = open(ptsname(c.master), O_RDWR | O_NOCTTY);
    return c;
}

// The settings a new pseudo-terminal starts with: what every probe must leave behind.
termios fresh_settings()
{
    int m, s;
    termios t = {};
    if (openpty(&m, &s, nullptr, nullptr, nullptr) == 0) {
        tcgetattr(s, &t);
        close(s);
        close(m);
    }
    return t;
}

termios pty_settings(const pty_child &c)
{
    termios t = {};
    tcgetattr(c.slave, &t);
    return t;
}

// Waits until the probe has put its terminal in raw mode (it is waiting for a key).
bool pty_wait_raw(const pty_child &c)
{
    return wait_for([&] { return !(pty_settings(c).c_lflag & (ECHO | ICANON)); }, wait_deadline_s, 0.005);
}

// Reads output until it holds `needle` (after dropping carriage returns) or 10 s pass.
bool pty_read_until(pty_child &c, const std::string &needle)
{
    for (int i = 0; i < 1000; ++i) {
        std::string clean;
        for (char ch : c.out)
            if (ch != '\r') clean += ch;
        if (clean.find(needle) != std::string::npos) return true;
        pollfd p = {c.master, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            char buf[256];
            ssize_t n = read(c.master, buf, sizeof buf);
            if (n <= 0) return false;
            c.out.append(buf, (size_t)n);
        }
    }
    return false;
}

int pty_finish(pty_child &c)
{
    int st = 0;
    bool done = false;
    // Keep draining the output so the child never blocks on a full terminal; 10 s at most.
    for (int i = 0; i < 1000 && !done; ++i) {
        done = waitpid(c.pid, &st, WNOHANG) == c.pid;
        pollfd p = {c.master, POLLIN, 0};
        if (poll(&p, 1, done ? 0 : 10) > 0) {
            char buf[256];
            ssize_t n = read(c.master, buf, sizeof buf);
            if (n > 0) c.out.append(buf, (size_t)n);
        }
    }
    if (!done) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, &st, 0);
    }
    for (;;) { // what is left, without blocking
        pollfd p = {c.master, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) break;
        char buf[256];
        ssize_t n = read(c.master, buf, sizeof buf);
        if (n <= 0) break;
        c.out.append(buf, (size_t)n);
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void pty_close(pty_child &c)
{
    if (c.slave >= 0) close(c.slave);
    if (c.master >= 0) close(c.master);
}

std::string without_cr(const std::string &s)
{
    std::string r;
    for (char ch : s)
        if (ch != '\r') r += ch;
    return r;
}

TEST(TerminalKeys, RawWithoutEchoAndFunctionKeysAsZeroThenScanCode)
{
    struct { std::string bytes; std::vector<int> codes; } cases[] = {
        {"x", {120}}, {"Q", {81}}, {"\r", {13}}, {"\x7f", {8}}, {"\t", {9}},
        {"\x1b[A", {0, 72}}, {"\x1b[B", {0, 80}}, {"\x1b[C", {0, 77}}, {"\x1b[D", {0, 75}},
        {"\x1bOA", {0, 72}}, {"\x1b[H", {0, 71}}, {"\x1b[F", {0, 79}}, {"\x1b[1~", {0, 71}},
        {"\x1b[2~", {0, 82}}, {"\x1b[3~", {0, 83}}, {"\x1b[5~", {0, 73}}, {"\x1b[6~", {0, 81}},
        {"\x1bOP", {0, 59}}, {"\x1bOS", {0, 62}}, {"\x1b[15~", {0, 63}}, {"\x1b[21~", {0, 68}},
        {"\x1b[23~", {0, 133}}, {"\x1b[24~", {0, 134}}, {"\x1b[1;5A", {0, 72}}, {"\x1b[[A", {0, 59}},
        {"\x1b", {27}},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.bytes));
        pty_child c = pty_start({"print", "go\n", "keys", std::to_string(k.codes.size())});
        ASSERT_GT(c.pid, 0);
        termios before = fresh_settings();
        ASSERT_TRUE(pty_wait_raw(c));
        ASSERT_EQ(write(c.master, k.bytes.data(), k.bytes.size()), (ssize_t)k.bytes.size());
        EXPECT_TRUE(pty_read_until(c, keys_text(k.codes)));
        EXPECT_EQ(pty_finish(c), 0);
        // Nothing echoed: only the probe's own lines are on the terminal.
        EXPECT_EQ(without_cr(c.out), "go\n" + keys_text(k.codes));
        termios after = pty_settings(c);
        EXPECT_EQ(after.c_lflag, before.c_lflag); // the terminal is left as it was found
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        pty_close(c);
    }
}

TEST(TerminalKeys, UnknownSequenceIsSkippedAndTheNextKeyCounts)
{
    pty_child c = pty_start({"keys", "1"});
    ASSERT_GT(c.pid, 0);
    ASSERT_TRUE(pty_wait_raw(c));
    std::string bytes = "\x1b[99~z";
    ASSERT_EQ(write(c.master, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    EXPECT_TRUE(pty_read_until(c, "key 122\n"));
    EXPECT_EQ(pty_finish(c), 0);
    EXPECT_EQ(without_cr(c.out), "key 122\n");
    pty_close(c);
}

TEST(TerminalKeys, InterruptDuringAWaitRestoresTheTerminal)
{
    struct { const char *how; int status; } cases[] = {{"ctrl-c", 130}, {"sigterm", 143}, {"sighup-graphics", 129}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.how);
        bool graphics = !strcmp(k.how, "sighup-graphics");
        pty_child c = graphics ? pty_start({"--backend", "headless", "init", "print", "waiting", "wait"})
                               : pty_start({"print", "waiting", "wait"});
        ASSERT_GT(c.pid, 0);
        termios before = fresh_settings();
        ASSERT_TRUE(pty_wait_raw(c));
        if (!strcmp(k.how, "ctrl-c")) ASSERT_EQ(write(c.master, "\x03", 1), 1);
        else kill(c.pid, !strcmp(k.how, "sigterm") ? SIGTERM : SIGHUP);
        EXPECT_EQ(pty_finish(c), k.status);
        EXPECT_NE(without_cr(c.out).find("waiting"), std::string::npos); // output was flushed
        termios after = pty_settings(c);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        pty_close(c);
    }
}

} // namespace
