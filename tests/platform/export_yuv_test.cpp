// export_yuv_test.cpp: the video export's yuv420p planes (platform/export_yuv.h): the quick
// forms against the per-pixel definition on random boxes of odd and even sides at zooms 1 to 4,
// whole and in bands, and the definition's samples of known colours.
#include "export_yuv.h"
#include "gfx_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

namespace {

const xy_table &table()
{
    static xy_table t;
    static bool made = false;
    if (!made) xy_make_table(gfx_palette, &t), made = true;
    return t;
}

// A box of random indices: noise, or runs of one colour as a lattice's blocks draw them; wide
// puts the upper bits in too (only the low four name a colour).
std::vector<uint8_t> random_box(std::mt19937 *rng, int w, int h, bool runs, bool wide)
{
    std::vector<uint8_t> box((size_t)w * h);
    std::uniform_int_distribution<int> colour(0, wide ? 255 : 15), run(1, 9);
    for (size_t i = 0; i < box.size();) {
        int n = runs ? run(*rng) : 1;
        uint8_t c = (uint8_t)colour(*rng);
        for (; n > 0 && i < box.size(); --n) box[i++] = c;
    }
    return box;
}

struct planes {
    std::vector<uint8_t> y, u, v;
};

// The three planes by the definition, or by the quick forms in bands of `band` rows (chroma
// bands half as many).
planes convert(const xy_picture *p, bool quick, int band)
{
    planes o;
    int w = p->out_w, h = p->out_h;
    o.y.assign((size_t)w * h, 0xEE);
    o.u.assign((size_t)w * h / 4, 0xEE);
    o.v.assign((size_t)w * h / 4, 0xEE);
    if (!quick) {
        xy_luma_rows_plain(p, &table(), 0, h, o.y.data());
        xy_chroma_rows_plain(p, &table(), 0, 0, h / 2, o.u.data());
        xy_chroma_rows_plain(p, &table(), 1, 0, h / 2, o.v.data());
        return o;
    }
    std::vector<uint8_t> rows(2 * (size_t)w + 32, 0x5A);
    for (int y = 0; y < h; y += band)
        xy_luma_rows(p, &table(), y, std::min(h, y + band), &o.y[(size_t)y * w], rows.data());
    int cband = std::max(1, band / 2);
    for (int cy = 0; cy < h / 2; cy += cband) {
        int end = std::min(h / 2, cy + cband);
        xy_chroma_rows(p, &table(), 0, cy, end, &o.u[(size_t)cy * (w / 2)], rows.data());
        xy_chroma_rows(p, &table(), 1, cy, end, &o.v[(size_t)cy * (w / 2)], rows.data());
    }
    return o;
}

struct box_case {
    const char *name;
    int width, height;
};

const box_case box_cases[] = {
    {"even_by_even", 16, 10}, {"odd_by_odd", 17, 11}, {"odd_by_even", 5, 8},   {"even_by_odd", 12, 7},
    {"one_pixel", 1, 1},      {"one_row", 33, 1},     {"one_column", 1, 19}, {"screen_width", 640, 3},
};

void PrintTo(const box_case &c, std::ostream *os)
{
    *os << c.width << " x " << c.height;
}

class XyQuickTest : public ::testing::TestWithParam<box_case> {};

TEST_P(XyQuickTest, QuickPlanesAreTheDefinitions)
{
    const box_case &c = GetParam();
    std::mt19937 rng((unsigned)(c.width * 1000 + c.height));
    for (int zoom = 1; zoom <= 4; ++zoom) {
        for (int kind = 0; kind < 3; ++kind) {
            std::vector<uint8_t> box = random_box(&rng, c.width, c.height, kind == 1, kind == 2);
            int pw = c.width * zoom, ph = c.height * zoom;
            xy_picture p = {box.data(), c.width, c.height, zoom, pw + (pw & 1), ph + (ph & 1)};
            planes want = convert(&p, false, 0);
            for (int band : {p.out_h, 1, 2, 3, 7}) {
                planes got = convert(&p, true, band);
                SCOPED_TRACE(testing::Message() << "zoom " << zoom << " kind " << kind << " band " << band);
                EXPECT_EQ(got.y, want.y);
                EXPECT_EQ(got.u, want.u);
                EXPECT_EQ(got.v, want.v);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Boxes, XyQuickTest, ::testing::ValuesIn(box_cases),
                         [](const ::testing::TestParamInfo<box_case> &i) { return std::string(i.param.name); });

// Random sides and zooms, the odd ones padded with a column or a row of colour 0.
TEST(XyQuick, RandomSidesAndZooms)
{
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> side(1, 70), zoom(1, 4);
    for (int i = 0; i < 200; ++i) {
        int w = side(rng), h = side(rng), z = zoom(rng);
        std::vector<uint8_t> box = random_box(&rng, w, h, i % 2 == 0, i % 7 == 0);
        int pw = w * z, ph = h * z;
        xy_picture p = {box.data(), w, h, z, pw + (pw & 1), ph + (ph & 1)};
        planes want = convert(&p, false, 0), got = convert(&p, true, p.out_h);
        SCOPED_TRACE(testing::Message() << w << " x " << h << " zoom " << z);
        ASSERT_EQ(got.y, want.y);
        ASSERT_EQ(got.u, want.u);
        ASSERT_EQ(got.v, want.v);
    }
}

struct sample_case {
    const char *name;
    uint8_t a, b, c, d; // a 2 x 2 box: a b above, c d below
    uint8_t y_a, u, v;  // the luma of a, and the block's chroma
};

// BT.601 studio range: black 16, white 235, greys' chroma 128; a block half white and half black
// has grey's chroma.
const sample_case sample_cases[] = {
    {"black", 0, 0, 0, 0, 16, 128, 128},
    {"white", 15, 15, 15, 15, 235, 128, 128},
    {"light_blue", 9, 9, 9, 9, 106, 203, 116},
    {"black_and_white", 0, 15, 15, 0, 16, 128, 128},
    {"low_bits_name_the_colour", 0x1F, 0xFF, 0xEF, 0x0F, 235, 128, 128},
};

void PrintTo(const sample_case &c, std::ostream *os)
{
    *os << c.name;
}

class XyDefinitionTest : public ::testing::TestWithParam<sample_case> {};

TEST_P(XyDefinitionTest, KnownColours)
{
    const sample_case &c = GetParam();
    uint8_t box[4] = {c.a, c.b, c.c, c.d};
    xy_picture p = {box, 2, 2, 1, 2, 2};
    uint8_t y[4], u = 0, v = 0;
    xy_luma_rows_plain(&p, &table(), 0, 2, y);
    xy_chroma_rows_plain(&p, &table(), 0, 0, 1, &u);
    xy_chroma_rows_plain(&p, &table(), 1, 0, 1, &v);
    EXPECT_EQ(y[0], c.y_a);
    EXPECT_EQ(u, c.u);
    EXPECT_EQ(v, c.v);
}

INSTANTIATE_TEST_SUITE_P(Samples, XyDefinitionTest, ::testing::ValuesIn(sample_cases),
                         [](const ::testing::TestParamInfo<sample_case> &i) { return std::string(i.param.name); });

// The padding is colour 0: a 1 x 1 white box at zoom 1 is a 2 x 2 picture of one white pixel.
TEST(XyDefinition, PaddingIsColourZero)
{
    uint8_t box[1] = {15};
    xy_picture p = {box, 1, 1, 1, 2, 2};
    uint8_t y[4], u = 0;
    xy_luma_rows_plain(&p, &table(), 0, 2, y);
    xy_chroma_rows_plain(&p, &table(), 0, 0, 1, &u);
    EXPECT_EQ(y[0], 235);
    EXPECT_EQ(y[1], 16);
    EXPECT_EQ(y[2], 16);
    EXPECT_EQ(y[3], 16);
    EXPECT_EQ(u, 128);
}

} // namespace
