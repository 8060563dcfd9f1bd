// renderer.cpp: VerGrilla, the drawing of one frame.
//
// Rows 1..LIMX, columns 1..LIMY, one mtx_get and one colour match per cell, one putpixel per
// pixel of its block. Positions are computed wide, so a lattice larger than the screen is
// clipped by putpixel and never wraps back onto it.
#include "renderer.h"

#include "colour_table.h"
#include "graphics.h"

void VerGrilla(matrix *grilla)
{
    // The table does not change during a frame: put it once into the form that is quick to scan.
    clr_prepared table;
    clr_prepare(&table);
    const int escala = ESCALA;
    const int64_t p = (int64_t)ESCALA + VERGRILLA;
    for (int i = 1; i <= LIMX; ++i) {
        const int64_t y0 = i * p;
        for (int j = 1; j <= LIMY; ++j) {
            const float v = mtx_get(grilla, (uint16_t)i, (uint16_t)j);
            const int color = clr_match_prepared(&table, v);
            const int64_t x0 = j * p;
            for (int r = 0; r < escala; ++r) {
                const int64_t y = y0 + r;
                for (int s = 0; s < escala; ++s) {
                    const int64_t x = x0 + s;
                    // Anything beyond the int range is far off the screen: give putpixel a
                    // position it drops rather than one that wraps.
                    putpixel(x > GFX_WIDTH ? GFX_WIDTH : (int)x, y > GFX_HEIGHT ? GFX_HEIGHT : (int)y, color);
                }
            }
        }
    }
}
