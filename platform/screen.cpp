// screen.cpp: the shared screen model: pixels (640 x 480, or the size chosen before initgraph),
// drawing state, text, bars, error codes and texts, the choice of backend from the drivers'
// table (backends.cpp), the sinks, and the clean way out.
//
// Backends (backend_sdl.cpp, backend_terminal.cpp, backend_headless.cpp) only open, show,
// deliver keys and close;
// everything drawn lands in gfx_screen first. See graphics.h for the calls.
#include "graphics.h"
#include "gfx_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// A long frame is shown (and events pumped) at least this often while it is drawn.
enum { GFX_SHOW_EVERY_MS = 33 };
// A paced frame's wait is cut into slices this long, each after a look at events and interrupts.
const uint64_t GFX_PACE_SLICE_NS = 4000000;

uint8_t *gfx_screen[GFX_MAX_SIDE];
int gfx_width = GFX_WIDTH, gfx_height = GFX_HEIGHT;
const gfx_backend *gfx_active = nullptr;
volatile int gfx_graphics_on = 0;
bool gfx_detecting = false;
gfx_text_run gfx_texts[GFX_TEXT_RUNS];
int gfx_text_count = 0;

const uint32_t gfx_palette[16] = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
};

namespace {

// The pixels of the usual screen need no allocation; a larger one is allocated when chosen.
uint8_t default_pixels[GFX_HEIGHT * GFX_WIDTH];
uint8_t *allocated_pixels = nullptr;

// Points the row table at `pixels`, rows of `width` bytes; the rows past the last stay null.
bool point_rows(uint8_t *pixels, int width, int height)
{
    for (int y = 0; y < GFX_MAX_SIDE; ++y) gfx_screen[y] = y < height ? pixels + (size_t)y * (size_t)width : nullptr;
    gfx_width = width;
    gfx_height = height;
    return true;
}
[[maybe_unused]] const bool rows_ready = point_rows(default_pixels, GFX_WIDTH, GFX_HEIGHT);

int draw_color = 15;
int fill_pattern = GFX_SOLID_FILL;
int fill_color = 15;
int last_result = GFX_OK;
const gfx_backend_row *chosen = nullptr;    // nullptr: automatic detection
std::string window_title = "Quadrel";
// Sinks attached now, in the order they were attached.
enum { MAX_SINKS = 4 };
const gfx_sink *sinks[MAX_SINKS];
int sink_count = 0;
uint64_t last_show_ms = 0;
uint64_t last_pump_ms = 0;
bool cleanup_registered = false;
// Pacing (gfx_set_pace): frames a second (0: none), and the count of frames since the frame at
// pace_start_ns, which began it; pace_restart makes the next frame begin a new count.
int pace_fps = 0;
bool pace_restart = true;
uint64_t pace_start_ns = 0;
int64_t pace_count = 0;

// The rectangle this file's drawing touched since gfx_drawn_take, [left, right] x [top, bottom];
// right < left for none.
int drawn_left = 0, drawn_top = 0, drawn_right = -1, drawn_bottom = -1;

void note_drawn(int left, int top, int right, int bottom)
{
    if (drawn_right < drawn_left) {
        drawn_left = left, drawn_top = top, drawn_right = right, drawn_bottom = bottom;
        return;
    }
    if (left < drawn_left) drawn_left = left;
    if (top < drawn_top) drawn_top = top;
    if (right > drawn_right) drawn_right = right;
    if (bottom > drawn_bottom) drawn_bottom = bottom;
}

void reset_state()
{
    memset(gfx_screen[0], 0, (size_t)gfx_width * (size_t)gfx_height);
    note_drawn(0, 0, gfx_width - 1, gfx_height - 1);
    draw_color = 15;
    fill_pattern = GFX_SOLID_FILL;
    fill_color = 15;
    gfx_text_count = 0;
}

// Keeps a text outtextxy draws for the backends that show texts as text.
void remember_text(int x, int y, const char *text)
{
    int at = 0;
    while (at < gfx_text_count && (gfx_texts[at].x != x || gfx_texts[at].y != y)) ++at;
    if (at < gfx_text_count || gfx_text_count == GFX_TEXT_RUNS) {
        // The older text at this place, or the oldest of all, makes way; the newest is last.
        if (at == gfx_text_count) at = 0;
        for (int k = at + 1; k < gfx_text_count; ++k) gfx_texts[k - 1] = gfx_texts[k];
        --gfx_text_count;
    }
    gfx_text_run &run = gfx_texts[gfx_text_count++];
    run.x = x;
    run.y = y;
    run.color = (uint8_t)draw_color;
    snprintf(run.text, sizeof run.text, "%s", text);
}

// On every way out (return from main, fail_exit, fail_quit, an interrupt): window closed, terminal
// restored. No sink is called here: a sink that fails to write is itself one of the ways out.
void cleanup_at_exit()
{
    if (gfx_active) {
        const gfx_backend *b = gfx_active;
        gfx_active = nullptr;
        b->close();
    }
    gfx_graphics_on = 0;
    gfx_terminal_restore();
}

// The driver the error texts name: the one asked for, else the first that detection tries.
const char *driver_name()
{
    if (chosen) return chosen->driver_name;
    for (int k = 0; k < gfx_backend_count(); ++k)
        if (gfx_backend_at(k)->automatic) return gfx_backend_at(k)->driver_name;
    return gfx_backend_at(0)->driver_name;
}

} // namespace

