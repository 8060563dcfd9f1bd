// terminal_io.cpp: the terminal backend's terminal (see terminal_io.h): raw mode and its
// restoring on every way out (close, the exit handlers, a fatal signal through
// gfx_terminal_screen_restore; Ctrl-Z gives it back and a continue takes it again), the messages
// parked while the picture stands, the size, the non-blocking writes, the queries' answers.
//
// Output goes to standard output's terminal, else to /dev/tty. Everything the program writes on
// that same terminal through standard output or standard error while it is taken is kept and
// written after the picture is gone.
#include "terminal_io.h"

#include "gfx_internal.h"
#include "graphics.h"

#include "fail.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// How long the terminal has to answer a query before it counts as not answering.
enum { QUERY_TIMEOUT_MS = 200 };

// The sequences that take and give back the screen. The leave sequence is what the signal-time
// restore writes, so it is a constant.
const char enter_seq[] = "\x1b[?1049h\x1b[?25l\x1b[0m\x1b[2J";
const char leave_seq[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

int out_fd = -1;                    // where the picture goes (a terminal)
int in_fd = -1;                     // where its answers come from (that same terminal)
bool own_out = false, own_in = false;
struct stat out_term;               // out_fd's terminal, as found at open
termios saved_modes;
volatile sig_atomic_t taken = 0;    // raw mode and the alternate screen are on
volatile sig_atomic_t cut_short = 0; // the terminal holds part of a picture (the rest pending)
// Standard output and error while they are parked in `messages_fd` (-1: not parked).
int saved_stdout = -1, saved_stderr = -1, messages_fd = -1;
volatile sig_atomic_t resized = 0;  // SIGWINCH (or a continue) since the last look
struct sigaction old_winch, old_tstp, old_cont;

std::string typed_ahead;            // keys read while the terminal's answers were awaited

// Picture bytes the terminal has not taken yet: the rest of a picture that was begun. The
// terminal's descriptor is non-blocking (a description of our own), so that a slow terminal
// costs dropped pictures, never a stalled run.
std::string pending;

// Writes what the terminal takes now; true when nothing is left.
bool send_some()
{
    size_t done = 0;
    while (done < pending.size()) {
        ssize_t w = write(out_fd, pending.data() + done, pending.size() - done);
        if (w > 0) {
            done += (size_t)w;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) break;
        // The terminal is gone: as a hang-up would end the run.
        pending.clear();
        taken = 0;
        fail_quit(128 + SIGHUP);
    }
    pending.erase(0, done);
    return pending.empty();
}

// Writes everything pending, waiting for the terminal as long as it takes (an interrupt ends
// the run meanwhile).
void send_all()
{
    while (!send_some()) {
        pollfd pf = {out_fd, POLLOUT, 0};
        if (poll(&pf, 1, 100) < 0 && errno == EINTR) gfx_check_interrupt();
    }
}

void write_all(const char *p, size_t n)
{
    pending.append(p, n);
    send_all();
}

// Async-signal-safe (the continue after Ctrl-Z calls it).
void set_raw()
{
    termios raw = saved_modes;
    raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);           // ISIG stays: Ctrl-C interrupts
    raw.c_iflag &= ~(tcflag_t)(ICRNL | INLCR | IGNCR);   // Enter reads as 13, as the console's
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(in_fd, TCSANOW, &raw);
}

// Gives the screen and the modes back; async-signal-safe (the signal paths call it).
void give_back()
{
    if (!taken) return;
    taken = 0;
    // Blocking for these last bytes; a picture cut short is cancelled (CAN) before them.
    const int flags = fcntl(out_fd, F_GETFL);
    if (flags >= 0) fcntl(out_fd, F_SETFL, flags & ~O_NONBLOCK);
    if (cut_short) (void)!write(out_fd, "\x18", 1);
    (void)!write(out_fd, leave_seq, sizeof leave_seq - 1);
    tcsetattr(in_fd, TCSANOW, &saved_modes);
}

// Standard output and error back on the terminal, and what they wrote meanwhile written there.
// Async-signal-safe.
void unpark_messages()
{
    if (messages_fd < 0) return;
    if (saved_stdout >= 0) dup2(saved_stdout, 1);
    if (saved_stderr >= 0) dup2(saved_stderr, 2);
    char buf[4096];
    ssize_t n;
    if (lseek(messages_fd, 0, SEEK_SET) == 0)
        while ((n = read(messages_fd, buf, sizeof buf)) > 0) (void)!write(out_fd, buf, (size_t)n);
    close(messages_fd);
    messages_fd = -1;
    if (saved_stdout >= 0) close(saved_stdout);
    if (saved_stderr >= 0) close(saved_stderr);
    saved_stdout = saved_stderr = -1;
}

