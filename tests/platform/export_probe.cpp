// export_probe.cpp: a small program that records the known frames (export_frames.h) with the
// export sink on the headless screen, for the process-level export tests.
//
// Arguments are steps run in order, e.g.
//     export_probe begin out.gif 0 0 640 480 1 25 init frames 12 close
// Steps: begin PATH LEFT TOP WIDTH HEIGHT ZOOM FPS (prints "begin 0", or "begin -1 REASON" and
// ends with status 3), snapshots DIR (the snapshot sink as well), init, frames N (the next N known frames, each ended by gfx_frame_done),
// mark TEXT (prints the line, flushed: a test waits for it), pid (prints "pid N"),
// sleep MS, block (waits in a read for ever, retrying after EINTR), fail (fail_exit 255, as a
// lattice error ends the viewer), close (closegraph, then prints "frames N"),
// drawn LEFT TOP WIDTH HEIGHT (before begin: gfx_export_request's drawn box), lattice N LEFT TOP WIDTH
// HEIGHT (the next N frames of export_lattice_draw in that box).
#include "export.h"
#include "export_frames.h"
#include "fail.h"
#include "graphics.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

int main(int argc, char **argv)
{
    gfx_use_backend("headless");
    int next_frame = 0;
    int drawn[4] = {0, 0, 0, 0};
    for (int i = 1; i < argc; ++i) {
        const char *s = argv[i];
        auto arg = [&](int k) { return i + k < argc ? argv[i + k] : ""; };
        if (!strcmp(s, "begin")) {
            gfx_export_request req = {arg(1), atoi(arg(2)), atoi(arg(3)), atoi(arg(4)), atoi(arg(5)),
                                    atoi(arg(6)), atoi(arg(7))};
            req.drawn_left = drawn[0], req.drawn_top = drawn[1], req.drawn_width = drawn[2], req.drawn_height = drawn[3];
            char reason[256];
            int rc = gfx_export_begin(&req, reason, sizeof reason);
            if (rc != 0) {
                printf("begin %d %s\n", rc, reason);
                return 3;
            }
            printf("begin 0\n");
            fflush(stdout);
            i += 7;
        } else if (!strcmp(s, "drawn")) {
            for (int k = 0; k < 4; ++k) drawn[k] = atoi(arg(k + 1));
            i += 4;
        } else if (!strcmp(s, "lattice")) {
            int n = atoi(arg(1));
            for (int f = 0; f < n; ++f) {
                export_lattice_draw(next_frame++, atoi(arg(2)), atoi(arg(3)), atoi(arg(4)), atoi(arg(5)));
                gfx_frame_done();
            }
            i += 5;
        } else if (!strcmp(s, "snapshots")) {
            printf("snapshots %d\n", gfx_set_snapshots(arg(1)));
            ++i;
        } else if (!strcmp(s, "init")) {
            int driver = 0, mode = 0;
            initgraph(&driver, &mode, "");
            if (int e = graphresult()) {
                printf("init %d\n", e);
                return 1;
            }
        } else if (!strcmp(s, "frames")) {
            int n = atoi(arg(1));
            for (int f = 0; f < n; ++f) {
                export_frame_draw(next_frame++);
                gfx_frame_done();
            }
            ++i;
        } else if (!strcmp(s, "mark")) {
            printf("%s\n", arg(1));
            fflush(stdout);
            ++i;
        } else if (!strcmp(s, "pid")) {
            printf("pid %ld\n", (long)getpid());
            fflush(stdout);
        } else if (!strcmp(s, "sleep")) {
            timespec t = {atol(arg(1)) / 1000, atol(arg(1)) % 1000 * 1000000};
            nanosleep(&t, nullptr);
            ++i;
        } else if (!strcmp(s, "block")) {
            int fds[2];
            if (pipe(fds) != 0) return 4;
            char c;
            while (read(fds[0], &c, 1) < 0 && errno == EINTR) {}
            return 4;
        } else if (!strcmp(s, "fail")) {
            fail_exit(255, "Error en lectura de archivo\n");
        } else if (!strcmp(s, "close")) {
            closegraph();
            printf("frames %ld\n", gfx_export_frames());
        } else {
            fprintf(stderr, "export_probe: unknown step %s\n", s);
            return 2;
        }
    }
    return 0;
}