uint64_t gfx_now_ms(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void gfx_register_cleanup(void)
{
    if (!cleanup_registered) {
        cleanup_registered = true;
        atexit(cleanup_at_exit);
    }
}

int gfx_use_backend(const char *name)
{
    if (!name) return -1;
    if (!strcmp(name, GFX_BACKEND_AUTO) || !*name) {
        chosen = nullptr;
        return 0;
    }
    const int k = gfx_backend_find(name);
    if (k < 0) return -1;
    chosen = gfx_backend_at(k);
    return 0;
}

int gfx_set_screen_size(int width, int height)
{
    if (gfx_active || width < GFX_WIDTH || height < GFX_HEIGHT || width > GFX_MAX_SIDE || height > GFX_MAX_SIDE)
        return EINVAL;
    if (width == gfx_width && height == gfx_height) return 0;
    uint8_t *pixels = default_pixels;
    if (width != GFX_WIDTH || height != GFX_HEIGHT) {
        pixels = (uint8_t *)calloc((size_t)width * (size_t)height, 1);
        if (!pixels) return ENOMEM;
    }
    free(allocated_pixels);
    allocated_pixels = pixels == default_pixels ? nullptr : pixels;
    point_rows(pixels, width, height);
    return 0;
}

void gfx_set_title(const char *title)
{
    window_title = title ? title : "";
    if (gfx_active) gfx_active->set_title(window_title.c_str());
}

void gfx_sink_attach(const gfx_sink *sink)
{
    for (int k = 0; k < sink_count; ++k)
        if (sinks[k] == sink) return;
    if (sink_count < MAX_SINKS) sinks[sink_count++] = sink;
}

void gfx_sink_detach(const gfx_sink *sink)
{
    for (int k = 0; k < sink_count; ++k) {
        if (sinks[k] != sink) continue;
        for (int j = k + 1; j < sink_count; ++j) sinks[j - 1] = sinks[j];
        --sink_count;
        return;
    }
}

void initgraph(int *driver, int *mode, const char *path)
{
    (void)path; // no driver files: the backends are built in
    gfx_register_cleanup();
    gfx_signals_install();
    int want_driver = driver ? *driver : GFX_DETECT;
    int want_mode = mode ? *mode : GFX_VGAHI;
    int code = GFX_OK;
    if (want_driver != GFX_DETECT && want_driver != GFX_VGA) code = GFX_NOT_DETECTED;
    else if (want_driver == GFX_VGA && want_mode != GFX_VGAHI) code = GFX_INVALID_MODE;

    if (code == GFX_OK && !gfx_active) {
        gfx_graphics_on = 1;
        code = GFX_NOT_DETECTED;
        // A driver asked for by name is the only one tried; otherwise the table's automatic
        // entries are tried in order and the first that opens wins.
        for (int k = 0; k < gfx_backend_count(); ++k) {
            const gfx_backend_row *b = gfx_backend_at(k);
            if (chosen ? b != chosen : !b->automatic) continue;
            gfx_detecting = !chosen;
            code = b->ops->open(window_title.c_str());
            gfx_detecting = false;
            if (code == GFX_OK) {
                gfx_active = b->ops;
                break;
            }
        }
    }
    last_result = code;
    if (code != GFX_OK) {
        if (!gfx_active) gfx_graphics_on = 0;
        gfx_check_interrupt(); // an interrupt that came while the backend was opening
        if (driver) *driver = code;
        return;
    }
    gfx_check_interrupt();
    reset_state();
    gfx_key_clear();
    if (driver) *driver = GFX_VGA;
    if (mode) *mode = GFX_VGAHI;
    gfx_show(false);
}

int graphresult(void)
{
    int r = last_result;
    last_result = GFX_OK;
    return r;
}

const char *grapherrormsg(int code)
{
    static char text[96];
    switch (code) {
    case GFX_OK: return "No error";
    case GFX_NOT_DETECTED: return "Graphics hardware not detected";
    case GFX_DRIVER_NOT_FOUND:
        snprintf(text, sizeof text, "Device driver file not found (%s)", driver_name());
        return text;
    case GFX_INVALID_DRIVER:
        snprintf(text, sizeof text, "Invalid device driver file (%s)", driver_name());
        return text;
    case GFX_NO_MEMORY: return "Not enough memory to load driver";
    case GFX_INVALID_MODE: return "Invalid graphics mode for selected driver";
    case GFX_IO_ERROR: return "Graphics I/O error";
    default:
        snprintf(text, sizeof text, "Graphics error (%u)", (unsigned)(uint16_t)code);
        return text;
    }
}

void setcolor(int color)
{
    draw_color = color & 15;
}

void setfillstyle(int pattern, int color)
{
    if (pattern < GFX_EMPTY_FILL || pattern > GFX_USER_FILL) {
        last_result = GFX_ERROR;
        return;
    }
    // Hatched patterns (2..12) are drawn solid: this screen has no pattern fills.
    fill_pattern = pattern;
    fill_color = color & 15;
}

void bar(int left, int top, int right, int bottom)
{
    // Both corners belong to the bar; a bar whose corners are given the wrong way round is empty.
    int l = left < 0 ? 0 : left;
    int t = top < 0 ? 0 : top;
    int r = right > gfx_width - 1 ? gfx_width - 1 : right;
    int b = bottom > gfx_height - 1 ? gfx_height - 1 : bottom;
    if (l > r || t > b) return;
    uint8_t c = (uint8_t)(fill_pattern == GFX_EMPTY_FILL ? 0 : fill_color);
    for (int y = t; y <= b; ++y) memset(&gfx_screen[y][l], c, (size_t)(r - l + 1));
    note_drawn(l, t, r, b);
}

void outtextxy(int x, int y, const char *text)
{
    if (!text) return;
    remember_text(x, y, text);
    // What the glyphs may cover, clipped to the screen.
    const long long span = (long long)strlen(text) * GFX_FONT_SIZE;
    const long long l = x < 0 ? 0 : x, t = y < 0 ? 0 : y;
    const long long r = std::min<long long>((long long)x + span - 1, gfx_width - 1);
    const long long b = std::min<long long>((long long)y + GFX_FONT_SIZE - 1, gfx_height - 1);
    if (l <= r && t <= b) note_drawn((int)l, (int)t, (int)r, (int)b);
    // 64-bit positions: a text that starts far off the screen never wraps onto it.
    for (long long cx = x; *text; ++text, cx += GFX_FONT_SIZE) {
        if (cx >= gfx_width) break;
        unsigned char ch = (unsigned char)*text;
        // Characters outside printable ASCII have no glyph: their cell stays as it is.
        if (ch < GFX_FONT_FIRST || ch > GFX_FONT_LAST || cx <= -GFX_FONT_SIZE) continue;
        const uint8_t *glyph = gfx_font[ch - GFX_FONT_FIRST];
        for (int row = 0; row < GFX_FONT_SIZE; ++row) {
            long long py = (long long)y + row;
            if (py < 0 || py >= gfx_height) continue;
            for (int col = 0; col < GFX_FONT_SIZE; ++col) {
                long long px = cx + col;
                if ((glyph[row] & (0x80 >> col)) && px >= 0 && px < gfx_width)
                    gfx_screen[py][px] = (uint8_t)draw_color;
            }
        }
    }
}

bool gfx_text_char_shown(const gfx_text_run &run, int k)
{
    const unsigned char ch = (unsigned char)run.text[k];
    if (ch <= GFX_FONT_FIRST || ch > GFX_FONT_LAST) return false; // a space has nothing to show
    const long long cx = (long long)run.x + (long long)k * GFX_FONT_SIZE;
    const uint8_t *glyph = gfx_font[ch - GFX_FONT_FIRST];
    bool inked = false, other = false;
    for (int row = 0; row < GFX_FONT_SIZE; ++row) {
        const long long py = (long long)run.y + row;
        if (py < 0 || py >= gfx_height) continue;
        for (int col = 0; col < GFX_FONT_SIZE; ++col) {
            const long long px = cx + col;
            if (px < 0 || px >= gfx_width) continue;
            const bool mine = gfx_screen[py][px] == run.color;
            if (glyph[row] & (0x80 >> col)) {
                if (!mine) return false;
                inked = true;
            } else if (!mine) {
                other = true;
            }
        }
    }
    return inked && other;
}

void gfx_drawn_take(int *left, int *top, int *right, int *bottom)
{
    *left = drawn_left, *top = drawn_top, *right = drawn_right, *bottom = drawn_bottom;
    drawn_left = drawn_top = 0;
    drawn_right = drawn_bottom = -1;
}

int gfx_getpixel(int x, int y)
{
    if ((unsigned)x >= (unsigned)gfx_width || (unsigned)y >= (unsigned)gfx_height) return -1;
    return gfx_screen[y][x];
}

uint32_t gfx_palette_rgb(int color)
{
    return gfx_palette[color & 15];
}

void gfx_show(bool wait_vsync)
{
    if (!gfx_active) return;
    gfx_active->show(wait_vsync);
    last_show_ms = gfx_now_ms();
}

// The coarse clock (a few ms of resolution) is read without a system call and costs a few
// nanoseconds, which is what a call per row may cost.
static uint64_t coarse_ms(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void gfx_keep_alive(void)
{
    if (!gfx_active) return;
    gfx_check_interrupt();
    const uint64_t now = coarse_ms();
    if (now - last_pump_ms < GFX_SHOW_EVERY_MS) return;
    last_pump_ms = now;
    gfx_active->poll();
    // A long frame is shown as it grows, without waiting for the display's refresh.
    if (gfx_now_ms() - last_show_ms >= GFX_SHOW_EVERY_MS) gfx_show(false);
}

static uint64_t steady_ns(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

void gfx_set_pace(int fps)
{
    pace_fps = fps > 0 ? fps : 0;
    pace_restart = true;
}

// Holds the frame just drawn until its time has come (see gfx_set_pace). The times are counted
// from the frame that began the count, not from the last one, so that small delays (the refresh
// wait, a slow frame) do not add up into a slower rate.
static void pace_frame(void)
{
    const uint64_t now = steady_ns();
    if (pace_restart) {
        pace_restart = false;
        pace_start_ns = now;
        pace_count = 0;
        return;
    }
    ++pace_count;
    const uint64_t fps = (uint64_t)pace_fps, second = 1000000000u;
    const uint64_t n = (uint64_t)pace_count;
    const uint64_t due = pace_start_ns + n / fps * second + n % fps * second / fps;
    if (now > due + second / fps) {
        // Far behind (a long frame, a drawlog written slowly): shown now, and counted from here.
        pace_start_ns = now;
        pace_count = 0;
        return;
    }
    for (;;) {
        gfx_check_interrupt();
        gfx_active->poll();   // keys queue up, a closed window ends the run at once
        const uint64_t t = steady_ns();
        if (t >= due) break;
        const uint64_t left = due - t;
        timespec slice = {0, (long)(left < GFX_PACE_SLICE_NS ? left : GFX_PACE_SLICE_NS)};
        nanosleep(&slice, nullptr);   // a signal cuts it short: the loop looks at it at once
    }
}

void gfx_frame_done(void)
{
    if (!gfx_active) return;
    gfx_check_interrupt();
    for (int k = 0; k < sink_count; ++k)
        if (sinks[k]->frame) sinks[k]->frame();
    gfx_active->poll();
    if (pace_fps) pace_frame();
    gfx_show(true);
    last_pump_ms = coarse_ms();
}

// Called by getch before it waits for a key with graphics open.
void gfx_before_key_wait(void)
{
    if (!gfx_active) return;
    pace_restart = true;   // the frame after the wait begins a new count: it does not rush
    for (int k = 0; k < sink_count; ++k)
        if (sinks[k]->key_wait) sinks[k]->key_wait();
    gfx_show(false);
}

void closegraph(void)
{
    if (!gfx_active) return;
    for (int k = 0; k < sink_count; ++k)
        if (sinks[k]->close) sinks[k]->close();
    const gfx_backend *b = gfx_active;
    gfx_active = nullptr;
    b->close();
    gfx_graphics_on = 0;
    gfx_key_clear();
    pace_restart = true;
}
