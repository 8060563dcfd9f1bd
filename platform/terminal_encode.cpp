// terminal_encode.cpp: the half-block and sixel encoders of the terminal backend: shrinking the
// screen, and the bytes of character cells and of sixel images (see terminal_encode.h). The
// shrinking loops and their helpers stay in this one file, so that they inline; their speed is
// measured by bench/run-terminal-bench.
#include "terminal_encode.h"

#include "graphics.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>

// Both pictures take the same path: pick a size that fits the terminal, shrink the screen by a
// majority vote over palette indices, which blends no colours, then append escape sequences to a
// string. Half blocks go through tenc_half_size, tenc_shrink, tenc_cells_of and tenc_cells; sixels
// through tenc_sixel_size, tenc_sixel_scale and tenc_sixel_changes, which calls tenc_sixel for
// each image. The last step of each compares with the picture passed as already shown. Nothing is
// remembered between calls, so the caller keeps that picture, and it must have the new one's size.
const uint8_t tenc_ansi_of[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

// ---- half blocks

void tenc_half_size(int w, int h, int term_cols, int term_rows, int *cols, int *halves)
{
    const int64_t W = w, H = h, C = term_cols, R = (int64_t)term_rows * 2;
    int64_t c, r;
    // W/H against C/R, cross-multiplied to stay in whole numbers. A 640 x 480 screen on 80 x 24
    // characters has R = 48: 640 * 48 is below 480 * 80, so the height limits, giving r = 48 and c
    // = 64.
    if (W * R >= H * C) { // the width limits
        c = C;
        r = H * C / W;
    } else {
        r = R;
        c = W * R / H;
    }
    if (c > W) c = W;
    if (r > H) r = H;
    // Rounding down to even comes before the minimum: a height of 1 turns into 0 here and is then
    // raised to 2.
    r &= ~(int64_t)1;
    if (c < 1) c = 1;
    if (r < 2) r = 2;
    *cols = (int)c;
    *halves = (int)r;
}

void tenc_shrink(const uint8_t *const *screen, int w, int h, int c, int r, std::vector<uint8_t> *out)
{
    const int W = w, H = h, C = c, R = r;
    std::vector<uint8_t> &halves = *out;
    halves.assign((size_t)C * (size_t)R, 0);
    std::vector<uint32_t> counts((size_t)C * 16);
    std::vector<int> col_of((size_t)W);
    // Five pixels into two cells: cell 0 takes x 0 and 1, cell 1 takes x 2 to 4. Looking the cell
    // up here spares a division for each pixel.
    for (int i = 0; i < C; ++i)
        for (int x = (int)((int64_t)i * W / C); x < (int)((int64_t)(i + 1) * W / C); ++x) col_of[(size_t)x] = i;
    for (int j = 0; j < R; ++j) {
        std::fill(counts.begin(), counts.end(), 0u);
        const int y0 = (int)((int64_t)j * H / R), y1 = (int)((int64_t)(j + 1) * H / R);
        for (int y = y0; y < y1; ++y) {
            const uint8_t *row = screen[y];
            // Each cell owns 16 adjacent counters, so a palette index must be below 16 or it would
            // count for a neighbour.
            for (int x = 0; x < W; ++x) ++counts[(size_t)col_of[(size_t)x] * 16 + row[x]];
        }
        for (int i = 0; i < C; ++i) halves[(size_t)j * C + i] = tenc_most_frequent(&counts[(size_t)i * 16]);
    }
}

void tenc_cells_of(const uint8_t *halves, int c, int r, std::vector<tenc_cell> *out)
{
    assert(r % 2 == 0);
    const int rows = r / 2;
    // ch stays 0 from here, which tenc_cells draws as the half block.
    out->assign((size_t)c * (size_t)rows, tenc_cell{0, 0, 0});
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < c; ++i) {
            tenc_cell &k = (*out)[(size_t)j * c + i];
            k.fg = halves[(size_t)(2 * j) * c + i];
            k.bg = halves[(size_t)(2 * j + 1) * c + i];
        }
}

static void tenc_put_colour(bool fg, uint8_t c, const uint32_t *palette, bool truecolor, std::string *out)
{
    char s[32];
    if (truecolor) {
        const uint32_t rgb = palette[c];
        // The palette holds 0xRRGGBB; the top byte must be 0, since red is not masked.
        snprintf(s, sizeof s, "\x1b[%d;2;%u;%u;%um", fg ? 38 : 48, (unsigned)(rgb >> 16), (unsigned)(rgb >> 8 & 255),
                 (unsigned)(rgb & 255));
    } else {
        const int a = tenc_ansi_of[c];
        // Palette index 1 is ANSI 4: 34 as foreground, 44 as background. Index 9 is ANSI 12: 94
        // and 104.
        snprintf(s, sizeof s, "\x1b[%dm", (a < 8 ? 30 + a : 90 + a - 8) + (fg ? 0 : 10));
    }
    *out += s;
}

