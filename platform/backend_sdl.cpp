// backend_sdl.cpp: the window backend: an SDL2 window of the screen's size in logical pixels
// (640 x 480 unless gfx_set_screen_size chose another).
//
// Resizable, scaled by whole multiples with nearest-neighbour filtering and the aspect kept; a
// screen larger than the display opens in the largest window of its shape that fits, scaled down.
// The palette-index screen is converted to ARGB8888 into a streaming texture on every show
// (the rows that changed); SDL's software renderer draws it into the window.
// Events are turned into key codes (see window_key) and queued; closing the window or Ctrl-C
// in it ends the program with status 130.
//
// SDL2 is loaded when a window is first asked for (dlopen, then its functions into `sdl`), not
// linked: with its sound, Wayland and X libraries it costs every process several milliseconds
// before main, which headless runs, terminal runs, exports and --help have no use for. Its
// headers still give the types and constants. Xlib's two functions come from the libX11 that
// SDL itself loaded.
#include "gfx_internal.h"
#include "graphics.h"

#include "fail.h"

#include <SDL.h>
#include <SDL_syswm.h>
#if GFX_HAVE_X11
#include <X11/Xlib.h>
#endif
#include <dlfcn.h>
#include <link.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The SDL functions this backend calls, as sdl.Name for SDL_Name.
#define SDL_FUNCTIONS(F)                                                                            \
    F(CreateRenderer) F(CreateTexture) F(CreateWindow) F(DestroyRenderer) F(DestroyTexture)         \
    F(DestroyWindow) F(GetDisplayUsableBounds) F(GetError) F(GetNumVideoDrivers)                    \
    F(GetRendererOutputSize) F(GetVideoDriver) F(GetWindowWMInfo) F(InitSubSystem) F(LockTexture)   \
    F(PollEvent) F(Quit) F(RenderClear) F(RenderCopy) F(RenderPresent) F(RenderSetIntegerScale)     \
    F(RenderSetLogicalSize) F(RenderSetVSync) F(SetError) F(SetHint) F(SetRenderDrawColor)          \
    F(SetWindowTitle) F(StartTextInput) F(UnlockTexture) F(WaitEventTimeout)

struct sdl_functions {
#define SDL_FUNCTION_FIELD(name) decltype(&SDL_##name) name;
    SDL_FUNCTIONS(SDL_FUNCTION_FIELD)
#undef SDL_FUNCTION_FIELD
};

const char sdl_library_name[] = "libSDL2-2.0.so.0";
sdl_functions sdl = {};
bool sdl_loaded = false;

