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

// Frames of a lattice in the box (left, top, width, height): each frame stores its cells into the
// screen itself (putpixel and row fills) only there, and now and then draws with bar and
// outtextxy anywhere, beside the box, across it or far from it, as a player draws its texts.
inline void export_lattice_draw(int f, int left, int top, int width, int height)
{
    for (int y = 0; y < height; ++y) {
        const int v = (y * 7 + f * 3) % 11;
        if (v < 4) gfx_fill_span(left, top + y, width, (f + y) % 4 + 1);
        else
            for (int x = 0; x < width; ++x) putpixel(left + x, top + y, ((x / 3 + y + f) * (v + 1)) % 5 + 9);
    }
    switch (f % 5) {
    case 1: // a text below the box, then one across its top edge
        setcolor(f % 15 + 1);
        outtextxy(8, top + height + 4 + f % 9, "Frame");
        outtextxy(left + width / 2, top - 3, "edge");
        break;
    case 3: // a bar at the screen's bottom rows, and one over the box's left part
        setfillstyle(GFX_SOLID_FILL, f % 16);
        bar(30, GFX_HEIGHT - 6, 200 + f % 50, GFX_HEIGHT - 1);
        bar(left - 2, top + 1, left + 3, top + height / 2);
        break;
    case 4: // a text at the screen's top row, partly off the screen
        setcolor(14);
        outtextxy(-4, -2, "top");
        break;
    default:
        break;
    }
}
