// gfx_internal.h: what the platform files share among themselves (not for the viewer).
//
// The backends' operations, the key queue that backends fill, the signal and terminal state used to
// leave cleanly, the font and the palette. screen.cpp owns the state; each backend is a file.
#pragma once

#include "backends.h"
#include "graphics.h"

#include <csignal>
#include <cstdint>

// One backend's operations: opens, shows the screen, delivers keys, closes. Every entry fills in
// every operation (a backend with nothing to do there gives a function that does nothing), so
// that the screen model calls them without tests. A backend never draws: gfx_screen holds the
// picture, and the backend only carries it to where it is seen. Its name, flags and help line
// are its row in backends.cpp (backends.h).
struct gfx_backend {
    // Opens the backend with this window title. Returns GFX_OK, or a result code (usually
    // GFX_NOT_DETECTED) with nothing left open; it may write one warning line on failure.
    int (*open)(const char *title);
    // Carries gfx_screen to the user; wait_vsync: pace to the display's refresh where there is
    // one. Cannot fail (a backend that loses its output ends the program through fail_quit).
    void (*show)(bool wait_vsync);
    // Handles pending events without waiting: keys go to the key queue (gfx_key_push); a
    // request to stop (window closed) ends the program through fail_quit.
    void (*poll)(void);
    // Waits for a key and returns its code (a character, or GFX_KEY_SCAN | scan code). It
    // returns within a tenth of a second of an interrupt's arrival by calling
    // gfx_check_interrupt, which ends the program.
    int (*wait_key)(void);
    // Shows this title where the backend has one.
    void (*set_title)(const char *title);
    // Closes whatever open made; called once, on closegraph or on the way out of the program.
    void (*close)(void);
};

// The backends' operations, one file each; backends.cpp lists them, a row each, in the order
// automatic detection tries the automatic ones; a backend asked for by name is looked up there.
extern const gfx_backend gfx_backend_window;
extern const gfx_backend gfx_backend_headless;
extern const gfx_backend gfx_backend_terminal;

// SDL's reason when the window backend found no display it could open ("" otherwise). The
// program keeps it to itself (no display is the usual case); a test that expected a window
// prints it.
const char *gfx_window_unavailable();

// True while initgraph tries the backends of automatic detection (false when one was named), so
// that a backend may refuse there what it accepts when asked for by name.
extern bool gfx_detecting;

// The texts outtextxy drew since initgraph, newest last (a text drawn again at the same place
// replaces the older one; beyond GFX_TEXT_RUNS the oldest is forgotten), for backends that show
// text as text. A text may have been drawn over since: a backend checks the pixels of each
// character (gfx_text_char_shown) before it shows it.
enum { GFX_TEXT_RUNS = 32, GFX_TEXT_LENGTH = 96 };
struct gfx_text_run {
    int32_t x, y;                   // the top-left pixel of its first character
    uint8_t color;
    char text[GFX_TEXT_LENGTH];     // as drawn, cut at GFX_TEXT_LENGTH - 1 characters
};
extern gfx_text_run gfx_texts[GFX_TEXT_RUNS];
extern int gfx_text_count;
// Whether character k of the run still stands on the screen as drawn: a printable character
// whose glyph pixels on the screen all have the run's colour and whose cell holds at least one
// pixel of another colour (a glyph drawn over, erased by a bar, or lost in a bar of its own
// colour is not shown).
bool gfx_text_char_shown(const gfx_text_run &run, int k);

// The backend in use while graphics are open, else nullptr.
extern const gfx_backend *gfx_active;
// Set from the start of opening a backend until it is closed: while it is set, an interrupt is
// left to the program to end cleanly (the window may be on the screen before open returns).
extern volatile int gfx_graphics_on;

// Shows the screen at once (the pump and the benchmark use it); wait_vsync as the backend allows.
void gfx_show(bool wait_vsync);

// Palette: 0xRRGGBB for the 16 colours, and the same as ARGB8888 for texture uploads.
extern const uint32_t gfx_palette[16];

