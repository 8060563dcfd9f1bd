// keyboard.cpp: getch, the key queue and the console key reader (interrupts: signals.cpp).
//
// With graphics open the backend delivers keys (window events, or the console for the headless
// screen); without graphics the console does: the terminal in raw mode (no echo, no line
// buffering, restored after every key and on every way out) or the bytes of standard input.
// When standard input carries the drawlog (gfx_keys_from_terminal), the console is the
// controlling terminal (/dev/tty) instead, or, without one, nothing: every wait answers Escape.
#include "keyboard.h"
#include "gfx_internal.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

void (*gfx_console_interrupted)(void) = nullptr;

namespace {

// Keys pressed before getch asks for them, as a keyboard buffer keeps them.
enum { KEY_QUEUE_SIZE = 64 };
int key_queue[KEY_QUEUE_SIZE];
int key_head = 0, key_count = 0;

int pending_scan = -1;          // second code of a function or cursor key
bool keys_off = false;          // gfx_keys_off: every wait answers Escape without reading
int console_pending = -1;       // a byte read ahead while decoding an escape sequence
bool console_eof = false;
bool console_decodes = false;   // gfx_console_escapes: any input is decoded as a terminal's
// Where console keys come from: standard input, or the terminal opened by gfx_keys_from_terminal.
// Read by the signal-time restore, hence volatile.
volatile int console_fd = 0;

termios term_saved;
volatile sig_atomic_t term_raw = 0;

bool raw_on()
{
    if (tcgetattr(console_fd, &term_saved) != 0) return false;
    termios raw = term_saved;
    raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);     // ISIG stays: Ctrl-C still interrupts
    raw.c_iflag &= ~(tcflag_t)(ICRNL | INLCR | IGNCR); // Enter reads as 13
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(console_fd, TCSANOW, &raw) != 0) return false;
    term_raw = 1;
    return true;
}

// One byte of the console (standard input or the terminal): 0..255; -1 at the end of input or
// on an error; -2 when timeout_ms (>= 0) passed without input.
int read_byte(int timeout_ms)
{
    for (;;) {
        if (timeout_ms >= 0) {
            pollfd p = {console_fd, POLLIN, 0};
            int n = poll(&p, 1, timeout_ms);
            if (n < 0 && errno == EINTR) {
                gfx_check_interrupt();
                if (gfx_console_interrupted) gfx_console_interrupted();
                continue;
            }
            if (n == 0) return -2;
        }
        unsigned char c;
        ssize_t n = read(console_fd, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) {
            gfx_check_interrupt();
            if (gfx_console_interrupted) gfx_console_interrupted();
            continue;
        }
        return -1;
    }
}

// Scan code for the final byte of "ESC [ ... X" or "ESC O X"; 0 if none.
int scan_of_final(int c)
{
    switch (c) {
    case 'A': return 72;
    case 'B': return 80;
    case 'C': return 77;
    case 'D': return 75;
    case 'H': return 71;
    case 'F': return 79;
    case 'P': return 59;
    case 'Q': return 60;
    case 'R': return 61;
    case 'S': return 62;
    default: return 0;
    }
}

// Scan code for "ESC [ n ~"; 0 if none.
int scan_of_number(int n)
{
    switch (n) {
    case 1: case 7: return 71;
    case 2: return 82;
    case 3: return 83;
    case 4: case 8: return 79;
    case 5: return 73;
    case 6: return 81;
    case 11: case 12: case 13: case 14: case 15: return 59 + (n - 11);
    case 17: case 18: case 19: case 20: case 21: return 64 + (n - 17);
    case 23: return 133;
    case 24: return 134;
    default: return 0;
    }
}

