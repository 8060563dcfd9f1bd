// terminal_encode_test.cpp: the terminal backend's encoders on small screens, byte for byte: the
// half-block picture's size and shrinking, its cells as SGR colours and U+2580, and sixel images
// (colour registers, bands of six rows, runs, transparent unchanged pixels, changed rows only).
// Screens are written as rows of hexadecimal palette indices.
#include "terminal_encode.h"

#include "gfx_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A screen of rows of hexadecimal digits, as the encoders take it (rows one after another).
struct te_screen {
    int w = 0, h = 0;
    std::vector<uint8_t> pixels;
    std::vector<const uint8_t *> rows;
};

te_screen te_make(const std::vector<std::string> &text)
{
    te_screen s;
    s.h = (int)text.size();
    s.w = s.h ? (int)text[0].size() : 0;
    for (const std::string &row : text) {
        EXPECT_EQ((int)row.size(), s.w);
        for (char c : row) s.pixels.push_back((uint8_t)std::stoi(std::string(1, c), nullptr, 16));
    }
    for (int y = 0; y < s.h; ++y) s.rows.push_back(s.pixels.data() + (size_t)y * s.w);
    return s;
}

const char *const BLOCK = "\xe2\x96\x80";

// ---- half blocks

struct te_half_case {
    const char *name;
    std::vector<std::string> screen;
    int term_cols, term_rows;
    bool truecolor;
    int want_cols, want_halves;
    std::string want;   // the whole picture's bytes
};

const te_half_case te_half_cases[] = {
    // One row of cells: blue over green, red over light grey (ANSI 4/2 and 1/7).
    {"two_cells", {"14", "27"}, 80, 24, false, 2, 2,
     std::string("\x1b[H\x1b[34m\x1b[42m") + BLOCK + "\x1b[31m\x1b[47m" + BLOCK + "\x1b[0m"},
    // A colour that stays is not sent again.
    {"same_colours", {"11", "22"}, 80, 24, false, 2, 2,
     std::string("\x1b[H\x1b[34m\x1b[42m") + BLOCK + BLOCK + "\x1b[0m"},
    // Bright colours: light blue (ANSI 12) over light red (ANSI 9); yellow (ANSI 11) over white.
    {"bright", {"9E", "CF"}, 80, 24, false, 2, 2,
     std::string("\x1b[H\x1b[94m\x1b[101m") + BLOCK + "\x1b[93m\x1b[107m" + BLOCK + "\x1b[0m"},
    // A row pair: the second character row is placed with CSI 2;1 H.
    {"row_pair", {"3", "5", "A", "0"}, 80, 24, false, 1, 4,
     std::string("\x1b[H\x1b[36m\x1b[45m") + BLOCK + "\x1b[2;1H\x1b[92m\x1b[40m" + BLOCK + "\x1b[0m"},
    // An odd height: three pixel rows give two half rows, y in [0, 1) and [1, 3); the tie of 4
    // and 5 goes to the lower index.
    {"odd_height", {"11", "24", "25"}, 80, 24, false, 2, 2,
     std::string("\x1b[H\x1b[34m\x1b[42m") + BLOCK + "\x1b[41m" + BLOCK + "\x1b[0m"},
    // Shrunk to fit 2 x 1 characters: each cell takes the most frequent index of its 2 x 2
    // pixels, ties going to the lowest (1 of 1 1 1 3; 2 of 2 3 3 2; 5 of 5 5 5 0; 0 of 0 6 8 9).
    {"shrunk", {"1123", "1332", "5506", "5089"}, 2, 1, false, 2, 2,
     std::string("\x1b[H\x1b[34m\x1b[45m") + BLOCK + "\x1b[32m\x1b[40m" + BLOCK + "\x1b[0m"},
    // 24-bit colours: brown (AA5500) over light cyan (55FFFF).
    {"truecolor", {"6", "B"}, 80, 24, true, 1, 2,
     std::string("\x1b[H\x1b[38;2;170;85;0m\x1b[48;2;85;255;255m") + BLOCK + "\x1b[0m"},
};

TEST(TerminalEncodeHalfBlocks, WholePictureBytes)
{
    for (const te_half_case &c : te_half_cases) {
        SCOPED_TRACE(c.name);
        te_screen s = te_make(c.screen);
        int cols = 0, halves = 0;
        tenc_half_size(s.w, s.h, c.term_cols, c.term_rows, &cols, &halves);
        EXPECT_EQ(cols, c.want_cols);
        EXPECT_EQ(halves, c.want_halves);
        std::vector<uint8_t> shrunk;
        tenc_shrink(s.rows.data(), s.w, s.h, cols, halves, &shrunk);
        std::vector<tenc_cell> cells;
        tenc_cells_of(shrunk.data(), cols, halves, &cells);
        ASSERT_EQ(cells.size(), (size_t)cols * (size_t)(halves / 2));
        std::string out = "before";
        tenc_cells(cells.data(), nullptr, cols, halves / 2, gfx_palette, c.truecolor, &out);
        EXPECT_EQ(out, "before" + c.want); // appended, nothing before it touched
    }
}

