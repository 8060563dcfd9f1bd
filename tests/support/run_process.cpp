// run_process.cpp: child processes with captured output for the process-level tests, and their
// temporary folders and files (see run_process.h).
#include "run_process.h"
#include "wait_until.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Runs a program as a child process and collects its output, exit status, running time and peak
// memory, with helpers for temporary files and X servers built around that. proc_run sets up the
// environment and the pipes or terminal before it forks; the child puts its descriptors in place
// and enters exec_child, while the parent stays in one poll loop that feeds input, drains output,
// samples memory and applies signals and the timeout. proc_private_display changes DISPLAY in this
// process, and child_env copies that environment, so a display must exist before the runs meant to
// use it.
extern char **environ;

// The monotonic clock keeps timeouts and durations right when the system's time is set during a
// run.
static double now_seconds(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Inherited entries named in unset_env or set_env are left out before set_env is appended, so a
// name never appears twice: DISPLAY=:0 inherited and DISPLAY=:5 in set_env leave only DISPLAY=:5.
// A name in both lists ends up set.
static std::vector<std::string> child_env(const proc_options &opt)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (auto &u : opt.unset_env) drop |= u == name;
        for (auto &s : opt.set_env) drop |= s.substr(0, s.find('=')) == name;
        if (!drop) env.push_back(entry);
    }
    for (auto &s : opt.set_env) env.push_back(s);
    return env;
}

// In the child, after the descriptors are in place: limits, user, folder, then the program.
// A step that fails ends the child with a status of its own (123 to 127).
[[noreturn]] static void exec_child(const std::vector<std::string> &argv, const proc_options &opt,
                                    const std::vector<std::string> &env)
{
    if (opt.as_limit_mb > 0) {
        // Megabytes to bytes: 512 << 20 is 536870912. The hard limit is lowered too, so an
        // unprivileged program cannot raise it again.
        rlimit r = {(rlim_t)opt.as_limit_mb << 20, (rlim_t)opt.as_limit_mb << 20};
        if (setrlimit(RLIMIT_AS, &r) != 0) _exit(125);
    }
    if (opt.uid != 0) {
        // The group takes the same number as the user. Groups must change first, because the
        // process may no longer change them once it has given up root; setting the real, effective
        // and saved ids leaves none to switch back to.
        gid_t g = (gid_t)opt.uid;
        if (setgroups(1, &g) != 0 || setresgid(g, g, g) != 0 || setresuid(opt.uid, opt.uid, opt.uid) != 0) _exit(124);
    }
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
    // These arrays only point into the strings of argv and env, which live until execve replaces
    // the process; both must end with a null pointer.
    std::vector<char *> args, envp;
    for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    // The test process may ignore or catch these; the program starts with the defaults.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // execve does not search PATH, so argv[0] must be a path; it returns only on failure. _exit
    // then skips the exit handlers and stdio buffers copied from the test process.
    execve(args[0], args.data(), envp.data());
    _exit(127);
}

// The high-water mark of the process's resident memory (VmHWM), 0 when it cannot be read.
static long peak_kb(pid_t pid)
{
    // An ended process that has not been waited for no longer lists VmHWM, so the figure has to be
    // sampled while the program runs.
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE *f = fopen(path, "r");
    if (!f) return 0;
    char line[256];
    long kb = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    fclose(f);
    return kb;
}

static void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