bool same_terminal(int fd, const struct stat &term)
{
    struct stat st;
    return isatty(fd) && fstat(fd, &st) == 0 && st.st_rdev == term.st_rdev;
}

// Standard output and error, where they are the picture's terminal, write into a file in memory
// until the picture is gone: a message written over the picture would be lost with it.
void park_messages()
{
    struct stat term;
    if (fstat(out_fd, &term) != 0) return;
    const bool out_here = same_terminal(1, term), err_here = same_terminal(2, term);
    if (!out_here && !err_here) return;
    messages_fd = memfd_create("quadrel-messages", MFD_CLOEXEC);
    if (messages_fd < 0) return;
    fflush(stdout);
    if (out_here) saved_stdout = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (err_here) saved_stderr = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved_stdout >= 0) dup2(messages_fd, 1);
    if (saved_stderr >= 0) dup2(messages_fd, 2);
}

// Bytes of the terminal's answer until `final` ends it or the time is up; "" when silent.
std::string read_answer(char final)
{
    std::string got;
    uint64_t until = gfx_now_ms() + QUERY_TIMEOUT_MS;
    for (;;) {
        uint64_t now = gfx_now_ms();
        if (now >= until) return got;
        pollfd pf = {in_fd, POLLIN, 0};
        int n = poll(&pf, 1, (int)(until - now));
        if (n < 0 && errno == EINTR) {
            gfx_check_interrupt();
            continue;
        }
        if (n <= 0) return got;
        char c;
        if (read(in_fd, &c, 1) != 1) return got;
        if (c != 0x1b && got.empty()) {
            typed_ahead += c; // a key typed before the answer came: kept for the first wait
            continue;
        }
        got += c;
        if (c == final && got.find("\x1b[") != std::string::npos) return got;
    }
}

// The numbers of an answer "ESC [ [?] n ; n ; ... final".
std::vector<int> answer_numbers(const std::string &a)
{
    std::vector<int> v;
    size_t at = a.find("\x1b[");
    if (at == std::string::npos) return v;
    at += 2;
    if (at < a.size() && a[at] == '?') ++at;
    int n = 0;
    bool any = false;
    for (; at < a.size(); ++at) {
        char c = a[at];
        if (c >= '0' && c <= '9') {
            n = n * 10 + (c - '0');
            any = true;
            if (n > 100000) n = 100000;
        } else if (c == ';') {
            v.push_back(any ? n : 0);
            n = 0;
            any = false;
        } else {
            if (any) v.push_back(n);
            break;
        }
    }
    return v;
}

bool answers_sixel_now()
{
    static const char query[] = "\x1b[c";
    write_all(query, sizeof query - 1);
    std::vector<int> attrs = answer_numbers(read_answer('c'));
    for (size_t k = 1; k < attrs.size(); ++k) // the first is the terminal's class
        if (attrs[k] == 4) return true;
    return false;
}


void on_winch(int)
{
    resized = 1;
}

void on_cont(int)
{
    resized = 1;
}

// Ctrl-Z: the terminal is given back while the program is stopped, and taken again after.
void on_tstp(int)
{
    const int keep = errno;
    const bool was_taken = taken;
    // The job's other processes (a shell script or subshell around the program) stop at once on
    // Ctrl-Z, and the shell may take the terminal back before the terminal is given back here:
    // a background process's tcsetattr would then be stopped by SIGTTOU halfway, and stopped
    // again by the raise below once continued, with no one left to continue it. With SIGTTOU
    // blocked the modes are put back all the same.
    sigset_t ttou, before;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &before);
    give_back();
    sigprocmask(SIG_SETMASK, &before, nullptr);
    struct sigaction dfl = {}, mine = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGTSTP, &dfl, &mine);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTSTP);
    // Continued.
    sigaction(SIGTSTP, &mine, nullptr);
    if (was_taken) {
        set_raw();
        (void)!write(out_fd, enter_seq, sizeof enter_seq - 1);
        taken = 1;
    }
    resized = 1;
    errno = keep;
}

void catch_signal(int sig, void (*handler)(int), struct sigaction *old)
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a key wait's read returns, and the picture is redrawn
    sigaction(sig, &sa, old);
}

void release_fds()
{
    if (own_in && in_fd >= 0) close(in_fd);
    if (own_out && out_fd >= 0 && out_fd != in_fd) close(out_fd);
    in_fd = out_fd = -1;
    own_in = own_out = false;
}

} // namespace