TEST(TerminalEncodeHalfBlocks, SizeKeepsTheShapeAndAnEvenHalfRowCount)
{
    struct {
        int w, h, term_cols, term_rows, cols, halves;
    } cases[] = {
        {640, 480, 80, 24, 64, 48},   // the height limits: 48 half rows, 640 * 48 / 480 columns
        {640, 480, 200, 100, 200, 150}, // the width limits: 480 * 200 / 640 half rows
        {640, 481, 200, 100, 200, 150}, // 481 * 200 / 640 = 150
        {640, 482, 200, 100, 200, 150}, // 150.6: whole-number division
        {640, 485, 200, 100, 200, 150}, // 151.5, made even
        {3, 3, 80, 24, 3, 2},         // never larger than the screen, the halves made even
        {8192, 480, 1, 1, 1, 2},      // at least one cell
    };
    for (const auto &c : cases) {
        int cols = 0, halves = 0;
        tenc_half_size(c.w, c.h, c.term_cols, c.term_rows, &cols, &halves);
        EXPECT_EQ(cols, c.cols) << c.w << "x" << c.h << " on " << c.term_cols << "x" << c.term_rows;
        EXPECT_EQ(halves, c.halves) << c.w << "x" << c.h << " on " << c.term_cols << "x" << c.term_rows;
    }
}

// Against what the terminal shows, only the cells that differ are sent, each placed.
TEST(TerminalEncodeHalfBlocks, ChangedCellsOnly)
{
    const std::vector<tenc_cell> shown = {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}};
    std::vector<tenc_cell> want = shown;
    std::string out;
    tenc_cells(want.data(), shown.data(), 3, 2, gfx_palette, false, &out);
    EXPECT_EQ(out, ""); // nothing changed: nothing at all, not even the colour reset

    want[5] = {0, 4, 2};   // row 2, column 3
    want[1] = {'A', 15, 0}; // a text character at row 1, column 2
    out.clear();
    tenc_cells(want.data(), shown.data(), 3, 2, gfx_palette, false, &out);
    EXPECT_EQ(out, std::string("\x1b[1;2H\x1b[97m\x1b[40mA\x1b[2;3H\x1b[31m\x1b[42m") + BLOCK + "\x1b[0m");

    // Two changed neighbours: the second follows the first without a move.
    want = shown;
    want[3] = {0, 2, 1};
    want[4] = {0, 2, 1};
    out.clear();
    tenc_cells(want.data(), shown.data(), 3, 2, gfx_palette, false, &out);
    EXPECT_EQ(out, std::string("\x1b[2;1H\x1b[32m\x1b[44m") + BLOCK + BLOCK + "\x1b[0m");
}

// ---- sixel

// The start of an image of w x h pixels.
std::string te_dcs(int w, int h)
{
    return "\x1bP0;1;0q\"1;1;" + std::to_string(w) + ";" + std::to_string(h);
}
const std::string ST = "\x1b\\";

struct te_sixel_case {
    const char *name;
    std::vector<std::string> pic;
    std::string want;   // the image of every row, without CSI H
};

// Colour registers in percent, rounded: AA is 67, 55 is 33, FF is 100. A sixel character is 63
// plus the bits of its six rows, the top one the lowest bit.
const te_sixel_case te_sixel_cases[] = {
    {"one_colour", {"F"}, te_dcs(1, 1) + "#15;2;100;100;100#15@" + ST},
    // Several colours: each colour's pass over the band, the passes joined by $.
    {"several_colours", {"14", "41"}, te_dcs(2, 2) + "#1;2;0;0;67#4;2;67;0;0#1@A$#4A@" + ST},
    // A run of more than three equal characters is !count; three or fewer are written out.
    {"run", {"22222"}, te_dcs(5, 1) + "#2;2;0;67;0#2!5@" + ST},
    {"short_run", {"222"}, te_dcs(3, 1) + "#2;2;0;67;0#2@@@" + ST},
    // A colour's pass ends at its last painted column.
    {"trailing_nothing", {"0022"}, te_dcs(4, 1) + "#0;2;0;0;0#2;2;0;67;0#0@@$#2??@@" + ST},
    // Seven rows: a full band of six (all bits, ~), a band boundary (-), a band of one row.
    {"band_boundary", {"7", "7", "7", "7", "7", "7", "7"}, te_dcs(1, 7) + "#7;2;67;67;67#7~-#7@" + ST},
    // A colour only in the second band is in the registers, and only in that band's passes.
    {"colour_in_second_band", {"8", "8", "8", "8", "8", "8", "D"},
     te_dcs(1, 7) + "#8;2;33;33;33#13;2;100;33;100#8~-#13@" + ST},
};

