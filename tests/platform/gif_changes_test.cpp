// gif_changes_test.cpp: the GIF export's changed rectangles (gif_changes.h): frames drawn in a
// box of a larger screen-like array, each rectangle checked against the one the test names and
// the kept copy against the frame, through both the quickest and the plain comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gif_changes.h"

namespace {

// A 40 x 12 box at column 3 of rows 50 wide, all colour 0 at first; or (whole_rows) a box as
// wide as its rows, which lie one after another, as a whole screen's do.
struct box_screen {
    static constexpr int W = 40, H = 12;
    int x0 = 3, stride = 50;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t *> rows;
    explicit box_screen(bool whole_rows)
    {
        if (whole_rows) x0 = 0, stride = W;
        pixels.assign((size_t)stride * H, 0);
        for (int y = 0; y < H; ++y) rows.push_back(&pixels[(size_t)y * stride]);
    }
    void span(int x, int y, int n, uint8_t c) { memset(rows[(size_t)y] + x0 + x, c, (size_t)n); }
};

struct step {
    const char *what;
    std::function<void(box_screen &)> draw;
    gif_rect want;
};

struct changes_case {
    const char *name;
    std::vector<step> steps;
};

const changes_case cases[] = {
    {"first_frame_whole_box_then_nothing",
     {{"first", [](box_screen &) {}, {0, 0, 40, 12}}, {"unchanged", [](box_screen &) {}, {0, 0, 1, 1}}}},
    {"a_drawn_block_that_changes",
     {{"block", [](box_screen &s) { for (int y = 2; y < 8; y += 2) s.span(5, y, 10, 3); }, {0, 0, 40, 12}},
      {"block again", [](box_screen &s) { s.span(6, 4, 3, 9); }, {6, 4, 3, 1}},
      {"its corners", [](box_screen &s) { s.span(5, 2, 1, 1); s.span(14, 6, 1, 2); }, {5, 2, 10, 5}}}},
    // Rows whose range is a few columns: a change beside the range, in the row's colour's part.
    {"a_change_outside_a_rows_range",
     {{"text", [](box_screen &s) { s.span(10, 5, 4, 7); }, {0, 0, 40, 12}},
      {"left of it", [](box_screen &s) { s.span(0, 5, 1, 2); }, {0, 5, 1, 1}},
      {"right of it", [](box_screen &s) { s.span(39, 5, 1, 2); }, {39, 5, 1, 1}},
      {"in a row of one colour", [](box_screen &s) { s.span(20, 9, 1, 4); }, {20, 9, 1, 1}},
      {"the range made one colour", [](box_screen &s) { s.span(0, 5, 40, 0); }, {0, 5, 40, 1}},
      {"beside the range again", [](box_screen &s) { s.span(25, 5, 2, 6); }, {25, 5, 2, 1}}}},
    // A row whose last pixel is not the background: its colour is that pixel's.
    // Rows of one colour after rows of another, and a change in the middle of a long stretch of
    // rows of one colour (read as one run where the rows lie one after another).
    {"runs_of_rows_of_one_colour",
     {{"two colours", [](box_screen &s) { for (int y = 6; y < 12; ++y) s.span(0, y, 40, 5); }, {0, 0, 40, 12}},
      {"one pixel in the first stretch", [](box_screen &s) { s.span(17, 2, 1, 9); }, {17, 2, 1, 1}},
      {"one pixel in the second", [](box_screen &s) { s.span(39, 10, 1, 0); }, {39, 10, 1, 1}},
      {"the first row's first pixel", [](box_screen &s) { s.span(0, 0, 1, 3); }, {0, 0, 1, 1}},
      {"the last row's last pixel", [](box_screen &s) { s.span(39, 11, 1, 3); }, {39, 11, 1, 1}},
      {"a block within the ranges found", [](box_screen &s) { s.span(17, 1, 1, 9); s.span(17, 2, 1, 1); }, {17, 1, 1, 2}},
      {"a block across rows with and without ranges",
       [](box_screen &s) { for (int y = 1; y < 9; ++y) s.span(16, y, 3, 12); }, {16, 1, 3, 8}},
      {"within ranges again, one row", [](box_screen &s) { s.span(18, 4, 1, 2); }, {18, 4, 1, 1}}}},
    {"a_row_of_another_colour",
     {{"filled row", [](box_screen &s) { s.span(0, 3, 40, 12); s.span(8, 3, 2, 1); }, {0, 0, 40, 12}},
      {"its background back", [](box_screen &s) { s.span(30, 3, 10, 0); }, {30, 3, 10, 1}},
      {"the edges of rows", [](box_screen &s) { s.span(0, 0, 1, 5); s.span(39, 11, 1, 5); }, {0, 0, 40, 12}}}},
};

class GifChanges : public testing::TestWithParam<changes_case> {};

TEST_P(GifChanges, RectanglesAreTheBoundingBoxOfTheDifferences)
{
    // The quickest comparison, AVX2 where the quickest is AVX-512, and the plain one; each on a
    // box within longer rows and on one whose rows lie one after another.
    for (int how = 0; how < 6; ++how) {
        const int ways = how % 3;
        const bool plain = ways == 2, whole_rows = how >= 3;
        box_screen s(whole_rows);
        // Bytes beside the box, which are never compared, change with every frame.
        gif_changes c;
        c.plain = plain;
        c.avx2_only = ways == 1;
        gif_changes_begin(&c, box_screen::W, box_screen::H);
        int k = 0;
        for (const step &st : GetParam().steps) {
            st.draw(s);
            if (!whole_rows)
                for (int y = 0; y < box_screen::H; ++y) s.rows[(size_t)y][0] = s.rows[(size_t)y][s.stride - 1] = (uint8_t)k;
            gif_rect r = gif_changes_update(&c, s.rows.data(), s.x0);
            const std::string at = std::string(st.what) + (plain ? " (plain)" : ways == 1 ? " (avx2)" : "") +
                                   (whole_rows ? ", whole rows" : "");
            EXPECT_EQ(r.left, st.want.left) << at;
            EXPECT_EQ(r.top, st.want.top) << at;
            EXPECT_EQ(r.width, st.want.width) << at;
            EXPECT_EQ(r.height, st.want.height) << at;
            for (int y = 0; y < box_screen::H; ++y)
                EXPECT_EQ(memcmp(&c.last[(size_t)y * box_screen::W], s.rows[(size_t)y] + s.x0, box_screen::W), 0)
                    << at << ", row " << y;
            std::vector<uint8_t> out((size_t)r.width * r.height);
            gif_changes_copy(&c, r, out.data());
            for (int y = 0; y < r.height; ++y)
                EXPECT_EQ(memcmp(&out[(size_t)y * r.width], s.rows[(size_t)(r.top + y)] + s.x0 + r.left, (size_t)r.width), 0)
                    << at << ", copied row " << y;
            ++k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GifChanges, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<changes_case> &i) { return std::string(i.param.name); });

// The bounding box of the pixels of the box that differ from `before` (the whole box for the
// first frame, the top-left pixel when none does), as gif_changes promises it.
gif_rect differences(const box_screen &s, const std::vector<uint8_t> &before, bool first)
{
    gif_rect r;
    r.width = r.height = 1;
    if (first) {
        r.width = box_screen::W, r.height = box_screen::H;
        return r;
    }
    int top = -1, bottom = -1, left = box_screen::W, right = -1;
    for (int y = 0; y < box_screen::H; ++y)
        for (int x = 0; x < box_screen::W; ++x)
            if (s.rows[(size_t)y][s.x0 + x] != before[(size_t)y * box_screen::W + x]) {
                if (top < 0) top = y;
                bottom = y;
                left = std::min(left, x);
                right = std::max(right, x);
            }
    if (top >= 0) r.left = left, r.top = top, r.width = right - left + 1, r.height = bottom - top + 1;
    return r;
}

// Frames changed only within a band of rows, compared with gif_changes_update_rows over that band,
// or within a box of rows and columns, compared with gif_changes_update_box over that box (either
// reaching past the box compared, or empty); the first and every fifth frame drawn anywhere and
// compared whole, so that the rows' ranges the ways keep must agree: the bounding box of the
// differences and the frame kept, on boxes within rows and of whole rows, through every comparison.
TEST(GifChanges, BandsOfRowsAndBoxes)
{
    const int W = box_screen::W, H = box_screen::H;
    struct part {
        int y0, y1, x0, x1;
        bool rows_only;   // a band: gif_changes_update_rows, drawn in across the whole box
    };
    const part parts[] = {{0, 12, 0, W, true},      {3, 4, 0, W, true},       {5, 9, 0, W, true},   {0, 1, 0, W, true},
                          {11, 12, 0, W, true},     {-4, 30, 0, W, true},     {2, 2, 0, W, true},   {0, 12, 0, 40, false},
                          {3, 4, 10, 11, false},    {5, 9, 0, 7, false},      {0, 1, 33, 40, false}, {11, 12, 20, 40, false},
                          {-4, 30, -9, 70, false},  {2, 2, 5, 9, false},      {4, 8, 6, 6, false}};
    for (int how = 0; how < 6; ++how) {
        for (const part &pt : parts) {
            box_screen s(how >= 3);
            gif_changes c;
            c.plain = how % 3 == 2;
            c.avx2_only = how % 3 == 1;
            gif_changes_begin(&c, W, H);
            std::vector<uint8_t> before((size_t)W * H, 0);
            for (int k = 0; k < 16; ++k) {
                const bool anywhere = k % 5 == 0;
                const int y0 = anywhere ? 0 : std::max(pt.y0, 0), y1 = anywhere ? H : std::min(pt.y1, H);
                const int x0 = anywhere ? 0 : std::max(pt.x0, 0), x1 = anywhere ? W : std::min(pt.x1, W);
                // Runs of a few pixels and whole rows of the part, some of the colour already there.
                for (int y = y0; y < y1 && x0 < x1; ++y) {
                    const int x = x0 + (y * 5 + k * 3) % (x1 - x0), n = std::min(1 + (y + k) % 4, x1 - x);
                    const uint8_t colour = (uint8_t)((k + y) % 3 == 0 ? 0 : (k * 7 + y) % 16);
                    if (k % 4 == 3) s.span(x0, y, x1 - x0, colour);
                    else s.span(x, y, n, colour);
                }
                const gif_rect want = differences(s, before, k == 0);
                const gif_rect got = anywhere      ? gif_changes_update(&c, s.rows.data(), s.x0)
                                     : pt.rows_only ? gif_changes_update_rows(&c, s.rows.data(), s.x0, pt.y0, pt.y1)
                                                    : gif_changes_update_box(&c, s.rows.data(), s.x0, pt.y0, pt.y1, pt.x0, pt.x1);
                const std::string at = "rows " + std::to_string(pt.y0) + ".." + std::to_string(pt.y1) +
                                       (pt.rows_only ? "" : ", columns " + std::to_string(pt.x0) + ".." + std::to_string(pt.x1)) +
                                       ", frame " + std::to_string(k) + ", way " + std::to_string(how);
                EXPECT_EQ(got.left, want.left) << at;
                EXPECT_EQ(got.top, want.top) << at;
                EXPECT_EQ(got.width, want.width) << at;
                EXPECT_EQ(got.height, want.height) << at;
                for (int y = 0; y < H; ++y) {
                    memcpy(&before[(size_t)y * W], s.rows[(size_t)y] + s.x0, W);
                    EXPECT_EQ(memcmp(&c.last[(size_t)y * W], s.rows[(size_t)y] + s.x0, W), 0) << at << ", row " << y;
                }
            }
        }
    }
}

} // namespace