int tio_open(void)
{
    // By automatic detection only when standard output is a terminal; by name /dev/tty serves.
    const bool on_stdout = isatty(1);
    if (!on_stdout && gfx_detecting) return GFX_NOT_DETECTED;
    const char *name = on_stdout ? ttyname(1) : "/dev/tty";
    // A description of the terminal of our own, non-blocking, so that standard output's flags
    // stay as they are; where it cannot be opened by name, standard output itself (blocking).
    out_fd = name ? open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK) : -1;
    if (out_fd < 0 && on_stdout) out_fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (out_fd < 0) return GFX_NOT_DETECTED;
    own_out = true;
    // Answers and keys come from the same terminal: standard input when it is that terminal.
    struct stat &term = out_term;
    if (fstat(out_fd, &term) != 0 || !isatty(out_fd)) {
        release_fds();
        return GFX_NOT_DETECTED;
    }
    if (same_terminal(0, term)) {
        in_fd = 0;
    } else {
        in_fd = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (in_fd < 0) {
            release_fds();
            return GFX_NOT_DETECTED;
        }
        own_in = true;
    }
    if (tcgetattr(in_fd, &saved_modes) != 0) {
        release_fds();
        return GFX_NOT_DETECTED;
    }
    pending.clear();
    cut_short = 0;
    return GFX_OK;
}

void tio_take(void)
{
    typed_ahead.clear();
    set_raw();
    taken = 1;
}

bool tio_answers_sixel(void)
{
    return answers_sixel_now();
}

void tio_enter(void)
{
    park_messages();
    write_all(enter_seq, sizeof enter_seq - 1);
    catch_signal(SIGWINCH, on_winch, &old_winch);
    catch_signal(SIGCONT, on_cont, &old_cont);
    struct sigaction tstp;
    if (sigaction(SIGTSTP, nullptr, &tstp) == 0 && tstp.sa_handler == SIG_DFL) catch_signal(SIGTSTP, on_tstp, &old_tstp);
    else old_tstp = tstp;
    resized = 0;
}

void tio_read_size(bool sixel, tio_size *size)
{
    winsize ws = {};
    if (ioctl(out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        size->cols = ws.ws_col;
        size->rows = ws.ws_row;
        size->xpixel = ws.ws_xpixel;
        size->ypixel = ws.ws_ypixel;
    } else {
        size->cols = TIO_DEFAULT_COLS;
        size->rows = TIO_DEFAULT_ROWS;
        size->xpixel = size->ypixel = 0;
    }
    if (sixel && (size->xpixel == 0 || size->ypixel == 0)) {
        static const char query[] = "\x1b[14t";
        write_all(query, sizeof query - 1);
        std::vector<int> v = answer_numbers(read_answer('t'));
        if (v.size() >= 3 && v[0] == 4 && v[1] > 0 && v[2] > 0) {
            size->ypixel = v[1];
            size->xpixel = v[2];
        }
    }
}

void tio_console_keys(void)
{
    if (in_fd != 0 && !same_terminal(0, out_term)) gfx_console_from(in_fd);
}

bool tio_taken(void)
{
    return taken;
}

bool tio_resized(void)
{
    return resized;
}

bool tio_take_resized(void)
{
    if (!resized) return false;
    resized = 0;
    return true;
}

void tio_queue(const std::string &bytes)
{
    pending += bytes;
}

bool tio_send_some(void)
{
    return send_some();
}

void tio_send_all(void)
{
    send_all();
}

bool tio_writable(void)
{
    pollfd pf = {out_fd, POLLOUT, 0};
    return poll(&pf, 1, 0) == 1 && (pf.revents & POLLOUT);
}

bool tio_pending(void)
{
    return !pending.empty();
}

void tio_note_cut_short(void)
{
    cut_short = !pending.empty();
}

// Keys typed while the program plays are taken between frames, as a window's are, so that a
// player can pause at once; at a key wait the queue comes first.
void tio_take_typed_ahead(void)
{
    for (char c : typed_ahead) gfx_key_push((unsigned char)c == 127 ? 8 : (unsigned char)c);
    typed_ahead.clear();
}

void tio_forget_signals(void)
{
    sigaction(SIGWINCH, &old_winch, nullptr);
    sigaction(SIGCONT, &old_cont, nullptr);
    sigaction(SIGTSTP, &old_tstp, nullptr);
}

void tio_leave(void)
{
    if (taken) send_all(); // the picture begun is finished before the terminal is given back
    cut_short = 0;
    give_back();
    unpark_messages();
    // The terminal the console may still read keys from stays open.
    if (own_out) close(out_fd);
    own_out = false;
    out_fd = -1;
}

void gfx_terminal_screen_restore(void)
{
    give_back();
    unpark_messages();
}
