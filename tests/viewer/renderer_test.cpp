// renderer_test.cpp: VerGrilla's screen against a per-pixel reference (every cell's block drawn
// with putpixel in the colour clr_match gives), for block sides 1..16 with and without the grid
// gap, lattices that fit and lattices clipped at the right and bottom edges, on the usual screen
// and a larger one. The screen starts from a pattern, so that pixels the renderer must leave alone
// (the gap, the edges, past the lattice) are checked too.
#include "colour_table.h"
#include "graphics.h"
#include "grilla.h"
#include "renderer.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct render_case {
    int side;            // -e
    int gap;             // -v: 0 or 1
    bool clipped;        // the lattice reaches past both edges
    int width, height;   // the screen
};

std::string render_case_name(const testing::TestParamInfo<render_case> &info)
{
    const render_case &c = info.param;
    return "e" + (c.side < 0 ? "minus" + std::to_string(-c.side) : std::to_string(c.side)) + (c.gap ? "_gap" : "") + (c.clipped ? "_clipped" : "_fits") + "_" +
           std::to_string(c.width) + "x" + std::to_string(c.height);
}

std::vector<render_case> render_cases()
{
    std::vector<render_case> cases;
    for (int side : {-2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})
        for (int gap : {0, 1})
            for (bool clipped : {false, true})
                for (int screen : {0, 1})
                    cases.push_back({side, gap, clipped, screen ? 1030 : GFX_WIDTH, screen ? 777 : GFX_HEIGHT});
    return cases;
}

// The plain drawing: each cell's block pixel by pixel, in the colour of the plain rule.
void reference_draw(const matrix *m)
{
    const int e = ESCALA, p = ESCALA + VERGRILLA;
    for (int i = 1; i <= LIMX; ++i)
        for (int j = 1; j <= LIMY; ++j) {
            const int c = clr_match(mtx_get(m, (uint16_t)i, (uint16_t)j));
            for (int r = 0; r < e; ++r)
                for (int s = 0; s < e; ++s) putpixel(j * p + s, i * p + r, c);
        }
}

void fill_pattern(uint32_t seed)
{
    std::mt19937 rng(seed);
    for (int y = 0; y < gfx_height; ++y)
        for (int x = 0; x < gfx_width; ++x) gfx_screen[y][x] = (uint8_t)(rng() % 16);
}

// The screen, its size, the settings and the colour table as every test finds them.
void restore_defaults()
{
    closegraph();
    gfx_set_screen_size(GFX_WIDTH, GFX_HEIGHT);
    LIMX = 100, LIMY = 100, ESCALA = 1, VERGRILLA = 0;
    clr_reset();
}

class RendererScreen : public testing::TestWithParam<render_case> {
protected:
    void TearDown() override { restore_defaults(); }
};

// The case's screen opened, the colour table's entries 0..3 set (one of colour 16 and one of -1,
// which the screen keeps as 0 and 15), and the lattice's shape: it fits (the last block ends
// inside the screen), or, clipped, reaches a few cells past both edges.
void open_case(const render_case &c, int *rows, int *cols)
{
    ASSERT_EQ(gfx_set_screen_size(c.width, c.height), 0);
    gfx_use_backend("headless");
    int driver = 0, mode = 0;
    initgraph(&driver, &mode, "");
    ASSERT_EQ(graphresult(), GFX_OK);
    clr_reset();
    COLORES[0] = colorcell{0.0f, 1.0f, 3, 1};
    COLORES[1] = colorcell{1.0f, 2.0f, 1, 14};
    COLORES[2] = colorcell{2.0f, 3.0f, 2, 16};
    COLORES[3] = colorcell{3.0f, 4.0f, 4, -1};
    const int p = c.side + c.gap, e = c.side;
    *rows = 7, *cols = 9;
    if (p >= 1) {
        *rows = (c.height - e) / p - 1;
        *cols = (c.width - e) / p - 1;
        if (c.clipped) *rows += 3 + 40 / p, *cols += 5 + 40 / p;
    }
    *rows = std::min(*rows, 1200), *cols = std::min(*cols, 1200);
    LIMX = (int16_t)*rows, LIMY = (int16_t)*cols, ESCALA = (int16_t)c.side, VERGRILLA = (int16_t)c.gap;
}

