// ffmpeg_child.cpp: the video export's ffmpeg child (see ffmpeg_child.h): posix_spawnp with its
// descriptors and signals set, the non-blocking pipes and the wait for its end.
#include "ffmpeg_child.h"

#include "export_internal.h"
#include "gfx_internal.h"
#include "temp_files.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Its standard error is kept to this many last bytes, to give a reason when it fails.
enum { STDERR_TAIL = 4096 };
// Its input pipe is asked to hold this much, a whole frame of 640 x 480 yuv420p or more, so
// that the next frame is drawn while ffmpeg reads the last.
enum { PIPE_SIZE = 1 << 20 };

void tail_append(fc_child *c, const char *p, size_t n)
{
    c->err_tail.append(p, n);
    if (c->err_tail.size() > STDERR_TAIL) c->err_tail.erase(0, c->err_tail.size() - STDERR_TAIL);
}

// A file descriptor kept clear of 0, 1 and 2, so that a child's dup2 onto them always happens.
int above_stdio(int fd)
{
    if (fd < 0 || fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

} // namespace

bool fc_drain(fc_child *c)
{
    if (c->err_fd < 0) return false;
    char buf[4096];
    for (;;) {
        ssize_t r = read(c->err_fd, buf, sizeof buf);
        if (r > 0) {
            tail_append(c, buf, (size_t)r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        close(c->err_fd); // the end, or an error that leaves nothing more to read
        c->err_fd = -1;
        return false;
    }
}

std::string fc_last_line(const fc_child *c)
{
    std::string t = c->err_tail;
    for (char &ch : t)
        if (ch == '\r') ch = '\n';
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    size_t nl = t.rfind('\n');
    std::string last = nl == std::string::npos ? t : t.substr(nl + 1);
    for (char &ch : last)
        if ((unsigned char)ch < 32 || ch == 127) ch = ' ';
    if (last.size() > 300) last = last.substr(0, 300) + "...";
    return last;
}

std::string fc_reason(const fc_child *c, int status)
{
    char head[96];
    if (WIFEXITED(status)) snprintf(head, sizeof head, "ffmpeg ended with status %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        snprintf(head, sizeof head, "ffmpeg was killed by signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
    else snprintf(head, sizeof head, "ffmpeg ended abnormally");
    std::string last = fc_last_line(c);
    return last.empty() ? std::string(head) : std::string(head) + ": " + last;
}

int fc_end(fc_child *c, int grace_ms)
{
    if (c->in_fd >= 0) {
        close(c->in_fd);
        c->in_fd = -1;
    }
    uint64_t deadline = grace_ms >= 0 ? gfx_now_ms() + (uint64_t)grace_ms : 0;
    bool killed = false;
    while (c->err_fd >= 0) {
        int wait_ms = -1;
        if (grace_ms >= 0 && !killed) {
            uint64_t now = gfx_now_ms();
            if (now >= deadline) {
                kill(c->pid, SIGKILL);
                killed = true;
            } else {
                wait_ms = (int)(deadline - now);
            }
        }
        pollfd p = {c->err_fd, POLLIN, 0};
        int r = poll(&p, 1, wait_ms);
        if (r < 0 && errno == EINTR) {
            gfx_check_interrupt();
            continue;
        }
        if (r != 0) fc_drain(c);
    }
    // Waited for without reaping first, so that the listed pid names the child (or its zombie)
    // until it is taken off the list.
    siginfo_t info;
    while (waitid(P_PID, (id_t)c->pid, &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) break;
        gfx_check_interrupt();
    }
    gfx_temp_set_child(0);
    int status = 0;
    while (waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {}
    c->pid = 0;
    return status;
}

// SIGPIPE is held meanwhile: a dead ffmpeg is an EPIPE here, and the signal it raised is taken
// back, so that it ends nothing.
int fc_write(fc_child *c, const uint8_t *p, size_t n)
{
    sigset_t pipe_set, old, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE); // not ours: left to act as it would
    int err = 0;
    while (n > 0) {
        ssize_t w = write(c->in_fd, p, n);
        if (w > 0) {
            p += w;
            n -= (size_t)w;
            continue;
        }
        if (w < 0 && errno == EINTR) {
            gfx_check_interrupt();
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd fds[2] = {{c->in_fd, POLLOUT, 0}, {c->err_fd, POLLIN, 0}};
            int r = poll(fds, c->err_fd >= 0 ? 2 : 1, -1);
            if (r < 0 && errno == EINTR) gfx_check_interrupt();
            else if (r > 0 && c->err_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) fc_drain(c);
            continue;
        }
        err = w < 0 ? errno : EIO;
        break;
    }
    if (err == EPIPE && !was_pending) {
        timespec zero = {0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
}

int fc_start(fc_child *c, const char *const *argv, int *file_fd, std::string *reason)
{
    int in[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        *reason = strerror(errno);
        return -1;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        *reason = strerror(errno);
        close(in[0]);
        close(in[1]);
        return -1;
    }
    for (int *fd : {&in[0], &in[1], &err[0], &err[1]}) *fd = above_stdio(*fd);
    // The file goes to the child's descriptor 3 by a dup2 from another number (a dup2 onto
    // itself would leave it closed on exec).
    if (*file_fd <= 3) {
        int moved = fcntl(*file_fd, F_DUPFD_CLOEXEC, 4);
        if (moved < 0) {
            *reason = strerror(errno);
            for (int fd : {in[0], in[1], err[0], err[1]}) close(fd);
            return -1;
        }
        close(*file_fd);
        *file_fd = moved;
    }
    fcntl(in[1], F_SETPIPE_SZ, (int)PIPE_SIZE); // a smaller pipe only costs speed
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_adddup2(&fa, *file_fd, 3);
    posix_spawn_file_actions_addclosefrom_np(&fa, 4);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group: Ctrl-C at the terminal is quadrel's to handle, and quadrel ends
    // ffmpeg; signals unblocked and at their default actions.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGALRM};
    for (int sig : sigs) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    sigset_t old;
    xp_hold_signals(&old);
    int rc = posix_spawnp(&pid, "ffmpeg", &fa, &attr, (char *const *)argv, environ);
    if (rc == 0) gfx_temp_set_child(pid);
    xp_release_signals(&old);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]);
        close(err[0]);
        *reason = rc == ENOENT ? std::string("ffmpeg not found") : std::string("cannot start ffmpeg: ") + strerror(rc);
        return -1;
    }
    c->pid = pid;
    c->in_fd = in[1];
    c->err_fd = err[0];
    c->err_tail.clear();
    fcntl(c->in_fd, F_SETFL, fcntl(c->in_fd, F_GETFL) | O_NONBLOCK);
    fcntl(c->err_fd, F_SETFL, fcntl(c->err_fd, F_GETFL) | O_NONBLOCK);
    return 0;
}

void fc_let_go(fc_child *c)
{
    if (c->in_fd >= 0) close(c->in_fd);
    if (c->err_fd >= 0) close(c->err_fd);
    c->in_fd = c->err_fd = -1;
    c->pid = 0;
}
