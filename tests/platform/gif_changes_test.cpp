// gif_changes_test.cpp: the GIF export's changed rectangles (gif_changes.h): frames drawn in a
// box of a larger screen-like array, each rectangle checked against the one the test names and
// the kept copy against the frame, through both the quickest and the plain comparison.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gif_changes.h"

namespace {

// A 40 x 12 box at column 3 of rows 50 wide, all colour 0 at first.
struct box_screen {
    static constexpr int W = 40, H = 12, X0 = 3, STRIDE = 50;
    std::vector<uint8_t> pixels = std::vector<uint8_t>((size_t)STRIDE * H, 0);
    std::vector<uint8_t *> rows;
    box_screen()
    {
        for (int y = 0; y < H; ++y) rows.push_back(&pixels[(size_t)y * STRIDE]);
    }
    void span(int x, int y, int n, uint8_t c) { memset(rows[(size_t)y] + X0 + x, c, (size_t)n); }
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
    {"a_row_of_another_colour",
     {{"filled row", [](box_screen &s) { s.span(0, 3, 40, 12); s.span(8, 3, 2, 1); }, {0, 0, 40, 12}},
      {"its background back", [](box_screen &s) { s.span(30, 3, 10, 0); }, {30, 3, 10, 1}},
      {"the edges of rows", [](box_screen &s) { s.span(0, 0, 1, 5); s.span(39, 11, 1, 5); }, {0, 0, 40, 12}}}},
};

class GifChanges : public testing::TestWithParam<changes_case> {};

TEST_P(GifChanges, RectanglesAreTheBoundingBoxOfTheDifferences)
{
    for (bool plain : {false, true}) {
        box_screen s;
        // Bytes beside the box, which are never compared, change with every frame.
        gif_changes c;
        c.plain = plain;
        gif_changes_begin(&c, box_screen::W, box_screen::H);
        int k = 0;
        for (const step &st : GetParam().steps) {
            st.draw(s);
            for (int y = 0; y < box_screen::H; ++y) s.rows[(size_t)y][0] = s.rows[(size_t)y][box_screen::STRIDE - 1] = (uint8_t)k;
            gif_rect r = gif_changes_update(&c, s.rows.data(), box_screen::X0);
            const std::string at = std::string(st.what) + (plain ? " (plain)" : "");
            EXPECT_EQ(r.left, st.want.left) << at;
            EXPECT_EQ(r.top, st.want.top) << at;
            EXPECT_EQ(r.width, st.want.width) << at;
            EXPECT_EQ(r.height, st.want.height) << at;
            for (int y = 0; y < box_screen::H; ++y)
                EXPECT_EQ(memcmp(&c.last[(size_t)y * box_screen::W], s.rows[(size_t)y] + box_screen::X0, box_screen::W), 0)
                    << at << ", row " << y;
            std::vector<uint8_t> out((size_t)r.width * r.height);
            gif_changes_copy(&c, r, out.data());
            for (int y = 0; y < r.height; ++y)
                EXPECT_EQ(memcmp(&out[(size_t)y * r.width], s.rows[(size_t)(r.top + y)] + box_screen::X0 + r.left, (size_t)r.width), 0)
                    << at << ", copied row " << y;
            ++k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GifChanges, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<changes_case> &i) { return std::string(i.param.name); });

} // namespace