// Pixels of the screen that differ from `drawn`, none expected; and, when cells have a side, the
// screen filled with the pattern again differs from it (the case means something).
void expect_drawn_is_reference(const std::vector<uint8_t> &drawn, int side, int pattern)
{
    long differ = 0, first = -1;
    for (size_t k = 0; k < drawn.size(); ++k)
        if (drawn[k] != gfx_screen[0][k]) {
            if (first < 0) first = (long)k;
            ++differ;
        }
    EXPECT_EQ(differ, 0) << "first at x=" << first % gfx_width << " y=" << first / gfx_width;
    if (side >= 1) {
        fill_pattern(pattern);
        EXPECT_NE(memcmp(drawn.data(), gfx_screen[0], drawn.size()), 0);
    }
}

// The frame drawn by `draw`, with the processor's widest loops and with the plain ones, each
// against the reference drawing of m, on the same pattern.
template <class Draw> void expect_both_ways_are_reference(Draw draw, const matrix *m, int side, int pattern)
{
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain loops" : "the processor's widest");
        vg_set_plain(plain);
        fill_pattern(pattern);
        draw();
        std::vector<uint8_t> drawn(gfx_screen[0], gfx_screen[0] + (size_t)gfx_width * gfx_height);
        fill_pattern(pattern);
        reference_draw(m);
        expect_drawn_is_reference(drawn, side, pattern);
    }
    vg_set_plain(false);
}

TEST_P(RendererScreen, SameAsPixelByPixel)
{
    const render_case &c = GetParam();
    int rows, cols;
    open_case(c, &rows, &cols);
    if (HasFatalFailure()) return;
    // Reals and whole numbers, so that both the scan and the lookup colour the cells.
    COLORES[5] = colorcell{0.25f, 0.5f, 1, 9};
    matrix *m = mtx_new((uint16_t)rows, (uint16_t)cols);
    std::mt19937 rng(99);
    for (int i = 1; i <= rows; ++i)
        for (int j = 1; j <= cols; ++j) {
            const float v = rng() % 2 ? (float)(rng() % 6) - 1.0f : std::uniform_real_distribution<float>(-0.5f, 4.5f)(rng);
            mtx_set(m, (uint16_t)i, (uint16_t)j, v);
        }

    expect_both_ways_are_reference([m] { VerGrilla(m); }, m, c.side, 5);
    mtx_drop(m);
}

// The same frames as bytes (vg_draw_cells): whole numbers of 0..255, mostly below 16 (looked up
// 16 at a time) and some above, in rows with bytes past their end that must not be drawn.
TEST_P(RendererScreen, CellsSameAsPixelByPixel)
{
    const render_case &c = GetParam();
    int rows, cols;
    open_case(c, &rows, &cols);
    if (HasFatalFailure()) return;
    COLORES[4] = colorcell{9.0f, 200.0f, 1, 6};
    const size_t stride = (size_t)cols + 5;
    std::vector<uint8_t> bytes((size_t)rows * stride, 7);   // past each row: a number drawn in its colour
    matrix *m = mtx_new((uint16_t)rows, (uint16_t)cols);
    std::mt19937 rng(31);
    for (int i = 1; i <= rows; ++i)
        for (int j = 1; j <= cols; ++j) {
            const uint8_t v = (uint8_t)(rng() % 8 ? rng() % 16 : rng() % 256);
            bytes[(size_t)(i - 1) * stride + (size_t)(j - 1)] = v;
            mtx_set(m, (uint16_t)i, (uint16_t)j, (float)v);
        }
    const vg_cells cells = {(uint16_t)rows, (uint16_t)cols, stride, bytes.data()};

    expect_both_ways_are_reference([&cells] { vg_draw_cells(&cells); }, m, c.side, 6);
    mtx_drop(m);
}

INSTANTIATE_TEST_SUITE_P(Cases, RendererScreen, testing::ValuesIn(render_cases()), render_case_name);

// Blocks side by side of up to 16 pixels, where the renderer stores 8 bytes at a time, or the first
// pixel row of 16 blocks at once: lattices of 1 to 4 columns, whose last block is followed by
// pixels it must leave alone, and lattices cut by the screen's right edge at every pixel of their
// last block (screens 640 to 655 wide).
class RendererNarrow : public testing::Test {
protected:
    void TearDown() override { restore_defaults(); }
};