void tenc_cells(const tenc_cell *want, const tenc_cell *shown, int cols, int rows, const uint32_t *palette,
                bool truecolor, std::string *out)
{
    const bool full = !shown;
    // -1 stands for unknown, so the first cell sent sets both colours and, unless the cursor was
    // homed, its position.
    int cur_fg = -1, cur_bg = -1, cur_r = -1, cur_c = -1;
    const size_t before = out->size();
    if (full) *out += "\x1b[H";
    if (full) cur_r = cur_c = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const size_t at = (size_t)r * cols + c;
            const tenc_cell &k = want[at];
            if (!full && !(k != shown[at])) continue;
            // After the last column cur_c equals cols while cur_r is still the old row, so the
            // next row gets its own cursor move and nothing depends on the terminal wrapping
            // lines.
            if (r != cur_r || c != cur_c) {
                char s[24];
                snprintf(s, sizeof s, "\x1b[%d;%dH", r + 1, c + 1);
                *out += s;
            }
            if (k.fg != cur_fg) tenc_put_colour(true, k.fg, palette, truecolor, out), cur_fg = k.fg;
            if (k.bg != cur_bg) tenc_put_colour(false, k.bg, palette, truecolor, out), cur_bg = k.bg;
            if (k.ch) *out += (char)k.ch;
            else *out += "\xe2\x96\x80";
            cur_r = r;
            cur_c = c + 1;
        }
    // An unchanged picture appends nothing, not even the reset.
    if (out->size() != before) *out += "\x1b[0m";
}

// ---- sixel

void tenc_sixel_size(int w, int h, int xpixel, int ypixel, int term_rows, tenc_sixel_geometry *g)
{
    int scale = 1;
    g->cell_h = ypixel > 0 ? ypixel / term_rows : 0;
    if (xpixel > 0 && ypixel > 0) {
        // With 800 x 480 pixels and 24 rows, cell_h is 20 and 460 pixels of height remain: a 640 x
        // 480 screen needs scale 2. GFX_MAX_SIDE ends the search even if nothing fits.
        const int avail_w = xpixel, avail_h = ypixel - g->cell_h;
        while (scale < GFX_MAX_SIDE && ((w + scale - 1) / scale > avail_w || (h + scale - 1) / scale > avail_h)) ++scale;
    }
    g->scale = scale;
    // Rounded up, so a partial block at the right or bottom edge still gets a pixel: 641 wide at
    // scale 2 gives 321.
    g->pic_w = (w + scale - 1) / scale;
    g->pic_h = (h + scale - 1) / scale;
}

void tenc_sixel_scale(const uint8_t *const *screen, int w, int h, const tenc_sixel_geometry &g, std::vector<uint8_t> *out)
{
    const int scale = g.scale, pic_w = g.pic_w, pic_h = g.pic_h;
    std::vector<uint8_t> &pic = *out;
    pic.assign((size_t)pic_w * (size_t)pic_h, 0);
    if (scale == 1) {
        // The rows of a screen lie one after another in memory.
        memcpy(pic.data(), screen[0], pic.size());
        return;
    }
    std::vector<uint32_t> counts((size_t)pic_w * 16);
    for (int py = 0; py < pic_h; ++py) {
        std::fill(counts.begin(), counts.end(), 0u);
        for (int y = py * scale; y < (py + 1) * scale && y < h; ++y) {
            const uint8_t *row = screen[y];
            for (int x = 0; x < w; ++x) ++counts[(size_t)(x / scale) * 16 + row[x]];
        }
        for (int px = 0; px < pic_w; ++px) pic[(size_t)py * pic_w + px] = tenc_most_frequent(&counts[(size_t)px * 16]);
    }
}

// A repeat costs at least three bytes ("!4~"), so runs of up to three are written out.
static void tenc_put_repeat(int count, char ch, std::string *out)
{
    if (count <= 0) return;
    if (count > 3) {
        char s[16];
        snprintf(s, sizeof s, "!%d", count);
        *out += s;
        *out += ch;
    } else {
        out->append((size_t)count, ch);
    }
}

