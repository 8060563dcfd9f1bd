// export_frames.h: the known frames the export tests record, drawn the same way by export_probe
// (which exports them) and by the tests (which compare the decoded export with them).
//
// Frame 0 is the test picture; later frames change it a little (a few pixels), a lot (a bar
// over most of the screen), not at all, only at the screen's corners (outside any smaller box)
// or with a line of text, in a cycle of six, so that a recording stores changed rectangles of
// every size and frames with no change. Frames build on each other: draw 0, 1, ... in order on
// a screen that starts all 0.
//
//     for (int f = 0; f < n; ++f) { export_frame_draw(f); gfx_frame_done(); }
#pragma once

#include "graphics.h"
#include "picture.h"

inline void export_frame_draw(int f)
{
    if (f == 0) {
        picture_draw();
        return;
    }
    switch (f % 6) {
    case 1: // a little: three pixels, then pairs at the screen's sides, each of a pair one
            // column further out and further down than the first, so that a later row widens
            // the changed rectangle by one column
        putpixel(10 + f % 50, 8 + f % 30, f);
        putpixel(320 - f % 40, 240, f + 3);
        putpixel(50, 300 + f % 20, f + 7);
        putpixel(GFX_WIDTH - 2, 100 + f % 5, f + 1);
        putpixel(GFX_WIDTH - 1, 110 + f % 5, f + 2);
        putpixel(1, 200 + f % 5, f + 4);
        putpixel(0, 210 + f % 5, f + 5);
        break;
    case 2: // nothing
        break;
    case 3: // a lot
        setfillstyle(GFX_SOLID_FILL, f % 16);
        bar(f % 30, 20, 600 - f % 30, 460);
        break;
    case 4: // the screen's corners only
        putpixel(0, 0, f);
        putpixel(GFX_WIDTH - 1, GFX_HEIGHT - 1, f + 1);
        break;
    case 5: // a line of text
        setcolor(f % 15 + 1);
        outtextxy(12, 40 + f % 60, "Frame of the export test");
        break;
    default: // a diagonal across the screen
        for (int x = 0; x < GFX_WIDTH; ++x) putpixel(x, (x + f) % GFX_HEIGHT, x / 40 + f);
        break;
    }
}