proc_result proc_run(const std::vector<std::string> &argv, const proc_options &opt)
{
    proc_result res;
    std::vector<std::string> env = child_env(opt);
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    int master = -1, slave = -1;
    if (opt.pty || opt.ctty) {
        winsize ws = {opt.pty_rows, opt.pty_cols, opt.pty_xpixel, opt.pty_ypixel};
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC); // a pty child's copies are its 0, 1 and 2
        res.have_termios = tcgetattr(slave, &res.term_before) == 0;
    }
    if (!opt.pty && (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)))
        throw std::runtime_error("pipe failed");
    // Closed in the child by its exec: from then on /proc/PID/status shows the program's own
    // memory (before it, the forked copy of this process).
    int exec_pipe[2];
    if (pipe2(exec_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    double start = now_seconds();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (opt.pty) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
        } else {
            if (opt.ctty) {
                // The terminal only becomes /dev/tty: the exec closes this descriptor of it.
                setsid();
                ioctl(slave, TIOCSCTTY, 0);
            } else if (opt.new_session) {
                setsid();
            }
            if (opt.close_stdin) close(0);
            else dup2(in_pipe[0], 0);
            if (opt.close_stdout) {
                close(1);
            } else if (opt.stdout_broken) {
                int p[2];
                if (pipe(p) != 0) _exit(123);
                close(p[0]); // nobody will ever read it
                dup2(p[1], 1);
                close(p[1]);
            } else {
                dup2(out_pipe[1], 1);
            }
            dup2(err_pipe[1], 2);
        }
        exec_child(argv, opt, env);
    }
    close(exec_pipe[1]);
    set_nonblocking(exec_pipe[0]);
    bool execed = false;

    int to_child = -1; // where the input goes: the pty's master or the standard input pipe
    if (opt.pty) {
        to_child = master;
        set_nonblocking(master);
    } else {
        close(in_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        to_child = in_pipe[1];
        set_nonblocking(to_child);
        if (opt.close_stdin) {
            close(to_child);
            to_child = -1;
        }
    }
    // Standard output, standard error, and a ctty run's terminal.
    int fds[3] = {opt.pty ? master : out_pipe[0], opt.pty ? -1 : err_pipe[0], opt.ctty ? master : -1};
    std::string *sinks[3] = {&res.out, &res.err, &res.tty};
    if (opt.ctty) set_nonblocking(master);
    auto drop_output = [&](int k) {
        if (fds[k] != master) close(fds[k]);
        fds[k] = -1;
    };
    size_t written = 0;
    int status = 0;
    bool exited = false;
    // A child that ends before reading its input must not end this process.
    auto old_pipe = signal(SIGPIPE, SIG_IGN);
    for (;;) {
        if (to_child >= 0 && written < opt.input.size()) {
            ssize_t n = write(to_child, opt.input.data() + written, opt.input.size() - written);
            if (n > 0) written += (size_t)n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR) written = opt.input.size();
        }
        if (!opt.pty && to_child >= 0 && written >= opt.input.size() && !opt.keep_stdin_open) {
            close(to_child);
            to_child = -1;
        }
        pollfd p[4];
        int np = 0;
        const bool held = opt.pty && opt.pty_hold && opt.pty_hold();
        for (int k = 0; k < 3; ++k)
            if (fds[k] >= 0 && !(held && fds[k] == master)) p[np++] = {fds[k], POLLIN, 0};
        if (to_child >= 0 && written < opt.input.size()) p[np++] = {to_child, POLLOUT, 0};
        // Every 10 ms for the samples and the callbacks; once the output has ended, only the
        // child's exit is awaited.
        bool outputs_open = fds[0] >= 0 || fds[1] >= 0;
        poll(p, (nfds_t)np, outputs_open || opt.pty ? 10 : 1);
        for (int i = 0; i < np; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)) || p[i].events != POLLIN) continue;
            int k = p[i].fd == fds[0] ? 0 : p[i].fd == fds[1] ? 1 : 2;
            char buf[65536];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) sinks[k]->append(buf, (size_t)n);
            else if (n == 0 || (errno != EAGAIN && errno != EINTR)) drop_output(k);
        }
        if (!execed) {
            char b;
            execed = read(exec_pipe[0], &b, 1) == 0;
        }
        if (execed && !exited) res.maxrss_kb = std::max(res.maxrss_kb, peak_kb(pid));
        rusage usage = {};
        if (!exited && wait4(pid, &status, WNOHANG, &usage) == pid) {
            exited = true;
            // A run too short for any sample: the kernel's peak, which also counts the pages of
            // this process the child held between fork and exec.
            if (res.maxrss_kb == 0) res.maxrss_kb = usage.ru_maxrss;
        }
        double t = now_seconds() - start;
        if (!exited) {
            if (opt.on_tick) opt.on_tick(master, res.out);
            if (opt.signal && !res.signal_sent && (opt.signal_when ? opt.signal_when(res.out) : t >= opt.signal_after)) {
                kill(pid, opt.signal);
                res.signal_sent = true;
                res.signal_at = t;
            }
        }
        if (t > opt.timeout_seconds && !res.timed_out) {
            if (!exited) kill(pid, SIGKILL);
            res.timed_out = true;
        }
        // Done when the child has ended and its output too (a pty's never ends: the slave is
        // held here), or, past the timeout, when the child has ended at all.
        outputs_open = !opt.pty && (fds[0] >= 0 || fds[1] >= 0);
        if (exited && (!outputs_open || res.timed_out)) break;
    }
    // Whatever is still waiting in the pipes or on the terminal.
    for (int k = 0; k < 3; ++k) {
        if (fds[k] < 0) continue;
        set_nonblocking(fds[k]);
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[k], buf, sizeof buf)) > 0) sinks[k]->append(buf, (size_t)n);
        drop_output(k);
    }
    if (to_child >= 0 && !opt.pty) close(to_child);
    signal(SIGPIPE, old_pipe);
    if (opt.pty || opt.ctty) {
        tcgetattr(slave, &res.term_after);
        close(slave);
        close(master);
    }
    close(exec_pipe[0]);
    res.seconds = now_seconds() - start;
    if (WIFEXITED(status)) {
        res.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        res.signalled = true;
        res.status = 128 + WTERMSIG(status);
    }
    return res;
}

