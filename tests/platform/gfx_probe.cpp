// gfx_probe.cpp: a small program that drives the graphics and keyboard layer for process tests.
//
// Arguments are steps run in order, e.g.
//     gfx_probe --backend headless --snapshots DIR init picture wait close
// Steps: --say-why (SDL's reason when init finds no display, on stderr), --backend NAME, --title TEXT, --snapshots DIR, --fsize BYTES (file size limit),
// --size WxH (the screen's size, prints "size E" with gfx_set_screen_size's result),
// init, picture, edges (marks along the screen's right and bottom edges, clipped there), sketch (the picture without gfx_frame_done), sleep MS, frames N, slowframe MS,
// keys N (prints "key C" lines), wait, png PATH, close,
// print TEXT (no line end, not flushed), raise SIGNUM, spin (draws until interrupted),
// block (waits in a read for ever, retrying after EINTR).
#include "graphics.h"
#include "keyboard.h"
#include "picture.h"
#include "gfx_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    bool say_why = false; // init failing says why the window could not open, on stderr
    for (int i = 1; i < argc; ++i) {
        const char *s = argv[i];
        const char *arg = i + 1 < argc ? argv[i + 1] : "";
        if (!strcmp(s, "--say-why")) {
            say_why = true;
        } else if (!strcmp(s, "--backend")) {
            printf("backend %d\n", gfx_use_backend(arg));
            ++i;
        } else if (!strcmp(s, "--title")) {
            gfx_set_title(arg);
            ++i;
        } else if (!strcmp(s, "--snapshots")) {
            printf("snapshots %d\n", gfx_set_snapshots(arg));
            ++i;
        } else if (!strcmp(s, "--size")) {
            char *x = nullptr;
            long w = strtol(arg, &x, 10);
            long h = x && *x == 'x' ? strtol(x + 1, nullptr, 10) : 0;
            printf("size %d\n", gfx_set_screen_size((int)w, (int)h));
            ++i;
        } else if (!strcmp(s, "edges")) {
            picture_edges();
            gfx_frame_done();
        } else if (!strcmp(s, "--fsize")) {
            rlimit r = {(rlim_t)atol(arg), (rlim_t)atol(arg)};
            signal(SIGXFSZ, SIG_IGN);
            setrlimit(RLIMIT_FSIZE, &r);
            ++i;
        } else if (!strcmp(s, "init")) {
            int driver = 0, mode = 0;
            initgraph(&driver, &mode, "");
            int e = graphresult();
            printf("init %d %s\n", e, e ? grapherrormsg(e) : "ok");
            if (e) {
                if (say_why && *gfx_window_unavailable()) fprintf(stderr, "window: %s\n", gfx_window_unavailable());
                return 1;
            }
        } else if (!strcmp(s, "picture")) {
            picture_draw();
            gfx_frame_done();
        } else if (!strcmp(s, "sketch")) {
            picture_draw(); // without gfx_frame_done
        } else if (!strcmp(s, "sleep")) {
            // One sleep; an interrupt cuts it short and the next step ends the program.
            timespec t = {atol(arg) / 1000, atol(arg) % 1000 * 1000000};
            nanosleep(&t, nullptr);
            ++i;
        } else if (!strcmp(s, "frames")) {
            int n = atoi(arg);
            for (int f = 0; f < n; ++f) {
                for (int y = 0; y < 100; ++y)
                    for (int x = 0; x < 100; ++x) putpixel(x, y, f + x + y);
                gfx_frame_done();
            }
            ++i;
        } else if (!strcmp(s, "slowframe")) {
            // One frame of the whole screen in colour 12, row by row, that takes about `arg` ms:
            // each row is drawn over and over until its share of the time has passed.
            double row_s = atof(arg) / 1000.0 / 480.0;
            for (int y = 0; y < 480; ++y) {
                timespec t0, now;
                clock_gettime(CLOCK_MONOTONIC, &t0);
                do {
                    for (int x = 0; x < 640; ++x) putpixel(x, y, 12);
                    gfx_keep_alive();   // once per pixel row, as the renderer does
                    clock_gettime(CLOCK_MONOTONIC, &now);
                } while ((double)(now.tv_sec - t0.tv_sec) + (now.tv_nsec - t0.tv_nsec) / 1e9 < row_s);
            }
            gfx_frame_done();
            ++i;
        } else if (!strcmp(s, "keys")) {
            int n = atoi(arg);
            for (int k = 0; k < n; ++k) {
                printf("key %d\n", getch());
                fflush(stdout);
            }
            ++i;
        } else if (!strcmp(s, "wait")) {
            getch();
        } else if (!strcmp(s, "png")) {
            printf("png %d\n", gfx_save_png(arg));
            ++i;
        } else if (!strcmp(s, "close")) {
            closegraph();
        } else if (!strcmp(s, "print")) {
            fputs(arg, stdout);
            ++i;
        } else if (!strcmp(s, "raise")) {
            raise(atoi(arg));
            ++i;
        } else if (!strcmp(s, "block")) {
            // Blocks in a read that never gets data and retries after EINTR, as a reader of a
            // silent pipe does: only the interrupt grace alarm can end this.
            int fds[2];
            if (pipe(fds) != 0) return 3;
            char c;
            while (read(fds[0], &c, 1) < 0 && errno == EINTR) {}
            return 4;
        } else if (!strcmp(s, "spin")) {
            for (unsigned n = 0;; ++n) {
                putpixel((int)(n % 640), (int)(n / 640 % 480), (int)n);
                if (n % 640 == 0) gfx_keep_alive();   // once per pixel row, as the renderer does
            }
        } else {
            fprintf(stderr, "gfx_probe: unknown step %s\n", s);
            return 2;
        }
    }
    return 0;
}
