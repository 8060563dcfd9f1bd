// screen_test.cpp: the shared screen model on the headless backend, in process: pixels, bars,
// text, clipping at every edge, the state after initgraph, result codes and their texts, PNGs.
#include "gfx_internal.h"
#include "graphics.h"
#include "picture.h"
#include "png_read.h"
#include "run_process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The whole screen as a vector, to compare a picture with what was expected of it.
std::vector<uint8_t> screen_copy()
{
    // The vector is laid out row by row with pixel (x, y) at y * GFX_WIDTH + x, the same layout
    // that expected_text writes into, so the two can be compared with one ==. The size is the
    // fixed 640 x 480, not gfx_width and gfx_height.
    std::vector<uint8_t> v(GFX_WIDTH * GFX_HEIGHT);
    for (int y = 0; y < GFX_HEIGHT; ++y)
        for (int x = 0; x < GFX_WIDTH; ++x) v[(size_t)y * GFX_WIDTH + x] = (uint8_t)gfx_getpixel(x, y);
    return v;
}

// Scans the default-sized screen and adds one for each match. Tests pair this total with a few
// exact positions: the positions show the drawing landed where it should, the total shows that
// nothing was drawn elsewhere.
int count_pixels(int color)
{
    int n = 0;
    for (int y = 0; y < GFX_HEIGHT; ++y)
        for (int x = 0; x < GFX_WIDTH; ++x) n += gfx_getpixel(x, y) == color;
    return n;
}

// Backend, screen and drawing state are global to the process, so each test opens the headless
// backend afresh and hands it back closed, with "auto" selected, to whatever test runs next.
class Screen : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(gfx_use_backend("headless"), 0);
        // Driver 0 with mode 0 asks initgraph to detect the hardware. It writes its choice back
        // through both pointers, which is why they must be variables and are checked below.
        int driver = 0, mode = 0;
        initgraph(&driver, &mode, "");
        ASSERT_EQ(graphresult(), 0);
        EXPECT_EQ(driver, GFX_VGA);
        EXPECT_EQ(mode, GFX_VGAHI);
    }
    void TearDown() override
    {
        // Close first: while graphics are open gfx_set_screen_size answers EINVAL, so a test that
        // left them open would break the ScreenSize tests.
        closegraph();
        gfx_use_backend("auto");
    }
};

TEST_F(Screen, InitgraphResetsPixelsAndDrawingState)
{
    setcolor(4);
    setfillstyle(GFX_EMPTY_FILL, 2);
    // The empty fill paints colour 0 whatever fill colour was set, so the pixel put at (5, 5) next
    // is the one mark that a reopened screen could still show.
    bar(0, 0, 639, 479);
    putpixel(5, 5, 9);
    closegraph();
    int driver = 0, mode = 0;
    initgraph(&driver, &mode, "");
    ASSERT_EQ(graphresult(), 0);
    EXPECT_EQ(count_pixels(0), GFX_WIDTH * GFX_HEIGHT);
    // Both corners are inclusive: 10 to 19 is ten pixels each way, hence the 100 counted below.
    bar(10, 10, 19, 19); // solid fill in colour 15
    EXPECT_EQ(count_pixels(15), 100);
    EXPECT_EQ(gfx_getpixel(10, 10), 15);
    EXPECT_EQ(gfx_getpixel(19, 19), 15);
    outtextxy(100, 100, "I"); // drawing colour 15
    EXPECT_GT(count_pixels(15), 100);
    // Colours 15 and 0 together account for the whole screen, so neither the drawing colour 4 nor
    // the fill colour 2 set before closing has survived.
    EXPECT_EQ(count_pixels(15) + count_pixels(0), GFX_WIDTH * GFX_HEIGHT);
}

TEST_F(Screen, InitgraphWhileOpenResetsTheScreen)
{
    putpixel(1, 1, 3);
    int driver = 0, mode = 0;
    // There is no closegraph before this call, unlike in the test above: a second initgraph on an
    // open screen must succeed and clear it too.
    initgraph(&driver, &mode, "");
    EXPECT_EQ(graphresult(), 0);
    EXPECT_EQ(gfx_getpixel(1, 1), 0);
}