void tenc_sixel(const uint8_t *pic, int pic_w, int y0, int y1, const uint8_t *before, const uint32_t *palette,
                std::string *out)
{
    char s[64];
    const int w = pic_w, h = y1 - y0;
    snprintf(s, sizeof s, "\x1bP0;1;0q\"1;1;%d;%d", w, h);
    *out += s;
    // The same test picks the colours to define, those in each band and the bits to set; the three
    // must agree, or a pixel could use an undefined colour.
    auto painted = [&](size_t at) { return !before || before[at] != pic[at]; };
    bool used[16] = {};
    for (int y = y0; y < y1; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t at = (size_t)y * pic_w + x;
            if (painted(at)) used[pic[at]] = true;
        }
    for (int c = 0; c < 16; ++c) {
        if (!used[c]) continue;
        const uint32_t rgb = palette[c];
        // Sixel colour parts run from 0 to 100, rounded to nearest: 170 becomes (17000 + 127) /
        // 255 = 67.
        snprintf(s, sizeof s, "#%d;2;%u;%u;%u", c, (unsigned)((rgb >> 16) * 100 + 127) / 255,
                 (unsigned)((rgb >> 8 & 255) * 100 + 127) / 255, (unsigned)((rgb & 255) * 100 + 127) / 255);
        *out += s;
    }
    std::vector<uint8_t> bits((size_t)w);
    for (int band = y0; band < y1; band += 6) {
        bool in_band[16] = {};
        for (int y = band; y < band + 6 && y < y1; ++y)
            for (int x = 0; x < w; ++x) {
                const size_t at = (size_t)y * pic_w + x;
                if (painted(at)) in_band[pic[at]] = true;
            }
        bool first = true;
        for (int c = 0; c < 16; ++c) {
            if (!in_band[c]) continue;
            for (int x = 0; x < w; ++x) {
                uint8_t b = 0;
                for (int d = 0; d < 6 && band + d < y1; ++d) {
                    const size_t at = (size_t)(band + d) * pic_w + x;
                    // The top row of the band is the lowest bit: rows 0 and 2 give 5, sent as
                    // character 63 + 5, 'D'.
                    if (pic[at] == c && painted(at)) b |= (uint8_t)(1 << d);
                }
                bits[(size_t)x] = b;
            }
            int end = w;
            while (end > 0 && bits[(size_t)end - 1] == 0) --end; // nothing to paint at the end
            // '$' returns to the left edge of the same band, so each further colour is laid over
            // the ones before it.
            if (!first) *out += '$';
            first = false;
            snprintf(s, sizeof s, "#%d", c);
            *out += s;
            for (int x = 0; x < end;) {
                int run = 1;
                while (x + run < end && bits[(size_t)(x + run)] == bits[(size_t)x]) ++run;
                tenc_put_repeat(run, (char)(63 + bits[(size_t)x]), out);
                x += run;
            }
        }
        // Sent even after a band with nothing to paint, so that later bands keep their height.
        if (band + 6 < y1) *out += '-';
    }
    *out += "\x1b\\";
}

void tenc_sixel_changes(const uint8_t *pic, const uint8_t *shown, const tenc_sixel_geometry &g,
                        const uint32_t *palette, std::string *out)
{
    const int pic_w = g.pic_w, pic_h = g.pic_h, cell_h = g.cell_h;
    const size_t size = (size_t)pic_w * (size_t)pic_h;
    if (!shown) {
        *out += "\x1b[H";
        tenc_sixel(pic, pic_w, 0, pic_h, nullptr, palette, out);
    } else if (cell_h <= 0) {
        // Without the cell size an image can only be placed at the top: the changes from there.
        if (memcmp(pic, shown, size) != 0) {
            *out += "\x1b[1;1H";
            tenc_sixel(pic, pic_w, 0, pic_h, shown, palette, out);
        }
    } else {
        // One image for each run of character rows in which something changed.
        const int rows = (pic_h + cell_h - 1) / cell_h;
        auto row_changed = [&](int row) {
            // The last character row may be cut short by the picture's end: with pic_h 200 and
            // cell_h 16, row 12 covers pixel rows 192 to 199.
            const size_t a = (size_t)row * cell_h * pic_w, b = std::min((size_t)(row + 1) * cell_h, (size_t)pic_h) * pic_w;
            return memcmp(&pic[a], &shown[a], b - a) != 0;
        };
        for (int row = 0; row < rows;) {
            if (!row_changed(row)) {
                ++row;
                continue;
            }
            int end = row + 1;
            while (end < rows && row_changed(end)) ++end;
            char s[24];
            snprintf(s, sizeof s, "\x1b[%d;1H", row + 1);
            *out += s;
            // If only rows 3 and 4 changed and cell_h is 16, one image of pixel rows 48 to 79 goes
            // to terminal row 4. This relies on the picture starting at the top of the terminal.
            tenc_sixel(pic, pic_w, row * cell_h, std::min(pic_h, end * cell_h), shown, palette, out);
            row = end;
        }
    }
}