// After an Escape byte from a terminal: the rest of a function or cursor key's sequence, if
// one follows at once. Returns a key code, or -1 for a sequence this keyboard does not know.
int decode_escape()
{
    const int gap_ms = 30; // the bytes of one key arrive together; a lone Escape stands alone
    int c = read_byte(gap_ms);
    if (c < 0) return 27;
    if (c == 'O') {
        int f = read_byte(gap_ms);
        int s = f >= 0 ? scan_of_final(f) : 0;
        return s ? GFX_KEY_SCAN | s : -1;
    }
    if (c != '[') {
        console_pending = c; // Alt+key: Escape, then the key
        return 27;
    }
    int number = 0;
    bool first = true;
    for (int i = 0; i < 12; ++i) {
        int b = read_byte(gap_ms);
        if (b < 0) return -1;
        if (first && b == '[') { // Linux console F1..F5: ESC [ [ A..E
            int f = read_byte(gap_ms);
            return f >= 'A' && f <= 'E' ? GFX_KEY_SCAN | (59 + f - 'A') : -1;
        }
        first = false;
        if (b >= '0' && b <= '9') {
            if (number < 1000) number = number * 10 + (b - '0');
            continue;
        }
        if (b == ';') { // modifiers follow; the key is named by the first number or the final
            number = number ? number : 1;
            for (;;) {
                b = read_byte(gap_ms);
                if (b < 0) return -1;
                if (b >= 0x40 && b <= 0x7E) break;
            }
        }
        if (b == '~') {
            int s = scan_of_number(number);
            return s ? GFX_KEY_SCAN | s : -1;
        }
        if (b >= 0x40 && b <= 0x7E) {
            int s = scan_of_final(b);
            return s ? GFX_KEY_SCAN | s : -1;
        }
        return -1;
    }
    return -1;
}

int terminal_key()
{
    for (;;) {
        int c;
        if (console_pending >= 0) {
            c = console_pending;
            console_pending = -1;
        } else {
            c = read_byte(-1);
        }
        if (c < 0) return -1;
        if (c == 27) {
            int k = decode_escape();
            if (k < 0) continue; // an unknown special key: wait for a key we can name
            return k;
        }
        if (c == 127) return 8; // terminals send DEL for Backspace
        return c;
    }
}

} // namespace

void gfx_terminal_restore(void)
{
    if (term_raw) {
        tcsetattr(console_fd, TCSANOW, &term_saved);
        term_raw = 0;
    }
}

void gfx_key_push(int code)
{
    if (key_count == KEY_QUEUE_SIZE) return;
    key_queue[(key_head + key_count) % KEY_QUEUE_SIZE] = code;
    ++key_count;
}

int gfx_key_pop(void)
{
    if (key_count == 0) return -1;
    int k = key_queue[key_head];
    key_head = (key_head + 1) % KEY_QUEUE_SIZE;
    --key_count;
    return k;
}

void gfx_key_clear(void)
{
    key_head = key_count = 0;
}

static int read_console_key(void);

int gfx_console_key(void)
{
    // A key read while a followed drawlog waited, kept for this wait (the headless screen).
    int ahead = gfx_key_pop();
    if (ahead >= 0) return ahead;
    return read_console_key();
}