TEST_F(RendererNarrow, BlocksOfUpTo16PixelsEndWhereTheirLastBlockEnds)
{
    struct shape {
        int side, columns, width;
    };
    std::vector<shape> shapes;
    for (int side = 2; side <= 16; ++side) {
        for (int columns = 1; columns <= 4; ++columns) shapes.push_back({side, columns, GFX_WIDTH});
        for (int width = GFX_WIDTH; width < GFX_WIDTH + side; ++width) shapes.push_back({side, width / side + 1, width});
    }
    clr_reset();
    COLORES[0] = colorcell{0.0f, 1.0f, 3, 1};
    COLORES[1] = colorcell{1.0f, 2.0f, 1, 14};
    COLORES[2] = colorcell{2.0f, 3.0f, 2, 10};
    for (const shape &c : shapes) {
        SCOPED_TRACE("side " + std::to_string(c.side) + ", " + std::to_string(c.columns) + " columns, screen " +
                     std::to_string(c.width) + " wide");
        ASSERT_EQ(gfx_set_screen_size(c.width, GFX_HEIGHT), 0);
        gfx_use_backend("headless");
        int driver = 0, mode = 0;
        initgraph(&driver, &mode, "");
        ASSERT_EQ(graphresult(), GFX_OK);
        LIMX = 3, LIMY = (int16_t)c.columns, ESCALA = (int16_t)c.side, VERGRILLA = 0;
        matrix *m = mtx_new(3, (uint16_t)c.columns);
        std::mt19937 rng((uint32_t)(c.side * 1000 + c.columns * 10 + c.width));
        for (int i = 1; i <= 3; ++i)
            for (int j = 1; j <= c.columns; ++j) mtx_set(m, (uint16_t)i, (uint16_t)j, (float)(rng() % 4) - 0.5f);
        fill_pattern(11);
        VerGrilla(m);
        std::vector<uint8_t> drawn(gfx_screen[0], gfx_screen[0] + (size_t)gfx_width * gfx_height);
        fill_pattern(11);
        reference_draw(m);
        mtx_drop(m);
        EXPECT_EQ(memcmp(drawn.data(), gfx_screen[0], drawn.size()), 0);
        closegraph();
    }
}

// Shapes drawn at random (a fixed seed): sides 0 to 10, gaps 0 to 2, lattices from one cell to
// past both edges, screens of 640 to 700 x 480 to 520 pixels, each against the reference.
TEST_F(RendererNarrow, RandomShapesAsPixelByPixel)
{
    clr_reset();
    COLORES[0] = colorcell{0.0f, 1.0f, 3, 1};
    COLORES[1] = colorcell{1.0f, 2.0f, 1, 14};
    COLORES[2] = colorcell{2.0f, 3.5f, 2, 10};
    std::mt19937 rng(2024);
    for (int round = 0; round < 300; ++round) {
        const int side = (int)(rng() % 11), gap = (int)(rng() % 3);
        const int width = GFX_WIDTH + (int)(rng() % 61), height = GFX_HEIGHT + (int)(rng() % 41);
        const int p = std::max(side + gap, 1);
        const int rows = 1 + (int)(rng() % (height / p + 3)), cols = 1 + (int)(rng() % (width / p + 3));
        SCOPED_TRACE("side " + std::to_string(side) + " gap " + std::to_string(gap) + ", " + std::to_string(rows) + " x " +
                     std::to_string(cols) + " on " + std::to_string(width) + " x " + std::to_string(height));
        ASSERT_EQ(gfx_set_screen_size(width, height), 0);
        gfx_use_backend("headless");
        int driver = 0, mode = 0;
        initgraph(&driver, &mode, "");
        ASSERT_EQ(graphresult(), GFX_OK);
        LIMX = (int16_t)rows, LIMY = (int16_t)cols, ESCALA = (int16_t)side, VERGRILLA = (int16_t)gap;
        matrix *m = mtx_new((uint16_t)rows, (uint16_t)cols);
        for (int i = 1; i <= rows; ++i)
            for (int j = 1; j <= cols; ++j) mtx_set(m, (uint16_t)i, (uint16_t)j, (float)(rng() % 9) * 0.5f - 0.5f);
        fill_pattern((uint32_t)round);
        VerGrilla(m);
        std::vector<uint8_t> drawn(gfx_screen[0], gfx_screen[0] + (size_t)gfx_width * gfx_height);
        fill_pattern((uint32_t)round);
        reference_draw(m);
        mtx_drop(m);
        ASSERT_EQ(memcmp(drawn.data(), gfx_screen[0], drawn.size()), 0);
        closegraph();
    }
}

} // namespace