// Loads SDL2 and every function of the table, once. On failure nothing stays loaded, one warning
// line names what could not be loaded (the dynamic loader's reason), and a later window asked
// for tries again.
bool sdl_load()
{
    if (sdl_loaded) return true;
    void *library = dlopen(sdl_library_name, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fail_warn("sdl2-window", 0, 0, "cannot load the window library: %s", dlerror());
        return false;
    }
    sdl_functions f = {};
    bool all = true;
#define SDL_FUNCTION_LOAD(name)                                                                     \
    if (all) {                                                                                      \
        f.name = (decltype(f.name))dlsym(library, "SDL_" #name);                                    \
        if (!f.name) all = false;                                                                   \
    }
    SDL_FUNCTIONS(SDL_FUNCTION_LOAD)
#undef SDL_FUNCTION_LOAD
    if (!all) {
        fail_warn("sdl2-window", 0, 0, "cannot load the window library: %s", dlerror());
        dlclose(library);
        return false;
    }
    sdl = f;
    sdl_loaded = true;
    return true;
}

SDL_Window *window = nullptr;
SDL_Renderer *renderer = nullptr;
SDL_Texture *texture = nullptr;
uint32_t argb[16];
bool vsync_on = false;
bool exposed = false; // the window needs its picture again (uncovered, resized)
bool mouse_in = false; // the mouse is over the window, at (mouse_x, mouse_y) of the screen
int mouse_x = 0, mouse_y = 0;
uint8_t *shown = nullptr; // what the texture holds, as palette indices, rows of gfx_width
int shown_width = 0, shown_height = 0; // the size the window was opened at

#if defined(__SANITIZE_ADDRESS__)
#define GFX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GFX_ASAN 1
#endif
#endif

#if GFX_ASAN
// In sanitizer builds the libraries SDL loaded (X11, the GL driver) stay loaded to the end of
// the process: what they keep is then reported under their names, which tests/lsan.supp lists,
// instead of as leaks of an unknown, already unloaded module.
int keep_one_loaded(dl_phdr_info *info, size_t, void *)
{
    if (info->dlpi_name && *info->dlpi_name) dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    return 0;
}
void keep_libraries_loaded() { dl_iterate_phdr(keep_one_loaded, nullptr); }
#else
void keep_libraries_loaded() {}
#endif

// Closes the window. SDL's video subsystem stays initialised until the process ends: shutting
// it down closes the X connection, and Xlib would then process late errors about the destroyed
// window with its default handler, which ends the program with status 1 during its own exit.
void window_sync_x();

void window_close()
{
    keep_libraries_loaded();
    if (texture) sdl.DestroyTexture(texture);
    if (renderer) sdl.DestroyRenderer(renderer);
    if (window) {
        window_sync_x();
        sdl.DestroyWindow(window);
        window_sync_x();
    }
    texture = nullptr;
    renderer = nullptr;
    window = nullptr;
    free(shown);
    shown = nullptr;
}

#if GFX_HAVE_X11
// X reports errors asynchronously: a request that reaches the server just after the window was
// destroyed (while the program ends on a close or an interrupt) comes back as BadWindow, and
// Xlib's default handler would end the program with status 1 in the middle of its own exit.
// Errors about windows and drawables that no longer exist are dropped; any other goes on to the
// handler that was there before.
XErrorHandler x_previous_handler = nullptr;

int on_x_error(Display *d, XErrorEvent *e)
{
    if (e->error_code == BadWindow || e->error_code == BadDrawable) return 0;
    return x_previous_handler ? x_previous_handler(d, e) : 0;
}

Display *x_display = nullptr;
// Xlib's functions, from the libX11 that SDL's X11 driver loaded (null when none is loaded).
decltype(&XSync) x_sync = nullptr;
decltype(&XSetErrorHandler) x_set_error_handler = nullptr;

// Lets the X server answer everything sent so far, with on_x_error in charge of the answers.
void window_sync_x()
{
    if (x_display) x_sync(x_display, False);
}

void install_x_error_handler()
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!sdl.GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
    if (!x_sync) {
        void *xlib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
        if (!xlib) return;
        x_sync = (decltype(x_sync))dlsym(xlib, "XSync");
        x_set_error_handler = (decltype(x_set_error_handler))dlsym(xlib, "XSetErrorHandler");
        if (!x_sync || !x_set_error_handler) {
            x_sync = nullptr;
            return;
        }
    }
    x_display = info.info.x11.display;
    XErrorHandler old = x_set_error_handler(on_x_error);
    if (old != on_x_error) x_previous_handler = old;
}
#else
void window_sync_x() {}
void install_x_error_handler() {}
#endif

int window_fail(const char *what)
{
    fail_warn("sdl2-window", 0, 0, "%s: %s", what, sdl.GetError());
    window_close();
    return GFX_NOT_DETECTED;
}

void present()
{
    sdl.SetRenderDrawColor(renderer, 0, 0, 0, 255);
    sdl.RenderClear(renderer);
    sdl.RenderCopy(renderer, texture, nullptr, nullptr);
    sdl.RenderPresent(renderer);
    exposed = false;
}

// Shows gfx_screen. Only the rows that changed since the last show are converted and uploaded
// (a lattice usually covers a part of the screen); an unchanged screen is presented again only
// when the caller waits for the refresh (pacing) or the window needs its picture back.
void window_show(bool wait_vsync)
{
    if (!renderer) return;
    if (wait_vsync != vsync_on) {
        sdl.RenderSetVSync(renderer, wait_vsync ? 1 : 0);
        vsync_on = wait_vsync;
    }
    const int w = shown_width, h = shown_height;
    auto shown_row = [w](int y) { return shown + (size_t)y * (size_t)w; };
    int y0 = 0;
    while (y0 < h && !memcmp(gfx_screen[y0], shown_row(y0), (size_t)w)) ++y0;
    if (y0 == h) {
        if (wait_vsync || exposed) present();
        return;
    }
    int y1 = h - 1;
    while (y1 > y0 && !memcmp(gfx_screen[y1], shown_row(y1), (size_t)w)) --y1;
    SDL_Rect rows = {0, y0, w, y1 - y0 + 1};
    void *pixels;
    int pitch;
    if (sdl.LockTexture(texture, &rows, &pixels, &pitch) == 0) {
        for (int y = y0; y <= y1; ++y) {
            uint32_t *out = (uint32_t *)((uint8_t *)pixels + (size_t)(y - y0) * (size_t)pitch);
            const uint8_t *in = gfx_screen[y];
            for (int x = 0; x < w; ++x) out[x] = argb[in[x] & 15];
            memcpy(shown_row(y), in, (size_t)w);
        }
        sdl.UnlockTexture(texture);
    }
    present();
}

