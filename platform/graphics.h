// graphics.h: the 16-colour raster screen the viewer draws on, 640 x 480 unless set larger.
//
// One screen model (palette indices, drawing colour, fill, the 8 x 8 font, clipping) serves
// every backend; a backend only opens, shows the screen, delivers keys and closes.
// Backends, one row each in the drivers' table (backends.cpp, asked through backends.h):
// "window" (SDL2, driver name "sdl2-window"), "terminal" (the terminal itself: sixel images or
// coloured half blocks, driver name "terminal", see backend_terminal.cpp) and "headless" (memory
// only, driver name "headless"). Automatic detection (driver 0) opens the
// window when a display can be opened (X11 through DISPLAY, Wayland through WAYLAND_DISPLAY, or a
// console video driver; SDL's invisible "offscreen" and "dummy" drivers never count, unless named
// in SDL_VIDEODRIVER), else the terminal when standard output is a terminal, and fails with -2
// otherwise; the headless screen is used only when asked for with gfx_use_backend("headless").
//
// Usage:
//     gfx_use_backend("headless");            // optional, before initgraph
//     gfx_set_screen_size(1024, 1024);        // optional, before initgraph (640 x 480 otherwise)
//     gfx_set_title("Quadrel - salidaF.drw"); // the window's title
//     int driver = 0, mode;
//     initgraph(&driver, &mode, "");
//     if (int e = graphresult()) printf("Graphics error: %s\n", grapherrormsg(e));
//     putpixel(10, 10, 12); gfx_frame_done();
//     getch(); closegraph();
//
// Drawing:
// - Colours keep only their low four bits (color & 15), as a four-plane adapter stores them:
//   16 draws as 0 and -1 as 15.
// - After initgraph: every pixel 0, drawing colour 15, solid fill in colour 15; text is always
//   horizontal, size 1, with its position at the top-left of the first character cell.
// - Clipping: whatever lies off the screen is dropped pixel by pixel; nothing wraps around.
// - bar fills both corners inclusive; corners given the wrong way round give no bar.
// - outtextxy has glyphs for printable ASCII (32..126); other bytes leave their cell as it is.
//
// Showing: gfx_frame_done shows the frame and waits for the display's refresh; getch shows the
// screen before it waits; while a long frame is drawn, putpixel lets the window show it at least
// 30 times a second and handle its events. After gfx_set_pace(n), gfx_frame_done also holds each
// frame back until n frames a second are not exceeded (see there).
//
// Keys off: after gfx_keys_off(), getch never reads: it answers 27 (Escape) at once, after the
// sinks' key-wait pictures, as if Escape had been pressed at every wait.
//
// Snapshots (any backend): after gfx_set_snapshots(dir), a PNG of the screen is written at every
// key wait with graphics open and at closegraph: dir/0001.png, dir/0002.png, ... A PNG is written
// under a temporary name and renamed when whole. A snapshot that cannot be written ends the
// program with one line on standard error, "quadrel: DIR/NNNN.png: cannot write the screen
// snapshot: REASON", and exit status 1 (after standard output is flushed).
//
// Ending: closing the window, Ctrl-C in the window or SIGINT end the program at once with status
// 130 (128 + SIGINT, as a shell reports an interrupted program), SIGTERM with 143, SIGHUP with
// 129: the window is closed, the terminal restored and standard output flushed on the way out.
// A program blocked outside this layer (reading a pipe that stays silent) cannot reach that
// clean way out: a second later the signal ends it as signals do, terminal restored.
// The same cleanup runs on every exit (atexit), so fail_exit and fail_quit leave no window or
// raw terminal.
#pragma once

#include <cstdint>
#include <cstring>

#include "backends.h"

// Result codes of initgraph, as graphresult reports them.
enum {
    GFX_OK = 0,
    GFX_NOT_DETECTED = -2,
    GFX_DRIVER_NOT_FOUND = -3,
    GFX_INVALID_DRIVER = -4,
    GFX_NO_MEMORY = -5,
    GFX_INVALID_MODE = -10,
    GFX_ERROR = -11,            // a drawing call was given an invalid argument (fill pattern)
    GFX_IO_ERROR = -12,
};

// The screen's size unless gfx_set_screen_size chooses another: also the smallest it can be.
enum { GFX_WIDTH = 640, GFX_HEIGHT = 480 };
// The largest side a screen can have.
enum { GFX_MAX_SIDE = 8192 };

