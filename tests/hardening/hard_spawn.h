// hard_spawn.h: runs a program as a child for the fault tests, with more control than proc_run:
// limits on memory, another user, standard output closed or a pipe nobody reads, standard input
// kept open (so the child blocks at a key wait), a signal sent when a condition holds, a
// pseudo-terminal, and the child's peak memory and run time.
//
//     hard_options o; o.argv = {QUADREL_BIN, "-h"}; o.close_stdout = true;
//     hard_result r = hard_run(o);   // r.status 255, r.maxrss_kb ...
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <vector>

struct hard_options {
    std::vector<std::string> argv;
    std::string cwd;                    // empty: the current one
    std::vector<std::string> set_env;   // "NAME=value"
    std::vector<std::string> unset_env;
    std::string input;                  // written to standard input
    bool keep_stdin_open = false;       // after input, leave the pipe open until the child ends
    bool close_stdin = false;           // no standard input at all
    bool close_stdout = false;          // no standard output at all
    bool stdout_broken = false;         // standard output a pipe whose reader is gone
    long as_limit_mb = 0;               // RLIMIT_AS, 0 for none
    uid_t uid = 0;                      // run as this user (and its group) when not 0
    bool pty = false;                   // stdin/stdout/stderr on a pseudo-terminal (input typed there)
    double timeout_seconds = 120;       // SIGKILL after this long
    int signal = 0;                     // sent once when signal_when() first holds
    std::function<bool(const std::string &out)> signal_when; // polled every 10 ms with the output
                                        // so far; null: after signal_after seconds
    double signal_after = 0;
    // Called while the child runs, every 10 ms, with the pty's master (-1 without a pty) and the
    // output so far: to type keys when the program is ready for them, to look at the modes, to
    // act on its window.
    std::function<void(int master, const std::string &out)> on_tick;
};

struct hard_result {
    int status = -1;          // exit status, or 128 + signal as a shell shows it
    bool signalled = false;
    bool timed_out = false;
    bool signal_sent = false;
    double signal_at = 0;     // seconds from the start when it was sent
    std::string out, err;     // for a pty run, everything the terminal showed is in out
    long maxrss_kb = 0;       // the program's peak resident memory (VmHWM, sampled every 10 ms)
    double seconds = 0;       // wall time
    bool have_termios = false;
    termios term_before{}, term_after{}; // pty runs: the terminal's modes before and after
};

hard_result hard_run(const hard_options &o);

// Whether an unprivileged user can be used for the runs that need one (we are root).
bool hard_can_switch_user(void);
// A fresh directory that the unprivileged user can use too; removed by hard_remove.
std::string hard_temp_dir(const std::string &tag);
void hard_remove(const std::string &path);
void hard_write(const std::string &path, const std::string &bytes);
std::string hard_read(const std::string &path);
// Names in a folder, sorted.
std::vector<std::string> hard_list(const std::string &dir);
