// renderer_misses_test.cpp: the cells that matched no entry of the colour table, as the renderer
// notes them for a numbered frame (the count, the cells drawn, the first miss's row, column and
// value), on every way it draws: matrices with the plain loops and the processor's widest, and
// the same frames as bytes (vg_draw_cells) both ways; against a count made cell by cell with
// clr_entry_of. And the row matchers' own answer, whether a row holds a miss, for every length.
#include "colour_table.h"
#include "graphics.h"
#include "grilla.h"
#include "renderer.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

const float inf = std::numeric_limits<float>::infinity();
const float nan_value = std::numeric_limits<float>::quiet_NaN();

struct miss_case {
    const char *name;
    std::vector<colorcell> entries;
    int16_t nan_colour;            // --nan-colour, or -1
    float clean;                   // the value of most cells
    std::vector<float> specials;   // placed at scattered cells
    int64_t misses;                // cells of them that match no entry, when every cell is drawn
};

const std::vector<miss_case> miss_cases = {
    {"reals_that_all_match", {{0, 4, 1, 1}}, -1, 1.5f, {0.0f, 4.0f, 3.999f, 2.0f}, 0},
    {"reals_with_a_range_missing", {{0, 1, 3, 1}, {2, 3, 1, 2}}, -1, 0.5f, {1.5f, 1.0f, 3.5f, 2.0f}, 3},
    {"nan_without_its_colour", {{0, 1, 1, 1}}, -1, 0.5f, {nan_value, nan_value, 0.25f}, 2},
    {"nan_with_its_colour", {{0, 1, 1, 1}}, 4, 0.5f, {nan_value, nan_value, 7.0f}, 1},
    {"an_entry_of_colour_15", {{0, 1, 1, 1}, {5, 6, 1, 15}}, -1, 0.5f, {5.5f, 6.0f, 7.0f, 5.0f, 6.5f}, 2},
    {"an_entry_of_colour_15_and_nan", {{0, 1, 1, 1}, {5, 6, 1, 15}}, -1, 5.0f, {nan_value, 6.0f, 4.0f}, 2},
    {"minus_zero", {{0, 0, 1, 3}}, -1, -0.0f, {0.0f, -0.0f, 1e-45f, -1e-45f}, 2},
    {"minus_zero_missing", {{1, 2, 1, 3}}, -1, 1.0f, {-0.0f, 0.0f, 2.0f}, 2},
    {"infinities", {{-inf, 0, 1, 2}, {1, inf, 3, 3}}, -1, -5.0f, {inf, -inf, 0.5f, inf, 1.0f}, 3},
    {"whole_numbers_in_the_lookup_range", {{0, 2, 1, 1}, {4, 6, 1, 2}}, -1, 1.0f, {3.0f, 7.0f, -1.0f, 8.0f, 3.0f, 4.0f}, 5},
    {"whole_numbers_outside_the_lookup_range", {{0, 10, 1, 1}}, -1, 5.0f, {5000.0f, -3000.0f, 11.0f, 1e9f, 16777217.0f}, 5},
    {"a_wide_lookup", {{0, 100, 1, 1}, {200, 300, 1, 2}}, -1, 50.0f, {150.0f, 301.0f, 250.0f, 100.5f, 199.0f}, 4},
    {"every_cell", {{0, 1, 1, 1}}, -1, 9.0f, {}, -1},
    {"bytes_above_15", {{0, 3, 1, 1}, {20, 30, 1, 2}}, -1, 2.0f, {17.0f, 255.0f, 25.0f, 16.0f}, 3},
    {"colours_outside_the_palette", {{0, 3, 1, -1}, {4, 5, 1, 16}}, -1, 2.0f, {3.5f, 4.5f, 6.0f}, 2},
};

void PrintTo(const miss_case &c, std::ostream *os)
{
    *os << c.name;
}

struct shape {
    int rows, cols, side;
};

// Cells of at most 2 whole runs and a partial one, groups of 8 with and without a tail, one pixel
// a cell and blocks, all on the screen and cut at its right edge (300 columns of side 3).
const std::vector<shape> shapes = {{6, 13, 1}, {6, 64, 1}, {5, 300, 1}, {4, 523, 1}, {6, 13, 3}, {5, 300, 3}, {3, 37, 2}};

struct tally {
    int64_t missed, cells;
    int32_t row, column;
    float value;
};