// Tries the switch in a forked child, because it could not be undone in the test process; even
// root may be refused, for example in a container.
bool proc_can_switch_user(void)
{
    if (geteuid() != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        gid_t g = 65534;
        _exit(setgroups(1, &g) == 0 && setresgid(g, g, g) == 0 && setresuid(65534, 65534, 65534) == 0 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string proc_temp_dir(const std::string &tag)
{
    std::string base = std::filesystem::temp_directory_path().string() + "/quadrel-" + tag + "-XXXXXX";
    std::vector<char> path(base.begin(), base.end());
    path.push_back('\0');
    if (!mkdtemp(path.data())) throw std::runtime_error("mkdtemp failed");
    // mkdtemp creates the folder for its owner only; this opens it to programs run under another
    // opt.uid.
    chmod(path.data(), 0777);
    return path.data();
}

void proc_remove_tree(const std::string &path)
{
    std::error_code ec;
    // Folders the tests made read-only or unreadable are opened up again first (only folders,
    // and never through a link: a test's link may point at /dev/null).
    chmod(path.c_str(), 0777);
    // Each folder is opened up before increment descends into it, so closed folders inside closed
    // folders are reached too.
    for (auto it = std::filesystem::recursive_directory_iterator(path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (std::error_code kind; !it->is_symlink(kind) && it->is_directory(kind)) chmod(it->path().c_str(), 0777);
    std::filesystem::remove_all(path, ec);
}

void proc_write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f.write(bytes.data(), (std::streamsize)bytes.size());
    if (!f) throw std::runtime_error("cannot write " + path);
}

void proc_append_file(const std::string &path, const std::string &bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) throw std::runtime_error("cannot append to " + path);
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    close(fd);
    if (n != (ssize_t)bytes.size()) throw std::runtime_error("cannot append to " + path);
}

std::string proc_read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Unlike proc_read_file it does not throw when the file cannot be opened but returns an empty
// string; after a read error it returns what came before.
std::string proc_read_some(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    close(fd);
    return text;
}

std::vector<std::string> proc_list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
        closedir(d);
    }
    // readdir gives no fixed order; sorting makes lists comparable. A folder that cannot be opened
    // gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

std::string proc_find_window(const std::string &title, double timeout_seconds, const std::string &display)
{
    proc_options opt;
    opt.timeout_seconds = 3;
    if (!display.empty()) opt.set_env = {"DISPLAY=" + display};
    std::string id;
    wait_for([&] {
        proc_result r = proc_run({"/usr/bin/env", "xdotool", "search", "--onlyvisible", "--name", title}, opt);
        if (r.status == 0 && !r.out.empty()) id = r.out.substr(0, r.out.find('\n'));
        return !id.empty();
    }, timeout_seconds, 0.1);
    return id;
}

// Xvfb picks a free display number itself and reports it through the pipe, so parallel tests do
// not collide. On any failure DISPLAY stays as it was and pid is not set, which makes the
// destructor do nothing.
proc_private_display::proc_private_display(const char *screen)
{
    const char *was = getenv("DISPLAY");
    if (!was || !*was) return; // no X server was asked for: the tests skip
    previous = was;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_t child = fork();
    if (child == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        int out = dup(fds[1]); // without O_CLOEXEC: Xvfb writes its display number there
        std::string fd = std::to_string(out);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
               (char *)nullptr);
        _exit(127);
    }
    // With this copy closed, an Xvfb that fails to start shows up as end of file instead of
    // costing the full wait.
    close(fds[1]);
    if (child < 0) {
        close(fds[0]);
        return;
    }
    std::string number;
    pollfd p = {fds[0], POLLIN, 0};
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The newline marks the number as complete: a read could deliver 12 of 123 first.
        if (now.tv_sec - start.tv_sec > 20 || number.find('\n') != std::string::npos) break;
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[32];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, (size_t)n);
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return;
    }
    pid = child;
    display = ":" + number.substr(0, number.find('\n'));
    // Set in this process, so later children inherit it through child_env.
    setenv("DISPLAY", display.c_str(), 1);
}

proc_private_display::~proc_private_display()
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    setenv("DISPLAY", previous.c_str(), 1);
}

int proc_count_snapshots(const std::string &dir)
{
    int n = 0;
    for (;;) {
        char name[32];
        snprintf(name, sizeof name, "/%04d.png", n + 1);
        if (access((dir + name).c_str(), F_OK) != 0) return n;
        ++n;
    }
}

bool proc_holds_file_named(const std::string &proc_dir, const std::string &text)
{
    std::string fds = proc_dir + "/fd";
    for (const std::string &n : proc_list_dir(fds)) {
        char target[4096];
        ssize_t len = readlink((fds + "/" + n).c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, (size_t)len).compare(0, text.size(), text) == 0) return true;
    }
    return false;
}
