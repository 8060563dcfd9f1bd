// backend_terminal.cpp: the terminal backend: the screen drawn in the terminal itself, for a
// run over SSH or on a machine without a display ("terminal", driver name "terminal").
//
// Output goes to standard output's terminal, else to /dev/tty. At open the terminal is put in
// raw mode (no echo, no line buffering; Ctrl-C still interrupts), the alternate screen is
// entered and the cursor hidden; everything the program writes on that same terminal through
// standard output or standard error meanwhile is kept and written after the picture is gone.
// Every way out gives the terminal back as it was (close, the exit handlers, a fatal signal
// through gfx_terminal_screen_restore; Ctrl-Z leaves it and a continue takes it again).
//
// Two ways to draw, chosen at open:
// - Sixel, when the terminal's answer to the primary device-attributes query (CSI c, answered
//   within 200 ms) lists 4: the screen's exact pixels, the palette as the image's 16 colour
//   registers, scaled down by the smallest whole number k that makes the picture fit the
//   terminal's pixel size (TIOCGWINSZ, else the answer to CSI 14 t; unknown: k = 1) less one
//   character row; each pixel of the smaller picture takes the most frequent palette index of
//   its k x k block (ties: the lowest index).
// - Elsewhere, Unicode upper half blocks (U+2580): each character cell shows two cells of a
//   shrunken screen, the upper as its foreground colour, the lower as its background. The screen
//   is shrunk with its shape kept to the largest picture of C columns and R half rows that fits
//   the terminal (never larger than the screen, R even); cell (c, r) covers the pixels x in
//   [c * W / C, (c + 1) * W / C) and y in [r * H / R, (r + 1) * H / R) (whole-number division)
//   and takes their most frequent palette index, ties going to the lowest index, so that a
//   feature one cell wide survives wherever it fills the most of a cell. Colours are the 16
//   ANSI colours (palette 0..7 black, blue, green, cyan, red, magenta, brown, light grey as
//   ANSI 0, 4, 2, 6, 1, 5, 3, 7; palette 8..15 as the bright ones in the same order), or the
//   palette's own 24-bit colours when COLORTERM is "truecolor" or "24bit". The texts outtextxy
//   drew and that still stand are shown as text, one character a cell from the cell where the
//   middle of its first character falls, on the character row of its middle (or the first row
//   below where no earlier text stands), in its colour over the most frequent other colour of
//   each cell; its spaces show as spaces, a character drawn over since shows the pixels.
//
// Only what changed since the last picture the terminal received is sent: changed character
// cells, or, in sixel, one image for each run of character rows where pixels changed, painting
// only the changed pixels (the others transparent; from the top when the cell size is unknown). A picture is dropped, never queued, when the
// terminal cannot take more output now (poll); the next one is sent against what the terminal
// shows. At every key wait (and after a resize) the whole picture is sent in full, starting
// with CSI H: one sixel image, or every character cell.
#include "gfx_internal.h"
#include "graphics.h"

#include "fail.h"

#include <algorithm>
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
// A terminal that reports no size is taken as the usual 80 x 24.
enum { DEFAULT_COLS = 80, DEFAULT_ROWS = 24 };