TEST_F(Screen, PutpixelSetsCornersAndDropsEverythingOffTheScreen)
{
    // Several of the points off the screen would hit a real pixel if only y * 640 + x were
    // checked: (640, 0) would become (0, 1), (-1, 1) would become (639, 0), and (-640, 1) would
    // become (0, 0).
    struct { int x, y; bool on; } cases[] = {
        {0, 0, true}, {639, 0, true}, {0, 479, true}, {639, 479, true}, {320, 240, true},
        {-1, 0, false}, {640, 0, false}, {0, -1, false}, {0, 480, false}, {640, 479, false},
        {-1, 1, false}, {INT_MIN, 0, false}, {INT_MAX, 0, false}, {0, INT_MAX, false},
        {0, INT_MIN, false}, {-640, 1, false}, {640 * 2, 0, false}, {32767, 32767, false},
        {-32768, -32768, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
        // Reopening clears the screen, so the count below belongs to this one point and not to
        // earlier cases.
        closegraph();
        int driver = 0, mode = 0;
        initgraph(&driver, &mode, "");
        putpixel(c.x, c.y, 9);
        EXPECT_EQ(count_pixels(9), c.on ? 1 : 0); // nothing wraps to another row or column
        if (c.on) {
            EXPECT_EQ(gfx_getpixel(c.x, c.y), 9);
        }
    }
}

TEST_F(Screen, ColoursKeepTheirLowFourBits)
{
    // The stored colour is given & 15 in two's complement: 17 gives 1, 256 gives 0, -1 gives 15
    // and -15 gives 1. The same rule is checked for putpixel, the fill colour and the drawing
    // colour.
    struct { int given, stored; } cases[] = {
        {0, 0}, {7, 7}, {15, 15}, {16, 0}, {17, 1}, {31, 15}, {255, 15}, {256, 0},
        {-1, 15}, {-16, 0}, {-15, 1}, {INT_MAX, 15}, {INT_MIN, 0}, {32767, 15}, {-32768, 0},
    };
    // Each case gets its own column in rows 0 and 1 and its own 8-pixel text cell from row 10
    // down, so the cases do not overdraw one another and the screen need not be cleared.
    int x = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.given);
        putpixel(x, 0, c.given);
        EXPECT_EQ(gfx_getpixel(x, 0), c.stored);
        setfillstyle(GFX_SOLID_FILL, c.given);
        bar(x, 1, x, 1);
        EXPECT_EQ(gfx_getpixel(x, 1), c.stored);
        setcolor(c.given);
        outtextxy(x * 8, 10, "|"); // the bar of '|' is in column 3
        EXPECT_EQ(gfx_getpixel(x * 8 + 3, 10), c.stored);
        ++x;
    }
}

TEST_F(Screen, GetpixelOffTheScreenIsMinusOne)
{
    // -1 cannot be confused with a colour, since stored colours run from 0 to 15. The last check
    // shows that the bottom-right corner still counts as on the screen.
    EXPECT_EQ(gfx_getpixel(-1, 0), -1);
    EXPECT_EQ(gfx_getpixel(640, 0), -1);
    EXPECT_EQ(gfx_getpixel(0, 480), -1);
    EXPECT_EQ(gfx_getpixel(0, -1), -1);
    EXPECT_EQ(gfx_getpixel(639, 479), 0);
}