// What the renderer should note: the cells whose block begins on the screen, those of them whose
// value matches no entry (a NaN none when it has its colour), the first in row order.
tally reference_tally(const matrix *m, const shape &s)
{
    tally t = {};
    const int p = s.side;
    for (int i = 1; i <= s.rows; ++i)
        for (int j = 1; j <= s.cols; ++j) {
            if ((int64_t)j * p >= gfx_width || (int64_t)i * p >= gfx_height) continue;
            ++t.cells;
            const float v = mtx_get(m, (uint16_t)i, (uint16_t)j);
            if (clr_entry_of(v) >= 0 || (v != v && clr_nan_color >= 0)) continue;
            if (t.missed++ == 0) t.row = i, t.column = j, t.value = v;
        }
    return t;
}

bool same_bits(float a, float b)
{
    return memcmp(&a, &b, sizeof a) == 0 || (a != a && b != b);
}

class RendererMisses : public testing::TestWithParam<miss_case> {
protected:
    void SetUp() override
    {
        gfx_use_backend("headless");
        int driver = 0, mode = 0;
        initgraph(&driver, &mode, "");
        ASSERT_EQ(graphresult(), GFX_OK);
    }
    void TearDown() override
    {
        closegraph();
        vg_set_plain(false);
        vg_forget_frames();
        clr_reset();
        clr_nan_color = -1;
        clr_missed = {};
        LIMX = 100, LIMY = 100, ESCALA = 1, VERGRILLA = 0;
    }
};

// The tally of frame 1 drawn by `draw`, and every drawn cell's first pixel in its colour.
template <class Draw> tally drawn_tally(Draw draw, const matrix *m, const shape &s)
{
    clr_missed = {};
    vg_forget_frames();
    memset(gfx_screen[0], 0x5a, (size_t)gfx_width * gfx_height);
    vg_number_frame(1);
    draw();
    long wrong = 0;
    for (int i = 1; i <= s.rows; ++i)
        for (int j = 1; j <= s.cols; ++j)
            if ((int64_t)j * s.side < gfx_width && (int64_t)i * s.side < gfx_height)
                wrong += gfx_screen[i * s.side][j * s.side] != (clr_match(mtx_get(m, (uint16_t)i, (uint16_t)j)) & 15);
    EXPECT_EQ(wrong, 0) << "cells drawn in another colour";
    const clr_misses &c = clr_missed;
    EXPECT_LE(c.frames, 1);
    return tally{c.cells, c.frames ? c.frame_cells : -1, c.row, c.column, c.value};
}

void expect_same_tally(const tally &got, const tally &want)
{
    EXPECT_EQ(got.missed, want.missed);
    if (want.missed == 0) return;
    EXPECT_EQ(got.cells, want.cells);
    EXPECT_EQ(got.row, want.row);
    EXPECT_EQ(got.column, want.column);
    EXPECT_TRUE(same_bits(got.value, want.value)) << got.value << " against " << want.value;
}

TEST_P(RendererMisses, EveryPathNotesTheSameMisses)
{
    const miss_case &c = GetParam();
    clr_reset();
    for (size_t k = 0; k < c.entries.size(); ++k) COLORES[k] = c.entries[k];
    clr_nan_color = c.nan_colour;
    for (const shape &s : shapes) {
        SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.cols) + " side " + std::to_string(s.side));
        LIMX = (int16_t)s.rows, LIMY = (int16_t)s.cols, ESCALA = (int16_t)s.side, VERGRILLA = 0;
        matrix *m = mtx_new((uint16_t)s.rows, (uint16_t)s.cols);
        for (int i = 1; i <= s.rows; ++i)
            for (int j = 1; j <= s.cols; ++j) mtx_set(m, (uint16_t)i, (uint16_t)j, c.clean);
        // The specials at distinct cells, each once, then a second time further on.
        std::mt19937 rng(17);
        std::vector<bool> taken((size_t)s.rows * s.cols, false);
        for (int round = 0; round < 2; ++round)
            for (float v : c.specials) {
                size_t at;
                do at = rng() % taken.size();
                while (taken[at]);
                taken[at] = true;
                mtx_set(m, (uint16_t)(at / s.cols + 1), (uint16_t)(at % s.cols + 1), v);
            }
        const tally want = reference_tally(m, s);
        // The case means what it says when the whole lattice is on the screen.
        if ((int64_t)(s.cols + 1) * s.side <= gfx_width && c.misses >= 0) {
            EXPECT_EQ(want.missed, 2 * c.misses);
        }
        if (c.misses < 0) {
            EXPECT_EQ(want.missed, want.cells);
        }

        // The same cells as bytes when every value is a whole number of 0..255, -0 apart.
        bool bytes_too = true;
        const size_t stride = (size_t)s.cols + 3;
        std::vector<uint8_t> bytes((size_t)s.rows * stride, 200);   // past each row: never drawn
        for (int i = 1; i <= s.rows; ++i)
            for (int j = 1; j <= s.cols; ++j) {
                const float v = mtx_get(m, (uint16_t)i, (uint16_t)j);
                if (!(v >= 0 && v <= 255 && v == (float)(int)v) || std::signbit(v)) bytes_too = false;
                else bytes[(size_t)(i - 1) * stride + (size_t)(j - 1)] = (uint8_t)v;
            }
        const vg_cells cells = {(uint16_t)s.rows, (uint16_t)s.cols, stride, bytes.data()};

        for (bool plain : {true, false}) {
            SCOPED_TRACE(plain ? "plain loops" : "the processor's widest");
            vg_set_plain(plain);
            expect_same_tally(drawn_tally([m] { VerGrilla(m); }, m, s), want);
            if (bytes_too) {
                SCOPED_TRACE("as bytes");
                expect_same_tally(drawn_tally([&cells] { vg_draw_cells(&cells); }, m, s), want);
            }
        }
        mtx_drop(m);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RendererMisses, testing::ValuesIn(miss_cases),
                         [](const testing::TestParamInfo<miss_case> &info) { return std::string(info.param.name); });

