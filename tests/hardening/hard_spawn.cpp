// hard_spawn.cpp: the child runner of the fault tests (see hard_spawn.h).
#include "hard_spawn.h"
#include "run_process.h"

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

// Runs one program as a child process and gathers what the fault tests check: output, status,
// terminal modes, peak memory and time. The parent builds the environment and descriptors, forks,
// and the child applies its limits and identity before execve replaces it. Meanwhile one polling
// loop in the parent feeds input, collects output, sends the signal or the timeout kill and
// samples memory until wait4 reaps the child. Output left in the descriptors is drained after
// that. The remaining helpers prepare, read and remove the files and folders such runs use.
extern char **environ;

static double hard_now(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Copies the inherited environment without the names in unset_env or set_env, then appends
// set_env. Dropping the old entry first matters: with "A=1" in set_env, an inherited "A=0" would
// otherwise come earlier in the list and could win the lookup.
static std::vector<std::string> hard_env(const hard_options &o)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (auto &u : o.unset_env) drop |= u == name;
        for (auto &s : o.set_env) drop |= s.substr(0, s.find('=')) == name;
        if (!drop) env.push_back(entry);
    }
    for (auto &s : o.set_env) env.push_back(s);
    return env;
}

// In the child, after the descriptors are in place: limits, user, folder, then the program.
[[noreturn]] static void hard_exec_child(const hard_options &o, const std::vector<std::string> &env)
{
    // Each setup step that fails has its own exit code (125 limit, 124 user, 126 folder, 127
    // exec), which reaches the caller as an ordinary exit status. The shift turns megabytes into
    // bytes: 64 becomes 67108864.
    if (o.as_limit_mb > 0) {
        rlimit r = {(rlim_t)o.as_limit_mb << 20, (rlim_t)o.as_limit_mb << 20};
        if (setrlimit(RLIMIT_AS, &r) != 0) _exit(125);
    }
    if (o.uid != 0) {
        gid_t g = (gid_t)o.uid;
        // Groups go first and the user last, because once the user ID is no longer root the
        // process may not change its groups.
        if (setgroups(1, &g) != 0 || setresgid(g, g, g) != 0 || setresuid(o.uid, o.uid, o.uid) != 0) _exit(124);
    }
    // Entered after the user switch, so the folder must be accessible to that user. A relative
    // argv[0] is then resolved from here, as execve does not search PATH.
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
    std::vector<char *> args, envp;
    for (auto &a : o.argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    // Ignored signals stay ignored across execve, so the defaults are restored in case the parent
    // ignores them.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execve(args[0], args.data(), envp.data());
    _exit(127);
}

// The high-water mark of the process's resident memory (VmHWM), 0 when it cannot be read.
static long hard_peak_kb(pid_t pid)
{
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

hard_result hard_run(const hard_options &o)
{
    hard_result res;
    std::vector<std::string> env = hard_env(o);
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    int master = -1, slave = -1;
    if (o.pty) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        fcntl(master, F_SETFD, FD_CLOEXEC);
        res.have_termios = tcgetattr(slave, &res.term_before) == 0;
    } else if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
        throw std::runtime_error("pipe failed");
    }
    // Closed in the child by its exec: from then on /proc/PID/status shows the program's own
    // memory (before it, the forked copy of this process).
    int exec_pipe[2];
    if (pipe2(exec_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    double start = hard_now();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (o.pty) {
            // Only a session leader without a terminal can take one as its controlling terminal,
            // so setsid must precede the ioctl.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            if (slave > 2) close(slave);
        } else {
            // The pipe ends were opened close-on-exec, but dup2 clears that flag on the copy:
            // descriptors 0 to 2 survive execve while the originals disappear.
            if (o.close_stdin) close(0);
            else dup2(in_pipe[0], 0);
            if (o.close_stdout) {
                close(1);
            } else if (o.stdout_broken) {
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
        close(exec_pipe[0]);
        hard_exec_child(o, env);
    }
    // The parent must drop its own write end, or the read in the loop would never see end of file
    // when the child's copy closes.
    close(exec_pipe[1]);
    fcntl(exec_pipe[0], F_SETFL, fcntl(exec_pipe[0], F_GETFL) | O_NONBLOCK);
    bool execed = false;

    int to_child = -1;
    std::vector<pollfd> watch;
    if (o.pty) {
        to_child = master;
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    } else {
        close(in_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        to_child = in_pipe[1];
        // Non-blocking, so a child that is not reading cannot stall the parent while the child
        // itself waits for its output to be drained.
        fcntl(to_child, F_SETFL, fcntl(to_child, F_GETFL) | O_NONBLOCK);
        if (o.close_stdin) {
            close(to_child);
            to_child = -1;
        }
    }
    size_t written = 0;
    // A pseudo-terminal carries both output streams on its master, so the second slot stays -1 and
    // res.err stays empty.
    int fds[2] = {o.pty ? master : out_pipe[0], o.pty ? -1 : err_pipe[0]};
    std::string *sinks[2] = {&res.out, &res.err};
    int status = 0;
    bool exited = false;
    rusage usage = {};
    while (!exited) {
        if (to_child >= 0 && written < o.input.size()) {
            ssize_t n = write(to_child, o.input.data() + written, o.input.size() - written);
            if (n > 0) written += (size_t)n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR) written = o.input.size();
        }
        if (!o.pty && to_child >= 0 && written >= o.input.size() && !o.keep_stdin_open) {
            close(to_child);
            to_child = -1;
        }
        pollfd p[2];
        int np = 0;
        for (int k = 0; k < 2; ++k)
            if (fds[k] >= 0) p[np++] = {fds[k], POLLIN, 0};
        // The 10 ms limit paces the whole loop: ticks, signal, timeout and memory sampling still
        // run when the child is silent. With both descriptors finished, np is 0 and this is just a
        // sleep.
        poll(p, (nfds_t)np, 10);
        for (int k = 0; k < np; ++k) {
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = read(p[k].fd, buf, sizeof buf);
            // Finished descriptors are left out of p, so its index may differ from the one in fds;
            // the sink is found by descriptor instead.
            int which = p[k].fd == fds[0] ? 0 : 1;
            if (n > 0) sinks[which]->append(buf, (size_t)n);
            else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // The master is also the input side and is needed after the loop, so it is closed
                // only at the end.
                if (!o.pty) close(fds[which]);
                fds[which] = -1;
            }
        }
        if (o.on_tick) o.on_tick(o.pty ? master : -1, res.out);
        double t = hard_now() - start;
        if (o.signal && !res.signal_sent) {
            bool due = o.signal_when ? o.signal_when(res.out) : t >= o.signal_after;
            if (due) {
                kill(pid, o.signal);
                res.signal_sent = true;
                res.signal_at = t;
            }
        }
        if (t > o.timeout_seconds && !res.timed_out) {
            // The loop keeps going after the kill until wait4 reaps the child, so a timed-out run
            // normally reports status 137 (128 + 9).
            kill(pid, SIGKILL);
            res.timed_out = true;
        }
        if (!execed) {
            char b;
            ssize_t n = read(exec_pipe[0], &b, 1);
            // Zero bytes means end of file, so the last write end has closed; until then the
            // non-blocking read fails with EAGAIN.
            if (n == 0) execed = true;
        }
        // An exited child not yet reaped has no VmHWM line and yields 0; taking the maximum keeps
        // the earlier samples.
        if (execed) res.maxrss_kb = std::max(res.maxrss_kb, hard_peak_kb(pid));
        pid_t w = wait4(pid, &status, WNOHANG, &usage);
        if (w == pid) exited = true;
    }
    // Whatever is still in the pipes.
    for (int k = 0; k < 2; ++k) {
        if (fds[k] < 0) continue;
        char buf[65536];
        ssize_t n;
        // The master is still non-blocking and the parent holds the slave open, so this read ends
        // with EAGAIN once empty. The pipes are made blocking instead and read to end of file.
        if (o.pty) {
            while ((n = read(fds[k], buf, sizeof buf)) > 0) sinks[k]->append(buf, (size_t)n);
        } else {
            fcntl(fds[k], F_SETFL, fcntl(fds[k], F_GETFL) & ~O_NONBLOCK);
            while ((n = read(fds[k], buf, sizeof buf)) > 0) sinks[k]->append(buf, (size_t)n);
            close(fds[k]);
        }
    }
    if (to_child >= 0 && !o.pty) close(to_child);
    if (o.pty) {
        // The parent kept its slave open through the run so that the modes the program left behind
        // can still be read here.
        tcgetattr(slave, &res.term_after);
        close(slave);
        close(master);
    }
    close(exec_pipe[0]);
    res.seconds = hard_now() - start;
    if (WIFEXITED(status)) {
        res.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        res.signalled = true;
        res.status = 128 + WTERMSIG(status);
    }
    return res;
}

bool hard_can_switch_user(void)
{
    if (geteuid() != 0) return false;
    pid_t pid = fork();
    // Tried in a throwaway child, because giving up root cannot be undone and the test process
    // must keep it.
    if (pid == 0) {
        gid_t g = 65534;
        _exit(setgroups(1, &g) == 0 && setresgid(g, g, g) == 0 && setresuid(65534, 65534, 65534) == 0 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string hard_temp_dir(const std::string &tag)
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quadrel-hard-" + tag + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    // mkdtemp creates the folder with mode 0700 and writes the final name into tmpl; chmod, unlike
    // a creation mode, is not reduced by the umask.
    chmod(tmpl.c_str(), 0777);
    return tmpl;
}

void hard_remove(const std::string &path)
{
    // Errors land in ec rather than being thrown, so removal is best effort and a missing path is
    // no failure.
    std::error_code ec;
    // Folders the tests made unreadable are opened up again first.
    for (auto it = std::filesystem::recursive_directory_iterator(path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        chmod(it->path().c_str(), 0777);
    std::filesystem::remove_all(path, ec);
}

void hard_write(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary);
    f << bytes;
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::string hard_read(const std::string &path)
{
    // A file that cannot be opened gives an empty string, just as an empty file does.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> hard_list(const std::string &dir)
{
    return proc_list_dir(dir);
}