TEST_F(Screen, BarFillsBothCornersAndClipsAtEveryEdge)
{
    struct { int l, t, r, b; int x0, y0, x1, y1; } cases[] = { // expected inclusive box, x0 < 0: none
        {10, 20, 12, 21, 10, 20, 12, 21},
        {5, 5, 5, 5, 5, 5, 5, 5},
        {160, 445, 500, 460, 160, 445, 500, 460},
        {-5, -7, 3, 2, 0, 0, 3, 2},
        {630, 470, 700, 900, 630, 470, 639, 479},
        {-100, 100, 10, 100, 0, 100, 10, 100},
        {600, -50, 639, -1, -1, 0, 0, 0},
        {640, 0, 700, 10, -1, 0, 0, 0},
        {0, 480, 10, 500, -1, 0, 0, 0},
        {12, 10, 10, 12, -1, 0, 0, 0},   // corners the wrong way round: empty
        {10, 12, 12, 10, -1, 0, 0, 0},
        {INT_MIN, INT_MIN, INT_MAX, INT_MAX, 0, 0, 639, 479},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.l << "," << c.t << "," << c.r << "," << c.b);
        closegraph();
        int driver = 0, mode = 0;
        initgraph(&driver, &mode, "");
        // The fill has to be set after initgraph, which resets it to solid in colour 15.
        setfillstyle(GFX_SOLID_FILL, 6);
        bar(c.l, c.t, c.r, c.b);
        // The box includes both ends, hence the + 1. For the bar (-5, -7, 3, 2) the clipped box is
        // 0..3 by 0..2, so 4 * 3 = 12 pixels are wanted.
        int want = c.x0 < 0 ? 0 : (c.x1 - c.x0 + 1) * (c.y1 - c.y0 + 1);
        EXPECT_EQ(count_pixels(6), want);
        if (c.x0 >= 0) {
            EXPECT_EQ(gfx_getpixel(c.x0, c.y0), 6);
            EXPECT_EQ(gfx_getpixel(c.x1, c.y1), 6);
        }
    }
}

TEST_F(Screen, FillPatterns)
{
    setfillstyle(GFX_SOLID_FILL, 12);
    bar(0, 0, 99, 99);
    setfillstyle(GFX_EMPTY_FILL, 12); // the background colour, not the fill colour
    bar(10, 10, 19, 19);
    EXPECT_EQ(gfx_getpixel(10, 10), 0);
    EXPECT_EQ(gfx_getpixel(19, 19), 0);
    EXPECT_EQ(gfx_getpixel(20, 20), 12);
    // The 100 x 100 bar takes 10000 pixels from the background and the 10 x 10 hole gives 100
    // back: 307200 - 10000 + 100 = 297300.
    EXPECT_EQ(count_pixels(0), GFX_WIDTH * GFX_HEIGHT - 100 * 100 + 100);
    for (int pattern = 2; pattern <= GFX_USER_FILL; ++pattern) { // hatches are drawn solid
        SCOPED_TRACE(pattern);
        // The pattern number doubles as the colour, so each pass paints the same 4 x 4 square in a
        // new colour and wipes out the one before.
        setfillstyle(pattern, pattern);
        EXPECT_EQ(graphresult(), 0);
        bar(200, 200, 203, 203);
        EXPECT_EQ(gfx_getpixel(200, 200), pattern);
        EXPECT_EQ(gfx_getpixel(203, 203), pattern);
        // Pattern 12 shares its colour with the large bar drawn at the start, which still shows
        // 10000 - 100 = 9900 pixels, so that pass expects 9916 and the others 16.
        EXPECT_EQ(count_pixels(pattern), 16 + (pattern == 12 ? 100 * 100 - 100 : 0));
    }
}

TEST_F(Screen, InvalidFillPatternIsRefusedAndKeepsTheFill)
{
    setfillstyle(GFX_SOLID_FILL, 5);
    for (int pattern : {-1, 13, 100, INT_MIN}) {
        SCOPED_TRACE(pattern);
        setfillstyle(pattern, 9);
        EXPECT_EQ(graphresult(), GFX_ERROR);
        // Reading the result clears it, so the second call must give 0.
        EXPECT_EQ(graphresult(), 0);
        // One pixel is enough to see the fill in use: colour 5 means that the refused call changed
        // neither the pattern nor the colour to 9.
        bar(0, 0, 0, 0);
        EXPECT_EQ(gfx_getpixel(0, 0), 5);
    }
}

