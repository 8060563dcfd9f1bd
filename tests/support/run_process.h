// run_process.h: runs a built program as a child process for process-level tests.
//
// Standard input is fed from a byte string (or closed), standard output and standard error are
// captured whole, and the exit status is returned as the shell sees it (255 for exit(-1));
// a process ended by a signal reports 128 + the signal number, as a shell would.
//
//     proc_result r = proc_run({QUADREL_BIN, "-h"});
//     EXPECT_EQ(r.status, 255);
//     EXPECT_EQ(r.out, "Quadrel -[?hxyefcstv]\n\n...");
#pragma once

#include <string>
#include <vector>

struct proc_options {
    std::string input;                 // bytes written to the child's standard input
    bool close_stdin = false;          // give the child no standard input at all
    std::string cwd;                   // working directory; empty keeps the current one
    std::vector<std::string> set_env;  // "NAME=value" entries added or replaced
    std::vector<std::string> unset_env;// names removed from the environment
    double timeout_seconds = 60;       // the child is killed (SIGKILL) after this long
};

struct proc_result {
    int status = -1;        // exit status 0..255, or 128 + signal
    bool signalled = false; // ended by a signal
    bool timed_out = false; // killed by the timeout
    std::string out, err;   // everything written on standard output and standard error
};

proc_result proc_run(const std::vector<std::string> &argv, const proc_options &opt = {});

// A fresh empty directory under the system's temporary folder, removed by proc_remove_tree.
std::string proc_temp_dir(const std::string &tag);
void proc_remove_tree(const std::string &path);
void proc_write_file(const std::string &path, const std::string &bytes);
std::string proc_read_file(const std::string &path);
// The names in a folder, sorted, without . and ..; empty when it cannot be read.
std::vector<std::string> proc_list_dir(const std::string &dir);
