// gfx_internal.h: what the platform files share among themselves (not for the viewer).
//
// The backend table, the key queue that backends fill, the signal and terminal state used to
// leave cleanly, the font and the palette. screen.cpp owns the state; each backend is a file.
#pragma once

#include <cstdint>

// One backend: opens, shows the screen, delivers keys, closes. Only open and close are required.
struct gfx_backend {
    const char *name;           // the name gfx_use_backend takes: "window", "headless"
    const char *driver_name;    // the name the driver-file error texts show
    int (*open)(const char *title);     // GFX_OK or a result code
    void (*show)(bool wait_vsync);      // present gfx_screen; nullptr: nothing to show
    void (*poll)(void);                 // pump pending events (keys go to the key queue)
    int (*wait_key)(void);              // block until a key code is available, return it
    void (*set_title)(const char *title);
    void (*close)(void);
};

extern const gfx_backend gfx_backend_window;
extern const gfx_backend gfx_backend_headless;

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

// Interrupts. gfx_signals_install sets up SIGINT, SIGTERM, SIGHUP handlers (once). While
// graphics are open a signal only marks itself pending and the program ends at the next
// pump or wait with 128 + signal (a program that reaches none within a second, blocked in a read
// elsewhere, is ended by the signal itself); otherwise the terminal is restored and the signal
// re-raised.
void gfx_signals_install(void);
extern volatile int gfx_signal_pending;
void gfx_check_interrupt(void);         // ends the program if a signal or a quit is pending
[[noreturn]] void gfx_quit(int status); // flushes and exits; atexit cleanup closes everything

// Terminal restore for the raw console reads (async-signal-safe).
void gfx_terminal_restore(void);

// Registers the exit cleanup (close the backend, restore the terminal) once.
void gfx_register_cleanup(void);

// getch calls this before it waits with graphics open: snapshot, then the screen is shown.
void gfx_before_key_wait(void);

// Monotonic milliseconds.
uint64_t gfx_now_ms(void);