// What outtextxy must produce: the glyph bits placed from (x, y), each bit one pixel, clipped.
std::vector<uint8_t> expected_text(std::vector<uint8_t> screen, int x, int y, const char *text, int color)
{
    // The cell position comes from i, which also counts characters without a glyph. Skipping one
    // therefore leaves its 8 columns untouched and the next character still lands in its own cell.
    for (int i = 0; text[i]; ++i) {
        unsigned char ch = (unsigned char)text[i];
        if (ch < 32 || ch > 126) continue;
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) {
                // The sum is made in long because the clipping cases start at the ends of int:
                // from INT_MAX - 8, column 1 of the second cell is already INT_MAX + 1. With a
                // long wider than int it stays a large number and is clipped instead of wrapping.
                long px = (long)x + 8L * i + c, py = (long)y + r;
                // Glyphs start at character 32, so 'A' (65) is entry 33. Bit 7 of a row byte is
                // the leftmost column: c = 0 shifts by 7, c = 7 by 0.
                if ((gfx_font[ch - 32][r] >> (7 - c) & 1) && px >= 0 && px < 640 && py >= 0 && py < 480)
                    screen[(size_t)py * 640 + (size_t)px] = (uint8_t)color;
            }
    }
    return screen;
}

TEST_F(Screen, TextDrawsOnlySetBitsInTheDrawingColour)
{
    setfillstyle(GFX_SOLID_FILL, 3);
    // A background other than 0 makes the test tell apart a clear glyph bit that is left alone and
    // one that is painted in colour 0.
    bar(0, 0, 639, 479);
    std::vector<uint8_t> before = screen_copy();
    setcolor(12);
    outtextxy(100, 50, "Ag");
    EXPECT_EQ(screen_copy(), expected_text(before, 100, 50, "Ag", 12));
    // The background shows through: the cell of 'A' keeps colour 3 where the glyph is clear.
    EXPECT_EQ(gfx_getpixel(100, 50), 3);
    EXPECT_EQ(gfx_getpixel(107, 57), 3);
}

TEST_F(Screen, TextPositionIsTheTopLeftOfTheFirstCell)
{
    setcolor(15);
    outtextxy(200, 100, "L"); // 'L': column 1 rows 0..6, row 6 columns 1..5
    for (int r = 0; r < 7; ++r) EXPECT_EQ(gfx_getpixel(201, 100 + r), 15) << r;
    for (int c = 1; c <= 5; ++c) EXPECT_EQ(gfx_getpixel(200 + c, 106), 15) << c;
    EXPECT_EQ(gfx_getpixel(200, 100), 0);
    EXPECT_EQ(gfx_getpixel(201, 107), 0);
    // The stem has 7 pixels and the foot 5, but they share the one at (201, 106), so the foot adds
    // 4 and an 'L' has 11.
    EXPECT_EQ(count_pixels(15), 7 + 4);
    outtextxy(200, 200, "LL"); // the second cell starts 8 pixels on
    EXPECT_EQ(gfx_getpixel(209, 200), 15);
    EXPECT_EQ(gfx_getpixel(209, 206), 15);
    EXPECT_EQ(count_pixels(15), 3 * 11);
}

TEST_F(Screen, TextIsClippedAtEveryEdge)
{
    // The starts are chosen around the 8-pixel cell. From -12 the first character is wholly off
    // and the second starts at -4, cut in half; from -40 five cells are lost and the sixth
    // character, the 'h' of "then", begins exactly at column 0.
    struct { int x, y; const char *text; } cases[] = {
        {-3, 10, "Hello"}, {-12, 10, "Hello"}, {636, 10, "Wide"}, {630, 10, "Wider text"},
        {10, -4, "Top"}, {10, -7, "Top"}, {10, 476, "Bottom gj"}, {-4, -4, "Corner"},
        {634, 475, "Corner"}, {-40, 30, "Off then on"}, {INT_MIN, 0, "far left"},
        {INT_MAX - 8, 0, "far right"}, {0, INT_MIN, "far up"}, {0, INT_MAX, "far down"},
        {640, 0, "just off"}, {0, 480, "just off"}, {-8, 0, "X"}, {0, -8, "X"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.text);
        closegraph();
        int driver = 0, mode = 0;
        initgraph(&driver, &mode, "");
        std::vector<uint8_t> before = screen_copy();
        setcolor(10);
        outtextxy(c.x, c.y, c.text);
        EXPECT_EQ(screen_copy(), expected_text(before, c.x, c.y, c.text, 10));
    }
}

