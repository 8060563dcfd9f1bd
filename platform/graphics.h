// graphics.h: the 640 x 480, 16-colour raster screen the viewer draws on.
//
// One screen model (palette indices, drawing colour, fill, the 8 x 8 font, clipping) serves
// every backend; a backend only opens, shows the screen, delivers keys and closes.
// Backends: "window" (SDL2) and "headless" (memory only, PNG snapshots). Automatic detection
// (driver 0) opens the window when a display can be opened and fails with -2 otherwise; the
// headless screen is used only when asked for with gfx_use_backend("headless").
//
// Usage:
//     gfx_use_backend("headless");            // optional, before initgraph
//     int driver = 0, mode;
//     initgraph(&driver, &mode, "");
//     if (int e = graphresult()) printf("Graphics error: %s\n", grapherrormsg(e));
//     putpixel(10, 10, 12); gfx_frame_done();
//     getch(); closegraph();
#pragma once

#include <cstdint>

// Result codes of initgraph, as graphresult reports them.
enum {
    GFX_OK = 0,
    GFX_NOT_DETECTED = -2,
    GFX_DRIVER_NOT_FOUND = -3,
    GFX_INVALID_DRIVER = -4,
    GFX_NO_MEMORY = -5,
    GFX_INVALID_MODE = -10,
    GFX_IO_ERROR = -12,
};

enum { GFX_WIDTH = 640, GFX_HEIGHT = 480 };

void initgraph(int *driver, int *mode, const char *path);
int graphresult(void);
const char *grapherrormsg(int code);
void setcolor(int color);
void outtextxy(int x, int y, const char *text);
void setfillstyle(int pattern, int color);
void bar(int left, int top, int right, int bottom);
void putpixel(int x, int y, int color);
void closegraph(void);

// Our own layer beyond the classic calls.
int gfx_use_backend(const char *name);      // before initgraph: "window" or "headless"; -1 if unknown
void gfx_set_title(const char *title);      // window title, before initgraph
int gfx_set_snapshots(const char *dir);     // headless: PNG at every key wait and at closegraph
void gfx_frame_done(void);                  // a frame is completely drawn: the backend shows it
int gfx_getpixel(int x, int y);             // palette index at (x, y); -1 off the screen
int gfx_save_png(const char *path);         // the screen as a PNG; 0 or an errno value
