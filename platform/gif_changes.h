// gif_changes.h: the rectangle of a box of the screen that changed since the box was last kept,
// which is all a GIF frame stores; the box is kept anew as it is compared.
//
// The copy of the box is kept with, for each of its rows, a range of columns outside which the
// row is all one colour (an empty range when the whole row is): a row is as it was when the
// screen holds that colour there and the copy's bytes within the range, so that the background
// around a lattice is compared by reading the screen alone. The range only grows (the columns
// copied into a row join it; outside both the row was that colour and stays so); the first box
// sets it to the columns between the first and the last pixel of another colour than the row's
// last. The rectangle is exactly the bounding box of the pixels that differ, whichever way the
// rows are compared (AVX-512 or AVX2 where the processor has it, else SSE2 or bytes; `avx2_only`
// and `plain` force the slower ones, for the tests and the fuzz target). The parts of rows
// outside their ranges are read in runs as long as the rows allow (one run for a stretch of rows
// that lie one after another, as a box as wide as the screen's do).
//
//     gif_changes c;
//     gif_changes_begin(&c, width, height);                 // may throw std::bad_alloc
//     per frame: gif_rect r = gif_changes_update(&c, &gfx_screen[top], left);
//                (or gif_changes_update_rows(&c, &gfx_screen[top], left, y0, y1),
//                 or gif_changes_update_box(&c, &gfx_screen[top], left, y0, y1, x0, x1))
//                gif_changes_copy(&c, r, pixels);           // r.width * r.height bytes
#pragma once

#include <cstdint>
#include <vector>

struct gif_rect {
    int left = 0, top = 0, width = 0, height = 0;
};

struct gif_changes {
    int width = 0, height = 0;
    bool kept = false;                   // a first box was kept
    bool plain = false;                  // rows compared without AVX2 (set by the caller)
    bool avx2_only = false;              // rows compared without AVX-512 (set by the caller)
    std::vector<uint8_t> last;           // the box as last kept, its rows one after another
    std::vector<int32_t> drawn_lo, drawn_hi;   // per row: the range of columns [lo, hi)
    std::vector<uint8_t> fill;           // per row: its colour outside that range
    std::vector<uint8_t> outside_ok;     // per row, while a box is compared: its colour there
};

// Makes room for a box of width x height (at least 1 each); nothing is kept yet.
void gif_changes_begin(gif_changes *c, int width, int height);
// Compares the box now, row y at rows[y] + x0, with the copy, which becomes the box: the
// rectangle that changed, the whole box the first time, the top-left pixel when nothing did.
gif_rect gif_changes_update(gif_changes *c, uint8_t *const *rows, int x0);
// The same when only rows y0..y1-1 can have changed since the last update (the caller knows
// where the screen was drawn): the others are not read. The first time, the whole box.
gif_rect gif_changes_update_rows(gif_changes *c, uint8_t *const *rows, int x0, int y0, int y1);
// The same when only columns cx0..cx1-1 of rows y0..y1-1 can have changed (the caller knows the
// box the screen was drawn in): only those are read, compared with the copy. The first time, the
// whole box.
gif_rect gif_changes_update_box(gif_changes *c, uint8_t *const *rows, int x0, int y0, int y1, int cx0, int cx1);
// The copy's pixels of r, its rows one after another, into out.
void gif_changes_copy(const gif_changes *c, const gif_rect &r, uint8_t *out);