TEST_F(Screen, TextWithoutGlyphsKeepsItsCells)
{
    setcolor(14);
    // The literal is split because a hex escape takes as many hex digits as follow: without the
    // breaks, 'A' and 'B' would be read as part of the escapes before them. The five characters
    // match " A B " cell for cell, each one without a glyph standing where a space is expected.
    outtextxy(0, 0, "\x01" "A\x7f" "B\xe9");
    EXPECT_EQ(screen_copy(), expected_text(std::vector<uint8_t>(640 * 480, 0), 0, 0, " A B ", 14));
    outtextxy(0, 20, "");
    // Null text, like empty text, must draw nothing, so the same picture is expected again below.
    outtextxy(0, 20, nullptr);
    EXPECT_EQ(screen_copy(), expected_text(std::vector<uint8_t>(640 * 480, 0), 0, 0, " A B ", 14));
}

TEST(Font, EveryPrintableCharacterHasItsOwnGlyph)
{
    std::set<std::vector<uint8_t>> seen;
    for (int ch = 32; ch <= 126; ++ch) {
        SCOPED_TRACE(ch);
        // A glyph is eight bytes, one per row from the top. Copying it into a vector lets the set
        // compare glyphs by content and not by address.
        std::vector<uint8_t> g(gfx_font[ch - 32], gfx_font[ch - 32] + 8);
        int bits = 0;
        for (uint8_t row : g) {
            bits += __builtin_popcount(row);
            EXPECT_EQ(row & 0x01, 0) << "column 7 stays clear so that characters never touch";
        }
        if (ch == ' ') EXPECT_EQ(bits, 0);
        else EXPECT_GT(bits, 0);
        // insert reports false in second when an equal glyph is already in the set.
        EXPECT_TRUE(seen.insert(g).second) << "two characters share a glyph";
    }
}

TEST(Palette, StandardSixteenColours)
{
    const uint32_t want[16] = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA,
                               0xAA5500, 0xAAAAAA, 0x555555, 0x5555FF, 0x55FF55, 0x55FFFF,
                               0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(gfx_palette_rgb(i), want[i]) << i;
        // Colour numbers wrap at 16 here as they do when drawing, so 16 to 31 must give the same
        // sixteen values again.
        EXPECT_EQ(gfx_palette_rgb(i + 16), want[i]) << i;
    }
}

TEST(Result, GraphresultGivesTheCodeOnceThenZero)
{
    // Mode 0 is refused when the driver is named as GFX_VGA, although the fixture opens with 0 and
    // 0: there driver 0 asks for detection and the mode is filled in.
    struct { int driver, mode, code; } cases[] = {
        {5, 0, GFX_NOT_DETECTED}, {-1, 0, GFX_NOT_DETECTED}, {GFX_VGA, 0, GFX_INVALID_MODE},
        {GFX_VGA, 1, GFX_INVALID_MODE}, {GFX_VGA, 3, GFX_INVALID_MODE},
    };
    gfx_use_backend("headless");
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.driver << "/" << c.mode);
        // initgraph writes through both pointers, so it gets copies. On failure the code arrives
        // twice: in driver, and once through graphresult.
        int driver = c.driver, mode = c.mode;
        initgraph(&driver, &mode, "");
        EXPECT_EQ(driver, c.code);
        EXPECT_EQ(graphresult(), c.code);
        EXPECT_EQ(graphresult(), 0);
        EXPECT_EQ(graphresult(), 0);
    }
    int driver = GFX_VGA, mode = GFX_VGAHI; // VGA / VGAHI asked for by name works too
    initgraph(&driver, &mode, "");
    EXPECT_EQ(graphresult(), 0);
    closegraph();
    gfx_use_backend("auto");
}