// Whole multiples of the screen while the window holds it at least once; a smaller window of a
// larger screen (one larger than the display) shows all of it scaled down instead of a part of
// it. The usual 640 x 480 screen always keeps whole multiples.
bool larger_screen() { return shown_width > GFX_WIDTH || shown_height > GFX_HEIGHT; }
void fit_scale()
{
    int w = 0, h = 0;
    sdl.GetRendererOutputSize(renderer, &w, &h);
    const bool whole = !larger_screen() || (w >= shown_width && h >= shown_height);
    sdl.RenderSetIntegerScale(renderer, whole ? SDL_TRUE : SDL_FALSE);
}

// The video drivers that show a real window on this machine, in SDL's order, as a list for
// SDL_HINT_VIDEODRIVER. SDL would otherwise fall back to its "offscreen" driver when there is no
// display, and report a window nobody can see.
std::string real_video_drivers()
{
    std::string list;
    const char *display = getenv("DISPLAY"), *wayland = getenv("WAYLAND_DISPLAY");
    for (int i = 0; i < sdl.GetNumVideoDrivers(); ++i) {
        const char *name = sdl.GetVideoDriver(i);
        if (!strcmp(name, "offscreen") || !strcmp(name, "dummy") || !strcmp(name, "evdev")) continue;
        if (!strcmp(name, "x11") && !(display && *display)) continue;
        if (!strcmp(name, "wayland") && !(wayland && *wayland)) continue;
        if (!list.empty()) list += ',';
        list += name;
    }
    return list;
}

// SDL's reason when the video subsystem could not start (SDL_Quit clears SDL's own copy).
char unavailable[256];

int window_open(const char *title)
{
    unavailable[0] = 0;
    if (!sdl_load()) return GFX_NOT_DETECTED;
    // Interrupts are ours (keyboard.cpp), so that SIGTERM and SIGINT keep their own statuses.
    sdl.SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    sdl.SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    // SDL's own software renderer, presenting through the window system's shared-memory images:
    // a 640 x 480, 16-colour picture needs no GPU, and this path is the quicker one even where GL
    // is a software rasteriser (Xvfb, remote X); bench/run-pixel-bench prints a show's time.
    // Its refresh wait is SDL's, timed to the display's refresh rate. SDL_RENDER_DRIVER and
    // SDL_FRAMEBUFFER_ACCELERATION in the environment still choose otherwise.
    sdl.SetHint(SDL_HINT_RENDER_DRIVER, "software");
    sdl.SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    // A driver named in SDL_VIDEODRIVER is the user's choice and is used as given.
    if (!getenv("SDL_VIDEODRIVER")) {
        std::string drivers = real_video_drivers();
        if (drivers.empty()) return GFX_NOT_DETECTED;
        sdl.SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str());
    }
    if (sdl.InitSubSystem(SDL_INIT_VIDEO) != 0) {
        snprintf(unavailable, sizeof unavailable, "%s", sdl.GetError());
        sdl.Quit();
        return GFX_NOT_DETECTED; // no display: the usual case, no warning
    }
    // The screen's size is fixed while the window is open (gfx_set_screen_size refuses then).
    shown_width = gfx_width, shown_height = gfx_height;
    // One window pixel a screen pixel where the display has room, else the largest window of the
    // screen's shape that it has room for.
    int win_w = shown_width, win_h = shown_height;
    SDL_Rect room;
    if (larger_screen() && sdl.GetDisplayUsableBounds(0, &room) == 0 && room.w > 0 && room.h > 0 &&
        (win_w > room.w || win_h > room.h)) {
        const double f = std::min((double)room.w / win_w, (double)room.h / win_h);
        win_w = std::max(1, (int)(win_w * f)), win_h = std::max(1, (int)(win_h * f));
    }
    window = sdl.CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, win_w, win_h,
                              SDL_WINDOW_RESIZABLE);
    if (!window) return window_fail("cannot create the window");
    install_x_error_handler();
    renderer = sdl.CreateRenderer(window, -1, SDL_RENDERER_PRESENTVSYNC);
    if (!renderer) renderer = sdl.CreateRenderer(window, -1, 0);
    if (!renderer) return window_fail("cannot create a renderer");
    vsync_on = true;
    sdl.RenderSetLogicalSize(renderer, shown_width, shown_height);
    fit_scale();
    texture = sdl.CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                shown_width, shown_height);
    if (!texture) return window_fail("cannot create the screen texture");
    for (int i = 0; i < 16; ++i) argb[i] = 0xFF000000u | gfx_palette[i];
    shown = (uint8_t *)malloc((size_t)shown_width * (size_t)shown_height);
    if (!shown) {
        sdl.SetError("out of memory");
        return window_fail("cannot hold the screen");
    }
    memset(shown, 0xFF, (size_t)shown_width * (size_t)shown_height); // no index is 255: the first show uploads everything
    sdl.StartTextInput();
    return GFX_OK;
}

