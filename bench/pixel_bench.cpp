// pixel_bench.cpp: what one pixel and one shown frame cost, against memset of the same screen.
//
// Prints the time per pixel of putpixel filling the whole 640 x 480 screen (headless backend),
// of memset over the same buffer, their ratio, and the time to show one frame in the window
// (palette conversion, texture upload, present, no wait for the display's refresh) when a
// display can be opened, on the usual screen and on a 1024 x 1024 one; then each show timed alone
// (median and worst) on the usual screen and on a 2048 x 2048 one. Each figure is the median of
// many repeats. Run: bench/run-pixel-bench
#include "gfx_internal.h"
#include "graphics.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double now_ns()
{
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Median and worst of `count` single calls of `body`, in ns.
template <class F> void each_ns(int count, F body, double *median, double *worst)
{
    std::vector<double> t;
    for (int i = 0; i < count; ++i) {
        double t0 = now_ns();
        body(i);
        t.push_back(now_ns() - t0);
    }
    std::sort(t.begin(), t.end());
    *median = t[t.size() / 2];
    *worst = t.back();
}

// Median of `repeats` timings of `body`, each over `inner` calls, in ns per call.
template <class F> double median_ns(int repeats, int inner, F body)
{
    std::vector<double> t;
    for (int r = 0; r < repeats; ++r) {
        double t0 = now_ns();
        for (int i = 0; i < inner; ++i) body(i);
        t.push_back((now_ns() - t0) / inner);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Keeps the compiler from dropping stores that nothing reads.
inline void clobber() { asm volatile("" ::: "memory"); }

// The renderer's access pattern: row by row, each row left to right, a colour per pixel, and
// the keep-alive call after each row.
__attribute__((noinline)) void fill_putpixel(int seed)
{
    for (int y = 0; y < GFX_HEIGHT; ++y) {
        for (int x = 0; x < GFX_WIDTH; ++x) putpixel(x, y, seed + x);
        gfx_keep_alive();
    }
}

__attribute__((noinline)) void fill_memset(int seed)
{
    memset(gfx_screen[0], seed & 15, (size_t)gfx_width * (size_t)gfx_height);
}

} // namespace

int main(int argc, char **argv)
{
    int repeats = argc > 1 ? atoi(argv[1]) : 31;
    if (repeats < 3) repeats = 3;
    const double pixels = (double)GFX_WIDTH * (double)GFX_HEIGHT;

    gfx_use_backend("headless");
    int driver = 0, mode = 0;
    initgraph(&driver, &mode, "");
    if (graphresult() != 0) {
        printf("pixel_bench: the headless screen did not open\n");
        return 1;
    }
    fill_putpixel(0); // warm the caches and the page tables
    fill_memset(0);
    double put = median_ns(repeats, 20, [](int i) { fill_putpixel(i); clobber(); }) / pixels;
    double set = median_ns(repeats, 20, [](int i) { fill_memset(i); clobber(); }) / pixels;
    closegraph();
    printf("putpixel, whole screen:  %8.3f ns per pixel  (%6.1f Mpixel/s)\n", put, 1e3 / put);
    printf("memset, same buffer:     %8.3f ns per pixel  (%6.1f Mpixel/s)\n", set, 1e3 / set);
    printf("putpixel / memset:       %8.2f x per pixel  (goal: within 10 x)\n", put / set);

    gfx_use_backend("window");
    initgraph(&driver, &mode, "");
    if (int e = graphresult()) {
        printf("show one frame (window): not measured: %s\n", grapherrormsg(e));
        return 0;
    }
    for (int i = 0; i < 10; ++i) gfx_show(false);
    // Worst case: every pixel changes between two shows, so the whole screen is converted,
    // uploaded and presented.
    double full = median_ns(repeats, 10, [](int i) { fill_memset(i + 1); gfx_show(false); });
    // The usual playback: a 100 x 100 lattice at (1, 1) changes, the rest of the screen stays.
    double lattice = median_ns(repeats, 10, [](int i) {
        for (int y = 1; y <= 100; ++y) memset(&gfx_screen[y][1], (i + y) & 15, 100);
        gfx_show(false);
    });
    closegraph();
    printf("show one frame (window): %8.3f ms per frame, whole screen changed  (goal: under 2 ms)\n", full / 1e6);
    printf("show one frame (window): %8.3f ms per frame, 100 x 100 lattice changed\n", lattice / 1e6);

    // A larger screen (--screen=1024x1024), whole: the cost grows with its pixels.
    if (gfx_set_screen_size(1024, 1024) != 0) return 0;
    initgraph(&driver, &mode, "");
    if (graphresult() != 0) return 0;
    for (int i = 0; i < 10; ++i) gfx_show(false);
    double big = median_ns(repeats, 10, [](int i) { fill_memset(i + 1); gfx_show(false); });
    closegraph();
    gfx_set_screen_size(GFX_WIDTH, GFX_HEIGHT);
    printf("show one frame (window): %8.3f ms per frame, whole 1024 x 1024 screen changed  (%.2f x the 640 x 480 one)\n",
           big / 1e6, big / full);

    // Each show alone, median and worst of many, on the usual screen and on a 2048 x 2048 one
    // (shown scaled down to the display): every pixel changed between two shows, or a lattice's
    // worth of them, as a playback does.
    printf("\nshowing a frame, each show timed alone (%d shows; whole: every pixel changed; lattice: a\n"
           "lattice of 100 x 100 cells at -e4 changed):\n", repeats * 10);
    printf("%-12s %-8s %10s %10s %8s\n", "screen", "changed", "median ms", "worst ms", "goal ms");
    const struct { int width, height; double goal_ms; } screens[] = {{GFX_WIDTH, GFX_HEIGHT, 2.0}, {2048, 2048, 8.0}};
    for (const auto &sc : screens) {
        if (gfx_set_screen_size(sc.width, sc.height) != 0) continue;
        initgraph(&driver, &mode, "");
        if (graphresult() != 0) continue;
        for (int i = 0; i < 10; ++i) gfx_show(false);
        double med = 0, worst = 0;
        each_ns(repeats * 10, [](int i) { fill_memset(i + 1); gfx_show(false); }, &med, &worst);
        printf("%4d x %-5d %-8s %10.3f %10.3f %8.1f  %s\n", sc.width, sc.height, "whole", med / 1e6, worst / 1e6, sc.goal_ms,
               med / 1e6 < sc.goal_ms ? "(median met)" : "(median NOT met)");
        each_ns(repeats * 10, [](int i) {
            for (int y = 4; y < 404; ++y) memset(&gfx_screen[y][4], (i + y / 4) & 15, 400);
            gfx_show(false);
        }, &med, &worst);
        printf("%4d x %-5d %-8s %10.3f %10.3f %8.1f  %s\n", sc.width, sc.height, "lattice", med / 1e6, worst / 1e6, sc.goal_ms,
               med / 1e6 < sc.goal_ms ? "(median met)" : "(median NOT met)");
        closegraph();
    }
    gfx_set_screen_size(GFX_WIDTH, GFX_HEIGHT);
    return 0;
}
