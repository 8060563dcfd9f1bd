// picture.h: the known test picture, drawn the same way by the tests and by gfx_probe.
//
// It uses every palette colour, bars, text in every colour (all printable characters), single
// pixels, and drawing that runs off every edge of the screen, so a comparison of two renderings
// (headless PNG, window screenshot) checks palette, font, placement and clipping at once.
#pragma once

#include "graphics.h"

inline void picture_draw()
{
    for (int c = 0; c < 16; ++c) {
        setfillstyle(GFX_SOLID_FILL, c);
        bar(c * 40, 0, c * 40 + 39, 59);
    }
    setfillstyle(GFX_SOLID_FILL, 7);
    bar(-20, 70, 19, 89);           // off the left edge
    bar(620, 70, 700, 89);          // off the right edge
    bar(300, -30, 339, 9);          // off the top edge, over the colour bars
    bar(300, 470, 339, 600);        // off the bottom edge
    setfillstyle(GFX_EMPTY_FILL, 9);
    bar(100, 20, 119, 39);          // background colour through the colour bars
    char line[96];
    for (int i = 0; i < 95; ++i) line[i] = (char)(32 + i);
    line[95] = 0;
    for (int c = 0; c < 16; ++c) {
        setcolor(c == 0 ? 15 : c);
        outtextxy(4 + (c % 4), 100 + c * 12, line + (c * 5) % 40);
    }
    setcolor(14);
    outtextxy(-5, 320, "Left edge");
    outtextxy(600, 330, "Right edge clipped");
    outtextxy(300, -3, "Top");
    outtextxy(300, 476, "Bottom");
    for (int x = -10; x < 650; ++x) putpixel(x, 350 + (x % 100 + 100) % 100, x);
    for (int y = 0; y < GFX_HEIGHT; y += 3) putpixel(639, y, 13);
}

// Marks along the right and bottom edges of a screen of any size, each partly off it, so that
// a screen larger than 640 x 480 is seen to be drawn, shown and clipped at its own edges.
inline void picture_edges()
{
    const int w = gfx_width, h = gfx_height;
    setfillstyle(GFX_SOLID_FILL, 12);
    bar(w - 30, h - 30, w + 30, h + 30);     // the bottom-right corner, off both edges
    setfillstyle(GFX_SOLID_FILL, 10);
    bar(w - 10, 100, w + 10, 139);           // off the right edge
    bar(500, h - 5, 560, h + 40);            // off the bottom edge
    setcolor(11);
    outtextxy(w - 60, h / 2, "Right edge clipped");
    outtextxy(w / 2, h - 4, "Bottom");
    for (int y = 0; y < h; y += 5) putpixel(w - 1, y, y / 5);
    for (int x = 0; x < w; x += 7) putpixel(x, h - 1, x / 7);
}