// The sequences that take and give back the screen. The leave sequence is what the signal-time
// restore writes, so it is a constant.
const char enter_seq[] = "\x1b[?1049h\x1b[?25l\x1b[0m\x1b[2J";
const char leave_seq[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

int out_fd = -1;                    // where the picture goes (a terminal)
int in_fd = -1;                     // where its answers come from (that same terminal)
bool own_out = false, own_in = false;
termios saved_modes;
volatile sig_atomic_t taken = 0;    // raw mode and the alternate screen are on
volatile sig_atomic_t cut_short = 0; // the terminal holds part of a picture (the rest pending)
// Standard output and error while they are parked in `messages_fd` (-1: not parked).
int saved_stdout = -1, saved_stderr = -1, messages_fd = -1;
volatile sig_atomic_t resized = 0;  // SIGWINCH (or a continue) since the last look
struct sigaction old_winch, old_tstp, old_cont;

bool sixel = false, truecolor = false;
bool full_next = true;              // the next picture is sent whole
bool clear_next = true;             // ... on a cleared screen (after a resize)

// The terminal's size, in characters and (0 when unknown) pixels.
int term_cols = DEFAULT_COLS, term_rows = DEFAULT_ROWS, term_xpixel = 0, term_ypixel = 0;

// Half-block mode: the picture's size in cells and what each character cell holds.
struct cell {
    uint8_t ch;   // 0: the half block; else the text character
    uint8_t fg, bg;
    bool operator!=(const cell &o) const { return ch != o.ch || fg != o.fg || bg != o.bg; }
};
int pic_cols = 0, pic_halves = 0;
std::vector<cell> want_cells, shown_cells;
std::vector<uint8_t> halves;        // pic_halves rows of pic_cols palette indices

// Sixel mode: the picture (the screen scaled by 1 / scale) and what the terminal shows of it.
int scale = 1, pic_w = 0, pic_h = 0, cell_h = 0;
std::vector<uint8_t> pic, shown_pic;
bool shown_valid = false;

std::string outbuf;
std::string typed_ahead;            // keys read while the terminal's answers were awaited

// ---- the terminal itself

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

void flush_out()
{
    pending += outbuf;
    outbuf.clear();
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

bool answers_sixel()
{
    static const char query[] = "\x1b[c";
    write_all(query, sizeof query - 1);
    std::vector<int> attrs = answer_numbers(read_answer('c'));
    for (size_t k = 1; k < attrs.size(); ++k) // the first is the terminal's class
        if (attrs[k] == 4) return true;
    return false;
}

void read_size()
{
    winsize ws = {};
    if (ioctl(out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        term_cols = ws.ws_col;
        term_rows = ws.ws_row;
        term_xpixel = ws.ws_xpixel;
        term_ypixel = ws.ws_ypixel;
    } else {
        term_cols = DEFAULT_COLS;
        term_rows = DEFAULT_ROWS;
        term_xpixel = term_ypixel = 0;
    }
    if (sixel && (term_xpixel == 0 || term_ypixel == 0)) {
        static const char query[] = "\x1b[14t";
        write_all(query, sizeof query - 1);
        std::vector<int> v = answer_numbers(read_answer('t'));
        if (v.size() >= 3 && v[0] == 4 && v[1] > 0 && v[2] > 0) {
            term_ypixel = v[1];
            term_xpixel = v[2];
        }
    }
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

// ---- shrinking

// The ANSI colour (0..7 normal, 8..15 bright) of each palette index: the palette is the PC's
// (blue before red), ANSI's order is red before blue.
const uint8_t ansi_of[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

// The most frequent index of counts[0..15]; ties go to the lowest index.
inline uint8_t most_frequent(const uint32_t *counts)
{
    uint8_t best = 0;
    for (int c = 1; c < 16; ++c)
        if (counts[c] > counts[best]) best = (uint8_t)c;
    return best;
}

// The size of the half-block picture for the terminal now (see the file's head).
void half_geometry()
{
    const int64_t W = gfx_width, H = gfx_height, C = term_cols, R = (int64_t)term_rows * 2;
    int64_t c, r;
    if (W * R >= H * C) { // the width limits
        c = C;
        r = H * C / W;
    } else {
        r = R;
        c = W * R / H;
    }
    if (c > W) c = W;
    if (r > H) r = H;
    r &= ~(int64_t)1;
    if (c < 1) c = 1;
    if (r < 2) r = 2;
    pic_cols = (int)c;
    pic_halves = (int)r;
}

void shrink_halves()
{
    const int W = gfx_width, H = gfx_height, C = pic_cols, R = pic_halves;
    halves.assign((size_t)C * (size_t)R, 0);
    std::vector<uint32_t> counts((size_t)C * 16);
    std::vector<int> col_of((size_t)W);
    for (int c = 0; c < C; ++c)
        for (int x = (int)((int64_t)c * W / C); x < (int)((int64_t)(c + 1) * W / C); ++x) col_of[(size_t)x] = c;
    for (int r = 0; r < R; ++r) {
        std::fill(counts.begin(), counts.end(), 0u);
        const int y0 = (int)((int64_t)r * H / R), y1 = (int)((int64_t)(r + 1) * H / R);
        for (int y = y0; y < y1; ++y) {
            const uint8_t *row = gfx_screen[y];
            for (int x = 0; x < W; ++x) ++counts[(size_t)col_of[(size_t)x] * 16 + row[x]];
        }
        for (int c = 0; c < C; ++c) halves[(size_t)r * C + c] = most_frequent(&counts[(size_t)c * 16]);
    }
}

// The character row and column a screen pixel falls in, in the half-block picture.
int column_of(int x) { return (int)(((int64_t)x * pic_cols + pic_cols - 1) / gfx_width); }
int half_of(int y) { return (int)(((int64_t)y * pic_halves + pic_halves - 1) / gfx_height); }
int col_at(int x)
{
    // The largest c with c * W / C <= x.
    int c = column_of(x);
    while (c > 0 && (int64_t)c * gfx_width / pic_cols > x) --c;
    while (c + 1 < pic_cols && (int64_t)(c + 1) * gfx_width / pic_cols <= x) ++c;
    return c;
}
int half_at(int y)
{
    int r = half_of(y);
    while (r > 0 && (int64_t)r * gfx_height / pic_halves > y) --r;
    while (r + 1 < pic_halves && (int64_t)(r + 1) * gfx_height / pic_halves <= y) ++r;
    return r;
}

// The most frequent colour other than `ink` in character cell (c, row); 0 when there is none.
uint8_t ground_of(int c, int row, uint8_t ink)
{
    uint32_t counts[16] = {};
    const int x0 = (int)((int64_t)c * gfx_width / pic_cols), x1 = (int)((int64_t)(c + 1) * gfx_width / pic_cols);
    const int y0 = (int)((int64_t)row * 2 * gfx_height / pic_halves);
    const int y1 = (int)((int64_t)(row * 2 + 2) * gfx_height / pic_halves);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) ++counts[gfx_screen[y][x]];
    counts[ink] = 0;
    uint8_t best = most_frequent(counts);
    return counts[best] ? best : 0;
}

void build_cells()
{
    shrink_halves();
    const int rows = pic_halves / 2;
    want_cells.assign((size_t)pic_cols * (size_t)rows, cell{0, 0, 0});
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < pic_cols; ++c) {
            cell &k = want_cells[(size_t)r * pic_cols + c];
            k.fg = halves[(size_t)(2 * r) * pic_cols + c];
            k.bg = halves[(size_t)(2 * r + 1) * pic_cols + c];
        }
    // Texts, oldest first, as text: one character a cell from the cell of the first character's
    // middle, on the character row of the text's middle or the first free one below it.
    std::vector<bool> lettered(want_cells.size(), false);
    for (int t = 0; t < gfx_text_count; ++t) {
        const gfx_text_run &run = gfx_texts[t];
        const int len = (int)strlen(run.text);
        std::vector<bool> shown((size_t)len);
        bool any = false;
        for (int k = 0; k < len; ++k) {
            shown[(size_t)k] = gfx_text_char_shown(run, k);
            any = any || shown[(size_t)k];
        }
        if (!any) continue;
        int64_t mx = (int64_t)run.x + GFX_FONT_SIZE / 2, my = (int64_t)run.y + GFX_FONT_SIZE / 2;
        int first = 0; // characters left of the screen are cut, as on the screen
        while (mx < 0 && first < len) mx += GFX_FONT_SIZE, ++first;
        if (mx >= gfx_width) continue;
        my = std::max<int64_t>(0, std::min<int64_t>(my, gfx_height - 1));
        const int col0 = col_at((int)mx);
        const int count = std::min(len - first, pic_cols - col0);
        int row = half_at((int)my) / 2;
        for (int down = row; down < rows; ++down) {
            bool free = true;
            for (int i = 0; i < count && free; ++i) free = !lettered[(size_t)down * pic_cols + col0 + i];
            if (free) {
                row = down;
                break;
            }
        }
        for (int i = 0; i < count; ++i) {
            const int k = first + i;
            const char ch = run.text[k];
            // A space stands between words of a text that shows; a character drawn over does not.
            if (!(ch == ' ' || shown[(size_t)k])) continue;
            const size_t at = (size_t)row * pic_cols + col0 + i;
            cell &c = want_cells[at];
            c.ch = (uint8_t)ch;
            c.fg = run.color;
            c.bg = ground_of(col0 + i, row, run.color);
            lettered[at] = true;
        }
    }
}

void put_colour(bool fg, uint8_t c)
{
    char s[32];
    if (truecolor) {
        const uint32_t rgb = gfx_palette[c];
        snprintf(s, sizeof s, "\x1b[%d;2;%u;%u;%um", fg ? 38 : 48, (unsigned)(rgb >> 16), (unsigned)(rgb >> 8 & 255),
                 (unsigned)(rgb & 255));
    } else {
        const int a = ansi_of[c];
        snprintf(s, sizeof s, "\x1b[%dm", (a < 8 ? 30 + a : 90 + a - 8) + (fg ? 0 : 10));
    }
    outbuf += s;
}

void draw_cells(bool full)
{
    const int rows = pic_halves / 2;
    const bool same_size = shown_cells.size() == want_cells.size();
    if (!same_size) full = true;
    int cur_fg = -1, cur_bg = -1, cur_r = -1, cur_c = -1;
    const size_t before = outbuf.size();
    if (full) outbuf += "\x1b[H";
    if (full) cur_r = cur_c = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < pic_cols; ++c) {
            const size_t at = (size_t)r * pic_cols + c;
            const cell &k = want_cells[at];
            if (!full && !(k != shown_cells[at])) continue;
            if (r != cur_r || c != cur_c) {
                char s[24];
                snprintf(s, sizeof s, "\x1b[%d;%dH", r + 1, c + 1);
                outbuf += s;
            }
            if (k.fg != cur_fg) put_colour(true, k.fg), cur_fg = k.fg;
            if (k.bg != cur_bg) put_colour(false, k.bg), cur_bg = k.bg;
            if (k.ch) outbuf += (char)k.ch;
            else outbuf += "\xe2\x96\x80";
            cur_r = r;
            cur_c = c + 1;
        }
    if (outbuf.size() != before) outbuf += "\x1b[0m";
    shown_cells = want_cells;
}

// ---- sixel

void sixel_geometry()
{
    scale = 1;
    cell_h = term_ypixel > 0 ? term_ypixel / term_rows : 0;
    if (term_xpixel > 0 && term_ypixel > 0) {
        const int avail_w = term_xpixel, avail_h = term_ypixel - cell_h;
        while (scale < GFX_MAX_SIDE && ((gfx_width + scale - 1) / scale > avail_w || (gfx_height + scale - 1) / scale > avail_h))
            ++scale;
    }
    pic_w = (gfx_width + scale - 1) / scale;
    pic_h = (gfx_height + scale - 1) / scale;
}

void scale_picture()
{
    pic.assign((size_t)pic_w * (size_t)pic_h, 0);
    if (scale == 1) {
        memcpy(pic.data(), gfx_screen[0], pic.size());
        return;
    }
    std::vector<uint32_t> counts((size_t)pic_w * 16);
    for (int py = 0; py < pic_h; ++py) {
        std::fill(counts.begin(), counts.end(), 0u);
        for (int y = py * scale; y < (py + 1) * scale && y < gfx_height; ++y) {
            const uint8_t *row = gfx_screen[y];
            for (int x = 0; x < gfx_width; ++x) ++counts[(size_t)(x / scale) * 16 + row[x]];
        }
        for (int px = 0; px < pic_w; ++px) pic[(size_t)py * pic_w + px] = most_frequent(&counts[(size_t)px * 16]);
    }
}

void put_repeat(int count, char ch)
{
    if (count <= 0) return;
    if (count > 3) {
        char s[16];
        snprintf(s, sizeof s, "!%d", count);
        outbuf += s;
        outbuf += ch;
    } else {
        outbuf.append((size_t)count, ch);
    }
}

// One sixel image of the picture's rows [y0, y1), the whole width, at the cursor. With `before`
// (what the terminal shows) only the pixels that differ from it are painted: the others are left
// transparent (P2 = 1), so that a change costs about its own pixels, wherever they lie.
void put_sixel(int y0, int y1, const uint8_t *before)
{
    char s[64];
    const int w = pic_w, h = y1 - y0;
    snprintf(s, sizeof s, "\x1bP0;1;0q\"1;1;%d;%d", w, h);
    outbuf += s;
    auto painted = [&](size_t at) { return !before || before[at] != pic[at]; };
    bool used[16] = {};
    for (int y = y0; y < y1; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t at = (size_t)y * pic_w + x;
            if (painted(at)) used[pic[at]] = true;
        }
    for (int c = 0; c < 16; ++c) {
        if (!used[c]) continue;
        const uint32_t rgb = gfx_palette[c];
        snprintf(s, sizeof s, "#%d;2;%u;%u;%u", c, (unsigned)((rgb >> 16) * 100 + 127) / 255,
                 (unsigned)((rgb >> 8 & 255) * 100 + 127) / 255, (unsigned)((rgb & 255) * 100 + 127) / 255);
        outbuf += s;
    }
    std::vector<uint8_t> bits((size_t)w);
    for (int band = y0; band < y1; band += 6) {
        bool in_band[16] = {};
        for (int y = band; y < band + 6 && y < y1; ++y)
            for (int x = 0; x < w; ++x) {
                const size_t at = (size_t)y * pic_w + x;
                if (painted(at)) in_band[pic[at]] = true;
            }
        bool first = true;
        for (int c = 0; c < 16; ++c) {
            if (!in_band[c]) continue;
            for (int x = 0; x < w; ++x) {
                uint8_t b = 0;
                for (int d = 0; d < 6 && band + d < y1; ++d) {
                    const size_t at = (size_t)(band + d) * pic_w + x;
                    if (pic[at] == c && painted(at)) b |= (uint8_t)(1 << d);
                }
                bits[(size_t)x] = b;
            }
            int end = w;
            while (end > 0 && bits[(size_t)end - 1] == 0) --end; // nothing to paint at the end
            if (!first) outbuf += '$';
            first = false;
            snprintf(s, sizeof s, "#%d", c);
            outbuf += s;
            for (int x = 0; x < end;) {
                int run = 1;
                while (x + run < end && bits[(size_t)(x + run)] == bits[(size_t)x]) ++run;
                put_repeat(run, (char)(63 + bits[(size_t)x]));
                x += run;
            }
        }
        if (band + 6 < y1) outbuf += '-';
    }
    outbuf += "\x1b\\";
}

void draw_sixel(bool full)
{
    if (!shown_valid || shown_pic.size() != pic.size()) full = true;
    if (full) {
        outbuf += "\x1b[H";
        put_sixel(0, pic_h, nullptr);
    } else if (cell_h <= 0) {
        // Without the cell size an image can only be placed at the top: the changes from there.
        if (memcmp(pic.data(), shown_pic.data(), pic.size()) != 0) {
            outbuf += "\x1b[1;1H";
            put_sixel(0, pic_h, shown_pic.data());
        }
    } else {
        // One image for each run of character rows in which something changed.
        const int rows = (pic_h + cell_h - 1) / cell_h;
        auto row_changed = [&](int row) {
            const size_t a = (size_t)row * cell_h * pic_w, b = std::min((size_t)(row + 1) * cell_h, (size_t)pic_h) * pic_w;
            return memcmp(&pic[a], &shown_pic[a], b - a) != 0;
        };
        for (int row = 0; row < rows;) {
            if (!row_changed(row)) {
                ++row;
                continue;
            }
            int end = row + 1;
            while (end < rows && row_changed(end)) ++end;
            char s[24];
            snprintf(s, sizeof s, "\x1b[%d;1H", row + 1);
            outbuf += s;
            put_sixel(row * cell_h, std::min(pic_h, end * cell_h), shown_pic.data());
            row = end;
        }
    }
    shown_pic = pic;
    shown_valid = true;
}

// ---- the backend

bool terminal_writable()
{
    pollfd pf = {out_fd, POLLOUT, 0};
    return poll(&pf, 1, 0) == 1 && (pf.revents & POLLOUT);
}

void take_geometry()
{
    read_size();
    if (sixel) sixel_geometry();
    else half_geometry();
}

void terminal_show(bool)
{
    if (!taken) return;
    bool full = full_next;
    if (resized) {
        resized = 0;
        take_geometry();
        full = clear_next = true;
    }
    // A picture is dropped while the terminal has not taken the last one or cannot take more
    // now; a whole one is never dropped.
    if (!full && (!send_some() || !terminal_writable())) {
        cut_short = !pending.empty();
        return;
    }
    if (clear_next) outbuf += "\x1b[0m\x1b[2J";
    clear_next = false;
    if (sixel) {
        scale_picture();
        draw_sixel(full);
    } else {
        build_cells();
        draw_cells(full);
    }
    full_next = false;
    if (full) {
        flush_out();
    } else {
        pending += outbuf;
        outbuf.clear();
        send_some();
    }
    cut_short = !pending.empty();
}

// A key wait: the whole picture once more.
void terminal_key_wait()
{
    full_next = true;
}

const gfx_sink terminal_sink = {"terminal", nullptr, terminal_key_wait, nullptr};

// A resize during a key wait: the picture at the new size at once.
void terminal_interrupted()
{
    if (resized) {
        full_next = true;
        terminal_show(false);
    }
}

void release_fds()
{
    if (own_in && in_fd >= 0) close(in_fd);
    if (own_out && out_fd >= 0 && out_fd != in_fd) close(out_fd);
    in_fd = out_fd = -1;
    own_in = own_out = false;
}

int terminal_open(const char *)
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
    struct stat term;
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
    gfx_register_cleanup();
    gfx_signals_install();
    const char *ct = getenv("COLORTERM");
    truecolor = ct && (!strcmp(ct, "truecolor") || !strcmp(ct, "24bit"));
    typed_ahead.clear();
    set_raw();
    taken = 1;
    sixel = answers_sixel();
    park_messages();
    write_all(enter_seq, sizeof enter_seq - 1);
    catch_signal(SIGWINCH, on_winch, &old_winch);
    catch_signal(SIGCONT, on_cont, &old_cont);
    struct sigaction tstp;
    if (sigaction(SIGTSTP, nullptr, &tstp) == 0 && tstp.sa_handler == SIG_DFL) catch_signal(SIGTSTP, on_tstp, &old_tstp);
    else old_tstp = tstp;
    resized = 0;
    take_geometry();
    full_next = true;
    clear_next = false;
    shown_cells.clear();
    shown_valid = false;
    gfx_console_interrupted = terminal_interrupted;
    if (in_fd != 0 && !same_terminal(0, term)) gfx_console_from(in_fd);
    gfx_sink_attach(&terminal_sink);
    return GFX_OK;
}

// Keys typed while the program plays are taken between frames, as a window's are, so that a
// player can pause at once; at a key wait the queue comes first.
void take_typed_ahead()
{
    for (char c : typed_ahead) gfx_key_push((unsigned char)c == 127 ? 8 : (unsigned char)c);
    typed_ahead.clear();
}

void terminal_poll()
{
    // The rest of a picture goes out whenever the terminal takes it, not only at the next frame.
    if (taken && !pending.empty()) cut_short = !send_some();
    take_typed_ahead();
    for (int n = 0; n < 64; ++n) {
        const int k = gfx_console_poll_key();
        if (k < 0) break;
        gfx_key_push(k);
    }
}

int terminal_wait_key()
{
    take_typed_ahead();
    return gfx_console_key();
}

void terminal_set_title(const char *) {}

void terminal_close()
{
    gfx_sink_detach(&terminal_sink);
    gfx_console_interrupted = nullptr;
    sigaction(SIGWINCH, &old_winch, nullptr);
    sigaction(SIGCONT, &old_cont, nullptr);
    sigaction(SIGTSTP, &old_tstp, nullptr);
    // The console's own raw mode first: it was taken on top of ours.
    gfx_terminal_restore();
    if (taken) send_all(); // the picture begun is finished before the terminal is given back
    cut_short = 0;
    give_back();
    unpark_messages();
    // The terminal the console may still read keys from stays open.
    if (own_out) close(out_fd);
    own_out = false;
    out_fd = -1;
}

} // namespace

void gfx_terminal_screen_restore(void)
{
    give_back();
    unpark_messages();
}

const gfx_backend gfx_backend_terminal = {
    "terminal", "terminal", true,
    terminal_open, terminal_show, terminal_poll, terminal_wait_key, terminal_set_title, terminal_close,
};