// The row matchers say whether a value among the first n matched no entry, whatever lies past
// them (misses in the rest of the group of eight are not theirs), on the lookup (gathered, and
// in registers for a range of at most 8 numbers) and the scan.
struct row_table {
    const char *name;
    std::vector<colorcell> entries;
    std::vector<float> hits, misses;   // the first 4 of each whole numbers of the lookup's range
};

const std::vector<row_table> row_tables = {
    {"gathered", {{0, 3, 1, 1}, {5, 6, 2, 15}, {9, 9.5f, 1, 4}}, {0, 1, 2, 3, 5.5f, 9, 0.25f, 9.25f},
     {4, 5, 6, 7, 3.5f, nan_value, inf, -1e9f}},
    {"in_registers", {{-1, 1, 1, 1}, {2, 3, 1, 15}}, {-1, 0, 2, 3, 2.5f, 0.5f, -0.5f, -0.0f},
     {4, -2, 4, -2, 1.5f, nan_value, -inf, 100}},
};

TEST(RowMatcherMisses, TellAMissAmongTheirValuesOnly)
{
    for (const row_table &r : row_tables) {
        SCOPED_TRACE(r.name);
        clr_reset();
        for (size_t k = 0; k < r.entries.size(); ++k) COLORES[k] = r.entries[k];
        clr_prepared t;
        clr_prepare(&t);
        ASSERT_GT(t.lut_size, 0);
        EXPECT_EQ(t.lut_size <= 8, std::string(r.name) == "in_registers");
        std::mt19937 rng(5);
        alignas(32) float v[40];
        alignas(32) int32_t out[40];
        int told = 0;
        for (int round = 0; round < 4000; ++round) {
            const int n = 1 + (int)(rng() % 33);
            const bool whole = rng() % 2;   // whole numbers of the lookup's range only: looked up
            bool want = false;
            for (int k = 0; k < 40; ++k) {
                const bool miss = rng() % (k < n ? 24 : 2) == 0;
                const std::vector<float> &from = miss ? r.misses : r.hits;
                v[k] = from[rng() % (whole ? 4 : from.size())];
                if (k < n) want |= clr_entry_of(v[k]) < 0;
            }
            told += want;
            ASSERT_EQ(clr_match_row(&t, v, out, n), want) << "n=" << n << " round " << round;
            for (int k = 0; k < n; ++k) ASSERT_EQ(out[k], clr_match_prepared(&t, v[k])) << "k=" << k;
#if defined(CLR_HAVE_AVX2)
            if (__builtin_cpu_supports("avx2")) {
                ASSERT_EQ(clr_match_row_avx2(&t, v, out, n), want) << "n=" << n << " round " << round;
                for (int k = 0; k < n; ++k) ASSERT_EQ(out[k], clr_match_prepared(&t, v[k])) << "k=" << k;
            }
#endif
        }
        EXPECT_GT(told, 400);
        EXPECT_LT(told, 3600);
    }
    clr_reset();
}

} // namespace
