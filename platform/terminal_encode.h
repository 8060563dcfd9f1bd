// terminal_encode.h: the terminal backend's two pictures as bytes: Unicode half blocks and sixel
// images, pure functions of screen rows and the palette (no state, no I/O; bytes are appended).
//
//     tenc_half_size(w, h, cols, rows, &c, &r);          // the half-block picture's size
//     tenc_shrink(screen, w, h, c, r, &halves);           // r rows of c palette indices
//     tenc_cells_of(halves.data(), c, r, &cells);         // upper half fg, lower half bg
//     tenc_cells(cells.data(), nullptr, c, r / 2, palette, false, &out);
//     tenc_sixel_size(w, h, xpixel, ypixel, rows, &g);    // scale and picture size
//     tenc_sixel_scale(screen, w, h, g, &pic);
//     tenc_sixel_changes(pic.data(), nullptr, g, palette, &out);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The ANSI colour (0..7 normal, 8..15 bright) of each palette index: the palette is the PC's
// (blue before red), ANSI's order is red before blue.
extern const uint8_t tenc_ansi_of[16];

// The most frequent index of counts[0..15]; ties go to the lowest index. Inline: the shrinking
// loops call it for every cell.
static inline uint8_t tenc_most_frequent(const uint32_t *counts)
{
    uint8_t best = 0;
    for (int c = 1; c < 16; ++c)
        if (counts[c] > counts[best]) best = (uint8_t)c;
    return best;
}

// ---- half blocks

// One character cell: the upper half block (U+2580) in fg over bg, or a text character.
struct tenc_cell {
    uint8_t ch;   // 0: the half block; else the text character
    uint8_t fg, bg;
    bool operator!=(const tenc_cell &o) const { return ch != o.ch || fg != o.fg || bg != o.bg; }
};

// The largest picture of *cols columns and *halves half rows with the screen's (w x h) shape
// that fits a terminal of term_cols x term_rows characters: never larger than the screen,
// *halves even, at least 1 x 2.
void tenc_half_size(int w, int h, int term_cols, int term_rows, int *cols, int *halves);

// The screen (rows of w palette indices, h of them) shrunk to r rows of c cells into *out: cell
// (i, j) takes the most frequent index of the pixels x in [i * w / c, (i + 1) * w / c) and y in
// [j * h / r, (j + 1) * h / r) (whole-number division), ties going to the lowest index.
void tenc_shrink(const uint8_t *const *screen, int w, int h, int c, int r, std::vector<uint8_t> *out);

// The character cells of a shrunken picture (r half rows of c, r even): cell (i, j) shows half
// row 2j as its foreground and 2j + 1 as its background. *out holds c * r / 2 cells.
void tenc_cells_of(const uint8_t *halves, int c, int r, std::vector<tenc_cell> *out);

// The bytes that turn `shown` into `want` (cols x rows cells each) on the terminal: every cell
// from CSI H when shown is null, else the cells that differ, each run placed with CSI row;col H;
// colours as SGR only where they change, the 16 ANSI colours or, with truecolor, the palette's
// own 24-bit ones; CSI 0 m after anything sent.
void tenc_cells(const tenc_cell *want, const tenc_cell *shown, int cols, int rows, const uint32_t *palette,
                bool truecolor, std::string *out);

// ---- sixel

// The sixel picture: the screen scaled down by `scale`, pic_w x pic_h pixels; cell_h is the
// terminal's character height in pixels (0 when unknown).
struct tenc_sixel_geometry {
    int scale, pic_w, pic_h, cell_h;
};

// The smallest whole scale that makes a w x h screen fit xpixel x (ypixel less one character
// row) of a terminal of term_rows rows; 1 when its pixel size is unknown (0).
void tenc_sixel_size(int w, int h, int xpixel, int ypixel, int term_rows, tenc_sixel_geometry *g);

// The screen scaled down into *pic (pic_w x pic_h): each pixel takes the most frequent palette
// index of its scale x scale block (ties: the lowest index).
void tenc_sixel_scale(const uint8_t *const *screen, int w, int h, const tenc_sixel_geometry &g, std::vector<uint8_t> *pic);

// One sixel image (DCS 0;1;0 q) of the picture's rows [y0, y1), the whole width pic_w, with the
// palette entries it uses as colour registers. With `before` (what the terminal shows, same
// size as pic) only the pixels that differ from it are painted, the others left transparent.
void tenc_sixel(const uint8_t *pic, int pic_w, int y0, int y1, const uint8_t *before, const uint32_t *palette,
                std::string *out);

// The bytes that turn `shown` into `pic` on the terminal: the whole picture from CSI H when
// shown is null; without the cell size (cell_h 0), the changed pixels in one image from the top;
// else one image at the start of each run of character rows in which pixels changed.
void tenc_sixel_changes(const uint8_t *pic, const uint8_t *shown, const tenc_sixel_geometry &g,
                        const uint32_t *palette, std::string *out);