TEST(TerminalEncodeSixel, WholePictureBytes)
{
    for (const te_sixel_case &c : te_sixel_cases) {
        SCOPED_TRACE(c.name);
        te_screen s = te_make(c.pic);
        const tenc_sixel_geometry g = {1, s.w, s.h, 0};
        std::string out = "before";
        tenc_sixel_changes(s.pixels.data(), nullptr, g, gfx_palette, &out);
        EXPECT_EQ(out, "before\x1b[H" + c.want);
    }
}

// Against what the terminal shows: unchanged pixels are transparent; without the cell size one
// image from the top, with it one image at each run of changed character rows.
TEST(TerminalEncodeSixel, ChangedPixelsOnly)
{
    te_screen pic = te_make({"111"}), shown = te_make({"101"});
    std::string out;
    tenc_sixel_changes(pic.pixels.data(), shown.pixels.data(), {1, 3, 1, 0}, gfx_palette, &out);
    EXPECT_EQ(out, "\x1b[1;1H" + te_dcs(3, 1) + "#1;2;0;0;67#1?@" + ST);

    out.clear();
    tenc_sixel_changes(pic.pixels.data(), pic.pixels.data(), {1, 3, 1, 0}, gfx_palette, &out);
    EXPECT_EQ(out, "");

    // Character rows of two pixel rows: rows 0 and 2 of 3 changed, apart: two images.
    te_screen tall = te_make({"0", "0", "0", "0", "0", "0"}), now = te_make({"0", "4", "0", "0", "2", "2"});
    out.clear();
    tenc_sixel_changes(now.pixels.data(), tall.pixels.data(), {1, 1, 6, 2}, gfx_palette, &out);
    EXPECT_EQ(out, "\x1b[1;1H" + te_dcs(1, 2) + "#4;2;67;0;0#4A" + ST + "\x1b[3;1H" + te_dcs(1, 2) + "#2;2;0;67;0#2B" + ST);

    // Rows 1 and 2 changed, together: one image of both; a last row shorter than a cell.
    te_screen odd = te_make({"0", "0", "0", "0", "0"}), odd_now = te_make({"0", "0", "0", "9", "9"});
    out.clear();
    tenc_sixel_changes(odd_now.pixels.data(), odd.pixels.data(), {1, 1, 5, 2}, gfx_palette, &out);
    EXPECT_EQ(out, "\x1b[2;1H" + te_dcs(1, 3) + "#9;2;33;33;100#9E" + ST);
}

TEST(TerminalEncodeSixel, ScaleFitsThePixelsLessOneRow)
{
    struct {
        int w, h, xpixel, ypixel, rows;
        tenc_sixel_geometry want;
    } cases[] = {
        {640, 480, 0, 0, 24, {1, 640, 480, 0}},        // pixel size unknown: as it is
        {640, 480, 1280, 500, 25, {1, 640, 480, 20}},  // fits in 480 = 500 - 20
        {640, 480, 1280, 498, 25, {2, 320, 240, 19}},  // 480 does not fit 498 - 19 = 479: halved
        {641, 480, 640, 1000, 50, {2, 321, 240, 20}},  // one column too wide: halved, rounded up
        {640, 480, 213, 2000, 10, {4, 160, 120, 200}}, // 640 / 3 = 213.3 does not fit 213
    };
    for (const auto &c : cases) {
        tenc_sixel_geometry g = {};
        tenc_sixel_size(c.w, c.h, c.xpixel, c.ypixel, c.rows, &g);
        EXPECT_EQ(g.scale, c.want.scale) << c.w << "x" << c.h << " in " << c.xpixel << "x" << c.ypixel;
        EXPECT_EQ(g.pic_w, c.want.pic_w) << c.w << "x" << c.h << " in " << c.xpixel << "x" << c.ypixel;
        EXPECT_EQ(g.pic_h, c.want.pic_h) << c.w << "x" << c.h << " in " << c.xpixel << "x" << c.ypixel;
        EXPECT_EQ(g.cell_h, c.want.cell_h) << c.w << "x" << c.h << " in " << c.xpixel << "x" << c.ypixel;
    }
}

// Scaled by k: each pixel the most frequent index of its k x k block, ties to the lowest; the
// blocks at the right and bottom edges are cut short.
TEST(TerminalEncodeSixel, ScaledPixelsAreTheMostFrequent)
{
    te_screen s = te_make({"11235", "21355", "33066", "44077", "CCDD8"});
    std::vector<uint8_t> pic;
    tenc_sixel_scale(s.rows.data(), s.w, s.h, {2, 3, 3, 0}, &pic);
    EXPECT_EQ(pic, (std::vector<uint8_t>{1, 3, 5, 3, 0, 6, 12, 13, 8}));

    tenc_sixel_scale(s.rows.data(), s.w, s.h, {1, 5, 5, 0}, &pic);
    EXPECT_EQ(pic, s.pixels);
}

} // namespace