TEST(Result, ErrorTexts)
{
    // A code without a text of its own is shown as an unsigned 16-bit number: -1 becomes 65535,
    // -18 becomes 65518, and 70000 becomes 70000 - 65536 = 4464.
    struct { int code; const char *text; } cases[] = {
        {-2, "Graphics hardware not detected"},
        {-3, "Device driver file not found (sdl2-window)"},
        {-4, "Invalid device driver file (sdl2-window)"},
        {-5, "Not enough memory to load driver"},
        {-10, "Invalid graphics mode for selected driver"},
        {-12, "Graphics I/O error"},
        {-1, "Graphics error (65535)"},
        {-6, "Graphics error (65530)"},
        {-11, "Graphics error (65525)"},
        {-18, "Graphics error (65518)"},
        {1, "Graphics error (1)"},
        {32767, "Graphics error (32767)"},
        {-32768, "Graphics error (32768)"},
        {70000, "Graphics error (4464)"},
    };
    gfx_use_backend("auto");
    for (auto &c : cases) EXPECT_STREQ(grapherrormsg(c.code), c.text) << c.code;
    gfx_use_backend("headless"); // the driver named is the one chosen
    EXPECT_STREQ(grapherrormsg(-3), "Device driver file not found (headless)");
    EXPECT_STREQ(grapherrormsg(-4), "Invalid device driver file (headless)");
    gfx_use_backend("auto");
}

TEST(Result, BackendNames)
{
    EXPECT_EQ(gfx_use_backend("window"), 0);
    EXPECT_EQ(gfx_use_backend("headless"), 0);
    EXPECT_EQ(gfx_use_backend("terminal"), 0);
    EXPECT_EQ(gfx_use_backend("auto"), 0);
    EXPECT_EQ(gfx_use_backend("vga"), -1);
    EXPECT_EQ(gfx_use_backend(nullptr), -1);
}

TEST_F(Screen, PngDecodesToTheScreen)
{
    picture_draw();
    std::string dir = proc_temp_dir("gfx-png");
    std::string path = dir + "/screen.png";
    ASSERT_EQ(gfx_save_png(path.c_str()), 0);
    png_picture p = png_read_rgb(path);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 480);
    EXPECT_EQ(p.color_type, PNG_COLOR_TYPE_PALETTE);
    int wrong = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            wrong += p.rgb[(size_t)y * 640 + x] != gfx_palette_rgb(gfx_getpixel(x, y));
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(proc_list_dir(dir), std::vector<std::string>{"screen.png"}); // no temporary left
    // Written again over the same name: replaced whole.
    setfillstyle(GFX_SOLID_FILL, 4);
    // Colour 4 is 0xAA0000 in the palette. Its presence in the first and last pixels shows that
    // the new picture took the place of the old one from end to end.
    bar(0, 0, 639, 479);
    ASSERT_EQ(gfx_save_png(path.c_str()), 0);
    p = png_read_rgb(path);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.rgb[0], 0xAA0000u);
    EXPECT_EQ(p.rgb[640 * 480 - 1], 0xAA0000u);
    proc_remove_tree(dir);
}

