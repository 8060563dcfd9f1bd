// window_close_test.cpp: the window closed from outside (as a window manager's close button
// does) at a pause and while a long frame is being drawn: the run ends at once with status 130,
// with nothing on standard output. Needs an X display (scripts/test starts Xvfb).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "case_name.h"
#include "run_process.h"
#include "wait_until.h"

namespace {

// The id of the window whose title is exactly `title`, or "" while there is none.
std::string find_window(const std::string &title)
{
    proc_options o;
    std::vector<std::string> argv = {"/usr/bin/xdotool", "search", "--name", "^" + title + "$"};
    o.timeout_seconds = 10;
    proc_result r = proc_run(argv, o);
    if (r.status != 0) return "";
    return r.out.substr(0, r.out.find('\n'));
}

// The process that owns window `id` (its _NET_WM_PID), 0 when that cannot be told.
pid_t window_pid(const std::string &id)
{
    proc_options o;
    o.timeout_seconds = 10;
    proc_result r = proc_run({"/usr/bin/xdotool", "getwindowpid", id}, o);
    return r.status == 0 ? (pid_t)atol(r.out.c_str()) : 0;
}

struct close_case {
    const char *name;
    bool while_drawing; // else at a pause
};

// Test names in listings: the case's name, not its bytes.
void PrintTo(const close_case &c, std::ostream *os) { *os << c.name; }

const close_case close_cases[] = {{"at_a_pause", false}, {"while_drawing", true}};

class WindowClosed : public testing::TestWithParam<close_case> {};

TEST_P(WindowClosed, EndsAtOnceWithStatus130)
{
    const close_case &c = GetParam();
    const char *display = getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display (scripts/test starts Xvfb), so closing the window cannot be tried";
    if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is missing, so the window cannot be found";
    std::string dir = proc_temp_dir(c.name);
    proc_write_file(dir + "/color.txt", "[ 0 , 9 ] 2\n");
    std::string name = std::string("close-") + c.name + "-" + std::to_string(getpid()) + ".drw";
    std::string log = dir + "/" + name;
    pid_t writer = 0;
    proc_options o;
    std::vector<std::string> argv = {QUADREL_BIN, "--driver=window", "-f" + name, "-ccolor.txt"};
    if (c.while_drawing) {
        // Frames of 2000 x 2000 cells at scale 1, one after the other, from a FIFO for ever.
        mkfifo(log.c_str(), 0666);
        writer = fork();
        if (writer == 0) {
            int fd = open(log.c_str(), O_WRONLY);
            std::string row;
            for (int k = 0; k < 2000; ++k) row += "1 ";
            row.back() = '\n';
            for (;;)
                if (write(fd, row.data(), row.size()) < 0) _exit(0);
        }
        argv.insert(argv.end(), {"-x2000", "-y2000"});
    } else {
        proc_write_file(log, "1 2 3\n4 5 6\n");
        argv.insert(argv.end(), {"-x2", "-y3", "-s1"});
    }
    o.cwd = dir;
    o.keep_stdin_open = true;
    o.timeout_seconds = 60;
    bool sent = false, reached = false;
    std::string id;
    pid_t pid = 0;
    wait_clock waited;
    o.on_tick = [&](int, const std::string &) {
        if (sent) return;
        if (id.empty()) {
            id = find_window("Quadrel - " + name);
            return;
        }
        if (pid <= 0) pid = window_pid(id);
        // The close comes once the run is where the case wants it: at the pause it waits for the
        // window's events in poll; while drawing it runs.
        reached = c.while_drawing ? wait_proc_state(pid) == 'R' : wait_proc_sleeps_in(pid, "do_sys_poll");
        if (!reached && !waited.passed(wait_deadline_s)) return;
        sent = proc_run({X_CLOSE, id}).status == 0;
    };
    proc_result r = proc_run(argv, o);
    if (writer) {
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
    }
    ASSERT_FALSE(id.empty()) << "the window never appeared; standard output: " << r.out << ", standard error: " << r.err;
    EXPECT_TRUE(sent);
    EXPECT_TRUE(reached) << (c.while_drawing ? "the run was never seen drawing" : "the run was never seen waiting in poll")
                         << " (process " << pid << ")";
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 130) << "window " << id << ", stdout: " << r.out << ", stderr: " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowClosed, testing::ValuesIn(close_cases), case_name());

} // namespace
