// run_process.h: runs a built program as a child process for the process-level tests, and the
// temporary folders and files those runs work in.
//
// Standard input is fed from a byte string (or closed, or kept open so that the child blocks at
// a key wait), standard output and standard error are captured whole, and the exit status is
// returned as the shell sees it (255 for exit(-1)); a process ended by a signal reports 128 + the
// signal number, as a shell would. The fault tests also limit the child's memory, run it as
// another user, close its standard output or give it a pipe nobody reads, put it on a
// pseudo-terminal (or give it one as its controlling terminal only, beside piped standard
// input), send it a signal when a condition holds, and read its peak memory.
//
//     proc_result r = proc_run({QUADREL_BIN, "-h"});
//     EXPECT_EQ(r.status, 255);
//
//     proc_options o;
//     o.close_stdout = true;
//     o.as_limit_mb = 1024;
//     proc_result s = proc_run({QUADREL_BIN, "-x32767", "-y32767"}, o);   // s.maxrss_kb ...
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <vector>

struct proc_options {
    std::string input;                  // bytes written to the child's standard input
    bool keep_stdin_open = false;       // after the input, leave the pipe open until the child ends
    bool close_stdin = false;           // give the child no standard input at all
    bool close_stdout = false;          // no standard output at all
    bool stdout_broken = false;         // standard output a pipe whose reader is gone
    std::string cwd;                    // working directory; empty keeps the current one
    std::vector<std::string> set_env;   // "NAME=value" entries added or replaced
    std::vector<std::string> unset_env; // names removed from the environment
    double timeout_seconds = 120;       // the child is killed (SIGKILL) after this long
    long as_limit_mb = 0;               // RLIMIT_AS in MiB, 0 for none
    uid_t uid = 0;                      // run as this user (and the group of the same number) when not 0
    bool pty = false;                   // stdin/stdout/stderr on a pseudo-terminal (the input typed there)
    // While it returns true, nothing the program writes on its pseudo-terminal is read (a
    // terminal that cannot keep up): its writes fill the terminal's buffer, then block.
    std::function<bool()> pty_hold;
    // The pseudo-terminal's size (characters and pixels) as TIOCGWINSZ reports it; 0 x 0 unless set.
    unsigned short pty_cols = 0, pty_rows = 0, pty_xpixel = 0, pty_ypixel = 0;
    // A pseudo-terminal as the child's controlling terminal (its /dev/tty) only: standard input,
    // output and error stay pipes as above; on_tick gets its master to type on, and what is
    // written to it is in proc_result::tty.
    bool ctty = false;
    bool new_session = false;           // the child leads a session of its own: no controlling
                                        // terminal at all unless pty or ctty gives it one
    int signal = 0;                     // sent once, when signal_when() first holds
    std::function<bool(const std::string &out)> signal_when; // polled every 10 ms with the output
                                        // so far; null: after signal_after seconds
    double signal_after = 0;
    // Called while the child runs, every 10 ms, with the pty's master (-1 without a pty) and the
    // output so far: to type keys when the program is ready for them, to look at the terminal's
    // modes, to act on its window.
    std::function<void(int master, const std::string &out)> on_tick;
};

struct proc_result {
    int status = -1;          // exit status 0..255, or 128 + signal
    bool signalled = false;   // ended by a signal
    bool timed_out = false;   // killed by the timeout
    bool signal_sent = false; // proc_options::signal was sent
    double signal_at = 0;     // seconds from the start when it was sent
    std::string out, err;     // standard output and standard error; a pty run's whole terminal is in out
    std::string tty;          // ctty runs: what the program wrote to (or echoed on) its terminal
    long maxrss_kb = 0;       // the program's peak resident memory (VmHWM, sampled every 10 ms;
                              // a run too short for a sample gets the kernel's ru_maxrss)
    double seconds = 0;       // wall time
    bool have_termios = false;
    termios term_before{}, term_after{}; // pty and ctty runs: the terminal's modes before and after
};

proc_result proc_run(const std::vector<std::string> &argv, const proc_options &opt = {});

// Whether an unprivileged user (nobody, 65534) can be used for the runs that need one (we are root).
bool proc_can_switch_user(void);

// A fresh empty folder under the system's temporary folder, open to every user (so that a run as
// nobody can use it too); removed by proc_remove_tree.
std::string proc_temp_dir(const std::string &tag);
// Removes a whole tree, folders that a test made unreadable included.
void proc_remove_tree(const std::string &path);
void proc_write_file(const std::string &path, const std::string &bytes);
// Adds the bytes at the file's end in one write(2), as a writer flushing its buffer does (a
// follower sees them arrive at once).
void proc_append_file(const std::string &path, const std::string &bytes);
std::string proc_read_file(const std::string &path);
// What can be read of a file, never throwing: "" when it cannot be opened, and what came
// before a failing read() (a /proc file of a process that ends while it is read fails ESRCH).
std::string proc_read_some(const std::string &path);
// The names in a folder, sorted, without . and ..; empty when it cannot be read.
std::vector<std::string> proc_list_dir(const std::string &dir);
// How many snapshots a run has written in dir so far: 0001.png, 0002.png, ... up to the first
// one missing.
int proc_count_snapshots(const std::string &dir);
// Whether the process of /proc folder proc_dir ("/proc/PID") has a descriptor open on a name
// that starts with text (a child that writes a file through a descriptor it was given).
bool proc_holds_file_named(const std::string &proc_dir, const std::string &text);

// The id of a mapped window titled `title` on `display` ("" for the caller's DISPLAY), or ""
// when none appears within `timeout_seconds`. xdotool is asked again every 100 ms, each search
// limited to 3 s: a single `search --sync` on a display that has just started now and then never
// returns although the window is there.
std::string proc_find_window(const std::string &title, double timeout_seconds, const std::string &display = "");

// An X server of this test's own: Xvfb started on a free display number, DISPLAY set to it in
// this process (so that every run and every xdotool call of the test uses it), the server
// stopped and DISPLAY given back when the object goes. Windows of tests running at the same
// time then never cover each other, take each other's keys or sit under another's pointer.
// Where Xvfb cannot be started the caller's DISPLAY stays (pid stays -1). `screen` is Xvfb's
// screen geometry.
struct proc_private_display {
    pid_t pid = -1;
    std::string display, previous;
    explicit proc_private_display(const char *screen = "2560x2048x24");
    ~proc_private_display();
    proc_private_display(const proc_private_display &) = delete;
    proc_private_display &operator=(const proc_private_display &) = delete;
};