TEST_F(Screen, PngWriteFailuresGiveErrnoAndLeaveNothing)
{
    std::string dir = proc_temp_dir("gfx-png-fail");
    proc_write_file(dir + "/plain", "x");
    // The result is an errno value, not -1: a parent folder that does not exist gives ENOENT, and
    // a plain file used as a folder gives ENOTDIR.
    EXPECT_EQ(gfx_save_png((dir + "/missing/screen.png").c_str()), ENOENT);
    EXPECT_EQ(gfx_save_png((dir + "/plain/screen.png").c_str()), ENOTDIR);
    EXPECT_EQ(gfx_save_png(""), ENOENT);
    mkdir((dir + "/taken.png").c_str(), 0777); // the final name is a folder: rename fails
    EXPECT_NE(gfx_save_png((dir + "/taken.png").c_str()), 0);
    // What remains is exactly what the test itself put there, so no failed save left a partial or
    // temporary file in the folder.
    EXPECT_EQ(proc_list_dir(dir), (std::vector<std::string>{"plain", "taken.png"}));
    proc_remove_tree(dir);
}

TEST(SnapshotFolder, IsMadeWithItsParents)
{
    std::string dir = proc_temp_dir("gfx-snap");
    std::string deep = dir + "/a/b/c/";
    EXPECT_EQ(gfx_set_snapshots(deep.c_str()), 0);
    EXPECT_TRUE(proc_list_dir(dir + "/a/b/c").empty()); // made, and the write probe removed again
    EXPECT_EQ(gfx_set_snapshots(deep.c_str()), 0); // an existing folder is fine
    proc_write_file(dir + "/plain", "x");
    // A plain file is refused both as the folder itself and as a parent of it.
    EXPECT_EQ(gfx_set_snapshots((dir + "/plain").c_str()), ENOTDIR);
    EXPECT_EQ(gfx_set_snapshots((dir + "/plain/sub").c_str()), ENOTDIR);
    EXPECT_EQ(gfx_set_snapshots(""), 0);
    EXPECT_EQ(gfx_set_snapshots(nullptr), 0);
    proc_remove_tree(dir);
}

// ---- the screen's size ----

struct size_case {
    int width, height;
    int result;   // of gfx_set_screen_size
};

// Each limit is met exactly and then missed by one: widths run from 640 to 8192 and heights from
// 480 to 8192, both ends included, and one bad side is enough for EINVAL.
const size_case size_cases[] = {
    {640, 480, 0},        {8192, 8192, 0},      {1024, 1024, 0},   {640, 8192, 0},    {8192, 480, 0},
    {639, 480, EINVAL},   {640, 479, EINVAL},   {8193, 480, EINVAL}, {640, 8193, EINVAL},
    {0, 0, EINVAL},       {-640, 480, EINVAL},  {INT_MAX, INT_MAX, EINVAL},
};

TEST(ScreenSize, FromTheSmallestToTheLargestAndNothingElse)
{
    // This relies on the tests that change the size putting the default back before they end.
    EXPECT_EQ(gfx_width, GFX_WIDTH);
    EXPECT_EQ(gfx_height, GFX_HEIGHT);
    for (const size_case &c : size_cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Starting each case from 1000 x 700, a size not in the table, makes a refused size easy
        // to tell from an accepted one.
        ASSERT_EQ(gfx_set_screen_size(1000, 700), 0);
        EXPECT_EQ(gfx_set_screen_size(c.width, c.height), c.result);
        // A refused size leaves the one before.
        EXPECT_EQ(gfx_width, c.result ? 1000 : c.width);
        EXPECT_EQ(gfx_height, c.result ? 700 : c.height);
        // Every row of the screen is there and can be written.
        gfx_screen[gfx_height - 1][gfx_width - 1] = 9;
        EXPECT_EQ(gfx_getpixel(gfx_width - 1, gfx_height - 1), 9);
    }
    // The Screen tests count and compare over 640 x 480, so the default must be restored here.
    ASSERT_EQ(gfx_set_screen_size(GFX_WIDTH, GFX_HEIGHT), 0);
}

TEST(ScreenSize, IsRefusedWhileGraphicsAreOpen)
{
    ASSERT_EQ(gfx_use_backend("headless"), 0);
    int driver = 0, mode = 0;
    initgraph(&driver, &mode, "");
    ASSERT_EQ(graphresult(), 0);
    // 1024 x 768 is within the limits, so the refusal can come only from graphics being open.
    EXPECT_EQ(gfx_set_screen_size(1024, 768), EINVAL);
    EXPECT_EQ(gfx_width, 640);
    EXPECT_EQ(gfx_height, 480);
    closegraph();
    gfx_use_backend("auto");
}