// Font: 8 bytes per character 32..126, top row first, bit 7 = leftmost pixel.
enum { GFX_FONT_FIRST = 32, GFX_FONT_LAST = 126, GFX_FONT_SIZE = 8 };
extern const uint8_t (&gfx_font)[GFX_FONT_LAST - GFX_FONT_FIRST + 1][GFX_FONT_SIZE];

// Key codes as backends deliver them: a character code 0..255, or GFX_KEY_SCAN | scan code for
// a function or cursor key, which getch returns as 0 and then the scan code.
enum { GFX_KEY_SCAN = 0x100 };

// Key queue, filled by window events (also while drawing), emptied by getch.
// A full queue drops the newest key, as a keyboard buffer does.
void gfx_key_push(int code);
int gfx_key_pop(void);                  // -1 when empty
void gfx_key_clear(void);

// Key codes from the console: the terminal read raw (escape sequences of function and cursor
// keys become 0 + scan code), or the bytes of standard input; 27 at the end of the input.
int gfx_console_key(void);
// A console key already typed (its bytes waiting), read as gfx_console_key reads it; -1 when
// none is waiting or the input has ended. The queue is not looked at.
int gfx_console_poll_key(void);

// Interrupts (signals.cpp). gfx_signals_install sets up SIGINT, SIGTERM, SIGHUP handlers
// (once). While graphics are open or a console key is awaited (gfx_in_console_wait), a signal
// only marks itself pending and the program ends at the next pump or wait with 128 + signal
// (gfx_check_interrupt, see graphics.h; a program that reaches none within a second, blocked in
// a read elsewhere, is ended by the signal itself); otherwise the terminal is restored and the
// signal re-raised.
void gfx_signals_install(void);
// Ends the process by `sig` itself (so that a shell sees an interrupted program): temporary files
// removed, terminal restored, the signal unblocked and raised. Async-signal-safe; for handlers.
[[noreturn]] void gfx_end_by_signal(int sig);
extern volatile int gfx_signal_pending;
extern volatile sig_atomic_t gfx_in_console_wait;
// After gfx_stop_log_on_signals: the SIGINT or SIGTERM that asked the followed log to end (0
// until one comes); gfx_wait_for_stop_key answers true from then on.
extern volatile sig_atomic_t gfx_log_stop_signal;

// Terminal restore for the raw console reads (async-signal-safe).
void gfx_terminal_restore(void);
// The terminal backend's restore (modes, cursor, alternate screen, colours); async-signal-safe,
// does nothing when that backend is not open. gfx_end_by_signal calls it after the above.
void gfx_terminal_screen_restore(void);
// Called when a console key read is cut short by a signal that does not end the program (the
// terminal backend redraws there after a resize); null when nothing is to be done.
extern void (*gfx_console_interrupted)(void);
// The console reads keys from this descriptor from now on (the terminal backend's terminal when
// standard input is not a terminal), unless gfx_keys_from_terminal already chose for it.
void gfx_console_from(int fd);

// Registers the exit cleanup (close the backend, restore the terminal) once.
void gfx_register_cleanup(void);

// getch calls this before it waits with graphics open: the sinks, then the screen is shown.
void gfx_before_key_wait(void);

// A sink receives the finished screen (gfx_screen) while graphics are open: after each frame is
// drawn (gfx_frame_done, before the backend shows it), before each key wait, and at closegraph
// (its last picture; the sink finishes its files there). Any operation may be null. A sink that
// cannot write ends the program itself with one warning line (fail_warn, then fail_quit), so
// that a lost picture is never a run reported as good. Attached sinks are called in the order
// of attaching; attaching one twice keeps it once.
struct gfx_sink {
    const char *name;
    void (*frame)(void);
    void (*key_wait)(void);
    void (*close)(void);
};
void gfx_sink_attach(const gfx_sink *sink);
void gfx_sink_detach(const gfx_sink *sink);

// The rectangle the screen model's own drawing (initgraph's clearing, bar, outtextxy) touched
// since the last call, [left, right] x [top, bottom] (right < left when none), for a sink that
// compares frames and knows where else its program draws (the export: gfx_export_request's
// drawn box). Each call starts a new record: one sink may use it.
void gfx_drawn_take(int *left, int *top, int *right, int *bottom);

// Monotonic milliseconds.
uint64_t gfx_now_ms(void);