// PC scan code of a function, cursor or editing key; 0 for any other key.
int scan_code(SDL_Keycode sym)
{
    if (sym >= SDLK_F1 && sym <= SDLK_F10) return 59 + (int)(sym - SDLK_F1);
    switch (sym) {
    case SDLK_F11: return 133;
    case SDLK_F12: return 134;
    case SDLK_HOME: return 71;
    case SDLK_UP: return 72;
    case SDLK_PAGEUP: return 73;
    case SDLK_LEFT: return 75;
    case SDLK_RIGHT: return 77;
    case SDLK_END: return 79;
    case SDLK_DOWN: return 80;
    case SDLK_PAGEDOWN: return 81;
    case SDLK_INSERT: return 82;
    case SDLK_DELETE: return 83;
    default: return 0;
    }
}

// A key press that gives no text: Escape, Enter, Backspace, Tab, Ctrl+letter, the function
// and cursor keys. Printable characters come as text events (with Shift and the layout).
void window_key(const SDL_KeyboardEvent &k)
{
    SDL_Keycode sym = k.keysym.sym;
    bool ctrl = (k.keysym.mod & KMOD_CTRL) != 0;
    if (ctrl && sym == SDLK_c) fail_quit(130); // the same request as Ctrl-C in a terminal
    switch (sym) {
    case SDLK_ESCAPE: gfx_key_push(27); return;
    case SDLK_RETURN: case SDLK_RETURN2: case SDLK_KP_ENTER: gfx_key_push(13); return;
    case SDLK_BACKSPACE: gfx_key_push(8); return;
    case SDLK_TAB: gfx_key_push(9); return;
    default: break;
    }
    if (ctrl && sym >= SDLK_a && sym <= SDLK_z) {
        gfx_key_push(1 + (int)(sym - SDLK_a));
        return;
    }
    if (int s = scan_code(sym)) gfx_key_push(GFX_KEY_SCAN | s);
}

// Text typed: one key code per character of printable ASCII or Latin-1.
void window_text(const char *text)
{
    const unsigned char *p = (const unsigned char *)text;
    while (*p) {
        unsigned cp;
        int len;
        if (*p < 0x80) { cp = *p; len = 1; }
        else if ((*p & 0xE0) == 0xC0) { cp = *p & 0x1Fu; len = 2; }
        else if ((*p & 0xF0) == 0xE0) { cp = *p & 0x0Fu; len = 3; }
        else { cp = *p & 0x07u; len = 4; }
        int i = 1;
        for (; i < len && (p[i] & 0xC0) == 0x80; ++i) cp = (cp << 6) | (p[i] & 0x3Fu);
        p += i;
        if (i == len && cp >= 32 && cp != 127 && cp < 256) gfx_key_push((int)cp);
    }
}

void window_event(const SDL_Event &e)
{
    switch (e.type) {
    case SDL_QUIT: fail_quit(130); // closing the window is the user's request to stop
    case SDL_KEYDOWN: window_key(e.key); break;
    case SDL_TEXTINPUT: window_text(e.text.text); break;
    case SDL_MOUSEMOTION: // in the screen's pixels: the renderer's logical size scales them
        mouse_in = true, mouse_x = e.motion.x, mouse_y = e.motion.y;
        break;
    case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
            e.window.event == SDL_WINDOWEVENT_RESTORED || e.window.event == SDL_WINDOWEVENT_SHOWN)
            exposed = true;
        if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) fit_scale();
        if (e.window.event == SDL_WINDOWEVENT_LEAVE) mouse_in = false;
        break;
    default: break;
    }
}

void window_poll()
{
    SDL_Event e;
    while (sdl.PollEvent(&e)) window_event(e);
}

int window_wait_key()
{
    for (;;) {
        window_poll();
        int k = gfx_key_pop();
        if (k >= 0) return k;
        gfx_check_interrupt();
        if (exposed) present();
        SDL_Event e;
        // A bounded wait, so that an interrupt is seen within a tenth of a second.
        if (sdl.WaitEventTimeout(&e, 100)) window_event(e);
    }
}

void window_set_title(const char *title)
{
    if (window) sdl.SetWindowTitle(window, title);
}

} // namespace

const char *gfx_window_unavailable() { return unavailable; }

bool gfx_mouse_at(int *x, int *y)
{
    if (gfx_active != &gfx_backend_window || !mouse_in) return false;
    *x = mouse_x, *y = mouse_y;
    return true;
}

// The operations of row "window" in backends.cpp.
const gfx_backend gfx_backend_window = {
    window_open, window_show, window_poll, window_wait_key, window_set_title, window_close,
};
