// gif_changes_fuzz.cpp: fuzz target for the GIF export's changed rectangles (platform/
// gif_changes.h) against the plain rule: the bounding box of the pixels that differ between a
// frame and the one before. Input: a width byte and a height byte (a box of 1..96 x 1..64 at a
// column offset of the row pointers), then drawing operations of four bytes each, a 0xFF byte
// ending a frame: spans of one colour (opcode, x, y, length), single pixels, whole rows, or a
// colour written over the last frame's bytes only where they are of another colour. Each frame
// goes through five keepers, the quickest comparison this processor runs, AVX2, the plain one
// one told the band of rows drawn in since the last frame (gif_changes_update_rows) and one told
// the box of rows and columns drawn in (gif_changes_update_box): all must
// give the reference's rectangle (the whole box first, the top-left pixel when nothing changed),
// keep the frame byte for byte, and copy out the rectangle's pixels as they are.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gif_changes.h"

namespace {

struct fz_box {
    int w, h, x0, stride;
    std::vector<uint8_t> pixels;   // rows of `stride` bytes; the box at column x0
    std::vector<uint8_t *> rows;
};

// The reference: the bounding box of the differences, as gif_changes_update promises it.
gif_rect fz_reference(const fz_box &b, const std::vector<uint8_t> &before, bool first)
{
    gif_rect r;
    if (first) {
        r.width = b.w, r.height = b.h;
        return r;
    }
    int top = -1, bottom = -1, left = b.w, right = -1;
    for (int y = 0; y < b.h; ++y)
        for (int x = 0; x < b.w; ++x)
            if (b.rows[(size_t)y][b.x0 + x] != before[(size_t)y * b.w + x]) {
                if (top < 0) top = y;
                bottom = y;
                if (x < left) left = x;
                if (x > right) right = x;
            }
    if (top < 0) {
        r.width = r.height = 1;
        return r;
    }
    r.left = left, r.top = top, r.width = right - left + 1, r.height = bottom - top + 1;
    return r;
}

// y0 < y1: only rows y0..y1-1 were drawn in since the last frame (gif_changes_update_rows); and
// with x1 >= 0, only their columns x0..x1-1 (gif_changes_update_box).
void fz_check(gif_changes *c, const fz_box &b, const std::vector<uint8_t> &before, bool first, int y0 = 0, int y1 = -1,
              int x0 = 0, int x1 = -1)
{
    const gif_rect want = fz_reference(b, before, first);
    const gif_rect got = y1 < 0   ? gif_changes_update(c, b.rows.data(), b.x0)
                         : x1 < 0 ? gif_changes_update_rows(c, b.rows.data(), b.x0, y0, y1)
                                  : gif_changes_update_box(c, b.rows.data(), b.x0, y0, y1, x0, x1);
    if (got.left != want.left || got.top != want.top || got.width != want.width || got.height != want.height) abort();
    for (int y = 0; y < b.h; ++y)
        if (memcmp(&c->last[(size_t)y * b.w], b.rows[(size_t)y] + b.x0, (size_t)b.w) != 0) abort();
    std::vector<uint8_t> out((size_t)got.width * got.height);
    gif_changes_copy(c, got, out.data());
    for (int y = 0; y < got.height; ++y)
        if (memcmp(&out[(size_t)y * got.width], b.rows[(size_t)(got.top + y)] + b.x0 + got.left, (size_t)got.width) != 0)
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    fz_box b;
    b.w = 1 + data[0] % 96;
    b.h = 1 + data[1] % 64;
    b.x0 = data[0] / 96;   // 0..2: the box need not start at a row's first byte
    // At 0, a box as wide as its rows, which lie one after another (as a whole screen's do).
    b.stride = b.x0 == 0 ? b.w : b.w + b.x0 + 3;
    b.pixels.assign((size_t)b.stride * b.h, 0);
    for (int y = 0; y < b.h; ++y) b.rows.push_back(&b.pixels[(size_t)y * b.stride]);
    gif_changes fast, avx2, plain, banded, boxed;
    avx2.avx2_only = true;
    plain.plain = true;
    gif_changes_begin(&banded, b.w, b.h);
    gif_changes_begin(&boxed, b.w, b.h);
    gif_changes_begin(&fast, b.w, b.h);
    gif_changes_begin(&avx2, b.w, b.h);
    gif_changes_begin(&plain, b.w, b.h);
    std::vector<uint8_t> before((size_t)b.w * b.h, 0);
    bool first = true;
    int drawn_top = b.h, drawn_bottom = -1;   // the rows drawn in since the last frame
    int drawn_left = b.w, drawn_right = -1;   // and their columns
    auto frame = [&] {
        fz_check(&fast, b, before, first);
        fz_check(&avx2, b, before, first);
        fz_check(&plain, b, before, first);
        fz_check(&banded, b, before, first, drawn_top, drawn_bottom + 1);
        fz_check(&boxed, b, before, first, drawn_top, drawn_bottom + 1, drawn_left, drawn_right + 1);
        drawn_top = b.h, drawn_bottom = -1;
        drawn_left = b.w, drawn_right = -1;
        first = false;
        for (int y = 0; y < b.h; ++y) memcpy(&before[(size_t)y * b.w], b.rows[(size_t)y] + b.x0, (size_t)b.w);
    };
    size_t i = 2;
    while (i < size) {
        if (data[i] == 0xFF || i + 4 > size) {
            frame();
            ++i;
            continue;
        }
        const uint8_t op = data[i], colour = (uint8_t)(op >> 2 & 15);
        const int x = data[i + 1] % b.w, y = data[i + 2] % b.h, n = 1 + data[i + 3] % b.w;
        uint8_t *row = b.rows[(size_t)y] + b.x0;
        drawn_top = std::min(drawn_top, y);
        drawn_bottom = std::max(drawn_bottom, y);
        int last_x = std::min(x + n, b.w) - 1;   // the columns drawn in: x..last_x
        switch (op & 3) {
        case 0: // a span, clipped at the box's right
            memset(row + x, colour, (size_t)std::min(n, b.w - x));
            break;
        case 1: // one pixel
            row[x] = colour;
            last_x = x;
            break;
        case 2: // the whole row, and the bytes beside the box (which are never compared)
            memset(b.rows[(size_t)y], colour, (size_t)b.stride);
            drawn_left = 0, last_x = b.w - 1;
            break;
        default: // the colour over the pixels of another colour in a span: a row that becomes uniform
            for (int k = x; k < std::min(x + n, b.w); ++k)
                if (row[k] != colour) row[k] = colour;
            break;
        }
        drawn_left = std::min(drawn_left, x);
        drawn_right = std::max(drawn_right, last_x);
        i += 4;
    }
    frame();
    return 0;
}