// Driver and mode numbers: 0 asks for automatic detection, which reports VGA / VGAHI.
enum { GFX_DETECT = 0, GFX_VGA = 9, GFX_VGAHI = 2 };

// Fill patterns: 0 fills with the background colour 0, 1 with the fill colour. Patterns 2 to 12
// are accepted and drawn solid in the fill colour (there are no hatched fills); any other
// pattern is refused: graphresult reports -11 and the fill stays as it was.
enum { GFX_EMPTY_FILL = 0, GFX_SOLID_FILL = 1, GFX_USER_FILL = 12 };

void initgraph(int *driver, int *mode, const char *path);
int graphresult(void);
const char *grapherrormsg(int code);
void setcolor(int color);
void outtextxy(int x, int y, const char *text);
void setfillstyle(int pattern, int color);
void bar(int left, int top, int right, int bottom);
void closegraph(void);

// Our own layer beyond the classic calls.
int gfx_use_backend(const char *name);      // before initgraph: a driver's name (backends.h) or "auto"; -1 if unknown
void gfx_set_title(const char *title);      // the whole window title ("Quadrel" unless set)
int gfx_set_snapshots(const char *dir);     // PNG at every key wait and at closegraph; 0 or errno
void gfx_frame_done(void);                  // a frame is completely drawn: the backend shows it
void gfx_keys_off(void);                    // getch answers Escape at once, reading nothing
// Standard input is not the keyboard (it carries the drawlog): keys that would be read from it
// (the headless screen's, and getch's without graphics) come from the controlling terminal,
// /dev/tty, read raw as a terminal on standard input is. Without one, or when standard input is
// itself a terminal (the drawlog typed there), every such wait answers Escape at once, as at the
// end of the input. Window keys are not affected. True when the terminal was opened.
bool gfx_keys_from_terminal(void);
// At most fps frames a second from gfx_frame_done (0: no pacing, the display's refresh only):
// frame k after the first is shown no earlier than k / fps seconds after it, on a steady clock;
// the count starts again with the frame after a key wait, and after a frame that came later
// than one period behind its time, so that neither a pause nor a slow stretch makes the next
// frames rush. While it waits, window events are handled every few milliseconds and an
// interrupt ends the program at once.
void gfx_set_pace(int fps);
int gfx_getpixel(int x, int y);             // palette index at (x, y); -1 off the screen
int gfx_save_png(const char *path);         // the screen as a PNG; 0 or an errno value
uint32_t gfx_palette_rgb(int color);        // 0xRRGGBB of palette colour (color & 15)

// The screen's size in pixels now (read only: gfx_set_screen_size sets them).
extern int gfx_width, gfx_height;
// Chooses the screen's size, from 640 x 480 (GFX_WIDTH x GFX_HEIGHT) up to 8192 x 8192, while
// graphics are closed; the next initgraph clears it. Returns 0, EINVAL (a size out of range, or
// graphics open: nothing changes) or ENOMEM (the size stays as it was). Everything that sees the
// screen follows it: drawing and clipping, gfx_getpixel, the window's logical size, snapshots.
int gfx_set_screen_size(int width, int height);

// The screen itself, one palette index per byte: gfx_screen[y] is row y (0 <= y < gfx_height),
// gfx_width bytes; the rows lie one after another, so gfx_screen[0] starts the whole screen of
// gfx_width * gfx_height bytes. putpixel writes it directly.
extern uint8_t *gfx_screen[GFX_MAX_SIDE];

// While a followed drawlog waits for its writer: handles the window's events, or looks at the
// headless keys' input, for up to ms milliseconds, and says whether q or Escape was pressed,
// which ends the log there. Other keys stay queued for the next key wait; the end of the keys'
// input does not end the log. When getch reads no keys (gfx_keys_off) the console's keys are
// looked at all the same, and after gfx_stop_log_on_signals (keyboard.h) a first SIGINT or
// SIGTERM ends the log too. An interrupt or a closed window ends the program as at any wait.
bool gfx_wait_for_stop_key(int ms);