int gfx_console_poll_key(void)
{
    if (console_eof) return -1;
    pollfd p = {console_fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return -1;
    const int k = read_console_key();
    return console_eof ? -1 : k;
}

// One key of the console, waited for; 27 at the end of its input.
static int read_console_key(void)
{
    if (console_eof) return 27;
    gfx_signals_install();
    int k;
    gfx_in_console_wait = 1;
    if (isatty(console_fd)) {
        gfx_register_cleanup();
        bool raw = raw_on();
        k = raw ? terminal_key() : read_byte(-1);
        gfx_terminal_restore();
    } else {
        k = console_decodes ? terminal_key() : read_byte(-1);
    }
    gfx_in_console_wait = 0;
    gfx_check_interrupt();
    if (k < 0) {
        console_eof = true; // the end of input answers every later wait with Escape
        return 27;
    }
    return k;
}

// The console's part of gfx_wait_for_stop_key: one key if it comes within ms.
static bool console_stop_key(int ms)
{
    if (console_eof) {
        poll(nullptr, 0, ms);
        gfx_check_interrupt();
        return false;
    }
    gfx_signals_install();
    gfx_in_console_wait = 1;
    int k;
    if (isatty(console_fd)) {
        gfx_register_cleanup();
        bool raw = raw_on();
        k = read_byte(ms);
        if (raw && k == 27) {
            k = decode_escape(); // a lone Escape, or a special key's sequence
            if (k < 0) k = -2;   // a key this keyboard does not know: skipped
        }
        gfx_terminal_restore();
    } else {
        k = read_byte(ms);
    }
    gfx_in_console_wait = 0;
    gfx_check_interrupt();
    if (k == -1) console_eof = true; // the end of the keys' input: later waits answer Escape
    if (k < 0) return false;
    if (k == 'q' || k == 27) return true;
    gfx_key_push(k);
    return false;
}

bool gfx_wait_for_stop_key(int ms)
{
    gfx_check_interrupt();
    if (gfx_log_stop_signal) return true;
    if (keys_off && isatty(console_fd) && tcgetpgrp(console_fd) != getpgrp()) {
        // A recorded run in the background of its terminal: reading it would stop the program
        // (SIGTTIN), and its keys are another program's. Only a signal ends the log.
        poll(nullptr, 0, ms);
        gfx_check_interrupt();
        return gfx_log_stop_signal;
    }
    // A recorded run's keys are its console's too: the recording needs no key, only the stop.
    if (keys_off || !gfx_active || gfx_active->wait_key == gfx_console_key)
        return console_stop_key(ms) || gfx_log_stop_signal;
    // A window: its events, every few milliseconds, until the time is up.
    const uint64_t until = gfx_now_ms() + (uint64_t)(ms > 0 ? ms : 0);
    for (;;) {
        gfx_keep_alive();
        gfx_active->poll();
        // The first q or Escape in the queue is taken; the keys before and after it stay.
        for (int n = 0, count = key_count; n < count; ++n) {
            int k = gfx_key_pop();
            if (k == 'q' || k == 27) {
                for (int m = n + 1; m < count; ++m) gfx_key_push(gfx_key_pop());
                return true;
            }
            gfx_key_push(k);
        }
        const uint64_t now = gfx_now_ms();
        if (now >= until) return false;
        poll(nullptr, 0, (int)std::min<uint64_t>(until - now, 10));
        gfx_check_interrupt();
    }
}

bool gfx_keys_from_terminal(void)
{
    // Standard input a terminal: the drawlog is typed there, so no key can be read from it
    // (nor from /dev/tty, which is that same terminal). O_NOCTTY: a program without a
    // controlling terminal must not gain one here.
    int fd = isatty(0) ? -1 : open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        console_eof = true; // no terminal: every wait passes as after Escape, the closing one too
        return false;
    }
    console_fd = fd;
    return true;
}

void gfx_console_from(int fd)
{
    // After gfx_keys_from_terminal the console is decided: its terminal, or no keys at all.
    if (console_fd == 0 && !console_eof) console_fd = fd;
}

void gfx_keys_off(void)
{
    keys_off = true;
}

void gfx_console_escapes(void)
{
    console_decodes = true;
}

int gfx_poll_key(void)
{
    if (keys_off) return -1;
    if (pending_scan >= 0) {
        int s = pending_scan;
        pending_scan = -1;
        return s;
    }
    gfx_check_interrupt();
    if (!gfx_active || gfx_active->wait_key == gfx_console_key) return -1;
    gfx_active->poll();
    int k = gfx_key_pop();
    if (k < 0) return -1;
    if (k & GFX_KEY_SCAN) {
        pending_scan = k & 0xFF;
        return 0;
    }
    return k;
}

int getch(void)
{
    if (keys_off) {
        // A run that records its frames goes on by itself; its pictures at the waits still
        // come, and nothing is taken from standard input (it may be a file of other use).
        gfx_check_interrupt();
        fflush(stdout);
        if (gfx_active) gfx_before_key_wait();
        return 27;
    }
    if (pending_scan >= 0) {
        int s = pending_scan;
        pending_scan = -1;
        return s;
    }
    gfx_check_interrupt();
    fflush(stdout); // a prompt written just before the wait is on the screen while we wait
    int k;
    if (gfx_active) {
        gfx_before_key_wait();
        k = gfx_active->wait_key();
    } else {
        k = gfx_console_key();
    }
    if (k & GFX_KEY_SCAN) {
        pending_scan = k & 0xFF;
        return 0;
    }
    return k;
}