// Drawing, clipping, getpixel, initgraph's clearing and the PNG all follow a larger screen.
TEST(ScreenSize, DrawingAndThePngFollowTheChosenSize)
{
    const int w = 1000, h = 700;
    // The size has to be chosen before initgraph, because it cannot be changed while graphics are
    // open.
    ASSERT_EQ(gfx_set_screen_size(w, h), 0);
    ASSERT_EQ(gfx_use_backend("headless"), 0);
    int driver = 0, mode = 0;
    initgraph(&driver, &mode, "");
    ASSERT_EQ(graphresult(), 0);
    // Pixels past 640 x 480 are on the screen; past its own edges they are dropped.
    putpixel(w - 1, h - 1, 5);
    putpixel(w, 10, 6);
    putpixel(10, h, 6);
    EXPECT_EQ(gfx_getpixel(w - 1, h - 1), 5);
    EXPECT_EQ(gfx_getpixel(w, 10), -1);
    EXPECT_EQ(gfx_getpixel(10, h), -1);
    // 0 and not -1: this point lies past 640 x 480 but belongs to the larger screen.
    EXPECT_EQ(gfx_getpixel(700, 500), 0);
    setfillstyle(GFX_SOLID_FILL, 3);
    bar(w - 10, h - 20, w + 50, h + 50);   // clipped at the right and bottom edges
    setcolor(14);
    outtextxy(w - 4, 600, "AB");           // half of the A, no B
    int bar_pixels = 0, text_pixels = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            bar_pixels += gfx_getpixel(x, y) == 3;
            text_pixels += gfx_getpixel(x, y) == 14;
        }
    EXPECT_EQ(bar_pixels, 10 * 20);
    EXPECT_GT(text_pixels, 0);
    // Finds the leftmost text pixel in the eight text rows. The A starts at 996 and has four
    // columns on the screen, while the B would start at 1004. Text that wrapped round to the left
    // side would pull this minimum far below w - 4.
    int text_left = w;
    for (int y = 600; y < 608; ++y)
        for (int x = 0; x < w; ++x)
            if (gfx_getpixel(x, y) == 14) text_left = std::min(text_left, x);
    EXPECT_GE(text_left, w - 4);

    // Drawn after the counts above, since its marks would cover the bar in the corner and add
    // pixels in other colours.
    picture_edges();
    std::string dir = proc_temp_dir("gfx-size-png");
    std::string path = dir + "/screen.png";
    ASSERT_EQ(gfx_save_png(path.c_str()), 0);
    png_picture p = png_read_rgb(path);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.width, w);
    EXPECT_EQ(p.height, h);
    int wrong = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) wrong += p.rgb[(size_t)y * w + x] != gfx_palette_rgb(gfx_getpixel(x, y));
    EXPECT_EQ(wrong, 0);
    // The edge dots do not reach this pixel: they step by 5 down the right side and by 7 along the
    // bottom, and neither 699 nor 999 is a multiple. The corner bar in colour 12 is therefore
    // still on top.
    EXPECT_EQ(p.rgb[(size_t)(h - 1) * w + (w - 1)], gfx_palette_rgb(12));   // the corner mark
    proc_remove_tree(dir);

    // initgraph clears the whole larger screen.
    closegraph();
    initgraph(&driver, &mode, "");
    ASSERT_EQ(graphresult(), 0);
    int set = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) set += gfx_getpixel(x, y) != 0;
    EXPECT_EQ(set, 0);
    closegraph();
    gfx_use_backend("auto");
    // Must come after closegraph, or the size would be refused and stay at 1000 x 700 for later
    // tests.
    ASSERT_EQ(gfx_set_screen_size(GFX_WIDTH, GFX_HEIGHT), 0);
}

} // namespace