// Between the frames of a player: the key pressed since the last look, as getch gives it (0,
// then the scan code at the next call, for a function or cursor key), or -1 when there is none;
// the window's events are handled. The headless screen's keys are never looked at here (-1):
// they are read at key waits only, so that a run is the same whatever the time it takes.
int gfx_poll_key(void);
// The headless screen's keys' input is read as a terminal's even when it is a file or a pipe:
// the escape sequences of function and cursor keys give their codes (0, then the scan code), and
// DEL gives Backspace (8). A key script can then hold every key a keyboard has.
void gfx_console_escapes(void);
// The screen pixel under the mouse while the mouse is over the window; false when it is not
// (always on the headless screen).
bool gfx_mouse_at(int *x, int *y);

// Ends the program (fail_quit, 128 + the signal) when an interrupt is pending, else returns at
// once. The playback driver also gives it to readers that wait outside this layer (the text
// stream's txt_on_interrupt), so that Ctrl-C acts while a drawlog's writer is silent.
void gfx_check_interrupt(void);

// Long drawing loops call this now and then (the renderer after every 65,536 cells and pixels or so): it
// notices an interrupt at once and, when 33 ms have passed since the last look, lets the backend
// pump its events and show the frame as it grows, so that a window never looks frozen. Between
// those looks it costs one clock read.
void gfx_keep_alive(void);

// One pixel in palette colour (color & 15); off the screen it is dropped. A bounds test and a
// store, nothing else, so that a loop of them compiles to straight stores: keeping the window
// alive during a long frame is gfx_keep_alive's job, called per row rather than per pixel.
inline void putpixel(int x, int y, int color)
{
    if ((unsigned)x < (unsigned)gfx_width && (unsigned)y < (unsigned)gfx_height)
        gfx_screen[y][x] = (uint8_t)(color & 15);
}

// Row fills: what putpixel would store pixel by pixel, a row at a time. Positions are 64-bit, so
// that a run that starts far off the screen never wraps onto it; what lies off the screen is
// dropped, as putpixel drops it.
// The n bytes from dst on (n >= 1) set to c, in a few wide stores (the last one overlapping where
// n is not a multiple of their width): a short run costs no call.
inline void gfx_fill_bytes(uint8_t *dst, uint8_t c, int64_t n)
{
    if (n > 32) {
        memset(dst, c, (size_t)n);
    } else if (n >= 8) {
        const uint64_t v = 0x0101010101010101ull * c;
        int64_t s = 0;
        for (; s + 8 <= n; s += 8) memcpy(dst + s, &v, 8);
        if (s < n) memcpy(dst + n - 8, &v, 8);
    } else if (n >= 4) {
        const uint32_t v = 0x01010101u * c;
        memcpy(dst, &v, 4);
        memcpy(dst + n - 4, &v, 4);
    } else {
        for (int64_t s = 0; s < n; ++s) dst[s] = c;
    }
}
// n pixels of row y from x on in colour (color & 15).
inline void gfx_fill_span(int64_t x, int64_t y, int64_t n, int color)
{
    if (y < 0 || y >= gfx_height || n <= 0) return;
    int64_t end = x + n;
    if (x < 0) x = 0;
    if (end > gfx_width) end = gfx_width;
    if (x < end) gfx_fill_bytes(gfx_screen[y] + x, (uint8_t)(color & 15), end - x);
}
// The w x h block whose top-left pixel is (x, y) in colour (color & 15).
inline void gfx_fill_rect(int64_t x, int64_t y, int64_t w, int64_t h, int color)
{
    int64_t top = y < 0 ? 0 : y, bottom = y + h < gfx_height ? y + h : gfx_height;
    int64_t left = x < 0 ? 0 : x, right = x + w < gfx_width ? x + w : gfx_width;
    if (left >= right) return;
    for (int64_t r = top; r < bottom; ++r) gfx_fill_bytes(gfx_screen[r] + left, (uint8_t)(color & 15), right - left);
}
// The n pixels of row y from x on copied into the `count` rows below it: a block row drawn once
// and repeated down the block's height.
inline void gfx_repeat_row(int64_t x, int64_t y, int64_t n, int64_t count)
{
    if (y < 0 || y >= gfx_height) return;
    int64_t end = x + n;
    if (x < 0) x = 0;
    if (end > gfx_width) end = gfx_width;
    if (x >= end) return;
    const int64_t last = y + count < gfx_height - 1 ? y + count : gfx_height - 1;
    for (int64_t r = y + 1; r <= last; ++r) memcpy(gfx_screen[r] + x, gfx_screen[y] + x, (size_t)(end - x));
}
