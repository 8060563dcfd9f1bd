// gif_lzw_test.cpp: the export's LZW encoder against giflib's own: for each image of a table
// (noise, runs, smooth waves, sizes that fill the string table and clear it many times, one
// pixel, indices above 15) the image data gif_lzw appends is byte for byte what giflib writes
// after the image descriptor for the same pixels, however the pixels are handed over (whole
// rows, odd pieces, one at a time), and for several images in turn through the same encoder.
// Several images compressed at once (gif_lzw_pixels_together, gif_lzw_images) give each image
// the bytes it gets alone, whatever their lengths, zooms and the state their encoders are in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gif_lib.h>

#include "case_name.h"
#include "gif_lzw.h"

namespace {

// ---- giflib, the reference ----

std::vector<uint8_t> *giflib_sink = nullptr;

int giflib_output(GifFileType *, const GifByteType *bytes, int n)
{
    giflib_sink->insert(giflib_sink->end(), bytes, bytes + n);
    return n;
}

// What giflib writes for one image of a 16-colour screen after its 10-byte descriptor: the
// code size byte, the data blocks and their end (rows given one at a time, as the export did).
std::vector<uint8_t> giflib_image_data(const std::vector<uint8_t> &pixels, int width, int height)
{
    std::vector<uint8_t> bytes;
    giflib_sink = &bytes;
    int e = 0;
    GifFileType *g = EGifOpen(nullptr, giflib_output, &e);
    EXPECT_NE(g, nullptr);
    GifColorType colors[16] = {};
    ColorMapObject *map = GifMakeMapObject(16, colors);
    EXPECT_NE(EGifPutScreenDesc(g, width, height, 8, 0, map), GIF_ERROR);
    GifFreeMapObject(map);
    size_t header = bytes.size();
    EXPECT_NE(EGifPutImageDesc(g, 0, 0, width, height, false, nullptr), GIF_ERROR);
    std::vector<uint8_t> line((size_t)width);
    for (int y = 0; y < height; ++y) {
        memcpy(line.data(), &pixels[(size_t)y * width], (size_t)width); // giflib masks its line
        EXPECT_NE(EGifPutLine(g, line.data(), width), GIF_ERROR);
    }
    std::vector<uint8_t> data(bytes.begin() + (long)header + 10, bytes.end());
    EGifCloseFile(g, &e);
    giflib_sink = nullptr;
    return data;
}

// ---- the images ----

enum image_kind { NOISE_16, NOISE_2, ONE_COLOUR, WAVES_4, STRIPES, HIGH_INDICES, RAMP };

std::vector<uint8_t> make_image(image_kind kind, int width, int height, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> p((size_t)width * height);
    const uint8_t four[4] = {1, 14, 10, 12};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t &v = p[(size_t)y * width + x];
            switch (kind) {
            case NOISE_16: v = (uint8_t)(rng() & 15); break;
            case NOISE_2: v = (uint8_t)(rng() & 1 ? 15 : 0); break;
            case ONE_COLOUR: v = 7; break;
            case WAVES_4: {
                float f = 1.8f + 1.6f * sinf(0.07f * y + 0.05f * seed) * cosf(0.09f * x) + (float)(rng() % 400) / 1000.0f;
                int i = (int)f;
                v = four[i < 0 ? 0 : i > 3 ? 3 : i];
                break;
            }
            case STRIPES: v = (uint8_t)((x / 3 + y / 5) % 16); break;
            case HIGH_INDICES: v = (uint8_t)rng(); break; // every byte: giflib keeps the low 4 bits
            case RAMP: v = (uint8_t)((x * 16) / (width > 0 ? width : 1)); break;
            }
        }
    return p;
}

struct lzw_case {
    const char *name;
    image_kind kind;
    int width, height;
};

void PrintTo(const lzw_case &c, std::ostream *os) { *os << c.name; }

const lzw_case lzw_cases[] = {
    {"one_pixel", NOISE_16, 1, 1},
    {"two_pixels", NOISE_16, 2, 1},
    {"one_column", NOISE_16, 1, 300},
    {"small_noise", NOISE_16, 7, 5},
    {"noise_fills_the_table_many_times", NOISE_16, 640, 480},
    {"noise_just_past_one_clear", NOISE_16, 80, 80},
    {"two_colours", NOISE_2, 333, 97},
    {"one_colour_long_strings", ONE_COLOUR, 640, 480},
    {"one_colour_small", ONE_COLOUR, 3, 3},
    {"waves_like_a_lattice", WAVES_4, 100, 100},
    {"waves_large", WAVES_4, 1000, 600},
    {"stripes", STRIPES, 257, 129},
    {"indices_above_15_are_masked", HIGH_INDICES, 123, 45},
    {"ramp_wide", RAMP, 4096, 3},
};

// ---- the comparisons ----

// How the pixels are handed to gif_lzw_pixels.
enum split { ROWS, WHOLE, ODD_PIECES, SINGLE_PIXELS };

std::vector<uint8_t> ours(gif_lzw *z, const std::vector<uint8_t> &pixels, int width, split how)
{
    std::vector<uint8_t> out = {0xAB}; // appended after what is there
    gif_lzw_begin(z, &out);
    size_t n = pixels.size();
    switch (how) {
    case ROWS:
        for (size_t at = 0; at < n; at += (size_t)width) gif_lzw_pixels(z, &pixels[at], (size_t)width);
        break;
    case WHOLE: gif_lzw_pixels(z, pixels.data(), n); break;
    case ODD_PIECES: {
        size_t at = 0, piece = 1;
        while (at < n) {
            size_t len = std::min(piece, n - at);
            gif_lzw_pixels(z, &pixels[at], len);
            gif_lzw_pixels(z, &pixels[at], 0); // nothing
            at += len;
            piece = piece * 3 % 1001 + 1;
        }
        break;
    }
    case SINGLE_PIXELS:
        for (size_t at = 0; at < n; ++at) gif_lzw_pixels(z, &pixels[at], 1);
        break;
    }
    gif_lzw_end(z);
    EXPECT_EQ(out[0], 0xAB);
    out.erase(out.begin());
    return out;
}

class GifLzw : public testing::TestWithParam<lzw_case> {};

TEST_P(GifLzw, SameBytesAsGiflib)
{
    const lzw_case &c = GetParam();
    std::vector<uint8_t> pixels = make_image(c.kind, c.width, c.height, 3);
    std::vector<uint8_t> want = giflib_image_data(pixels, c.width, c.height);
    ASSERT_GE(want.size(), 3u);
    EXPECT_EQ(want[0], 4); // the code size of a 16-colour map
    gif_lzw z;
    for (split how : {ROWS, WHOLE, ODD_PIECES, SINGLE_PIXELS}) {
        if (how == SINGLE_PIXELS && pixels.size() > 100000) continue; // as ODD_PIECES, slower
        EXPECT_EQ(ours(&z, pixels, c.width, how), want) << "split " << how;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GifLzw, testing::ValuesIn(lzw_cases), case_name());

// One encoder for many images in turn, of every kind and size: nothing of one image's table,
// code width or leftover bits reaches the next.
TEST(GifLzw, ImagesInTurnThroughOneEncoder)
{
    gif_lzw z;
    std::mt19937 rng(11);
    for (int k = 0; k < 60; ++k) {
        image_kind kind = (image_kind)(rng() % 7);
        int width = 1 + (int)(rng() % 300), height = 1 + (int)(rng() % 120);
        std::vector<uint8_t> pixels = make_image(kind, width, height, (unsigned)k);
        EXPECT_EQ(ours(&z, pixels, width, ROWS), giflib_image_data(pixels, width, height))
            << "image " << k << ": kind " << kind << ", " << width << " x " << height;
    }
}

// Data of every length up to a few blocks, so that the last block is full, one byte long and
// everything between: cut in blocks where it was written, as giflib cuts it.
TEST(GifLzw, EveryLastBlockLength)
{
    gif_lzw z;
    std::vector<bool> seen(255, false);
    size_t kinds = 0;
    for (int width = 1; width <= 4000 && kinds < 255; ++width) {
        std::vector<uint8_t> pixels = make_image(NOISE_16, width, 1, (unsigned)width);
        std::vector<uint8_t> want = giflib_image_data(pixels, width, 1);
        ASSERT_EQ(ours(&z, pixels, width, WHOLE), want) << "width " << width;
        // The code size byte, then blocks of a length byte and that many bytes, then 0.
        size_t at = 1, last = 0;
        while (at < want.size() && want[at] != 0) last = want[at], at += 1 + last;
        if (!seen[last % 255]) seen[last % 255] = true, ++kinds;
    }
    for (int r = 0; r < 255; ++r) EXPECT_TRUE(seen[(size_t)r]) << "no last block of " << (r ? r : 255) << " bytes";
}

// ---- several images at once ----

// An image widened and heightened zoom times, as gif_lzw_images enlarges it.
std::vector<uint8_t> zoomed(const std::vector<uint8_t> &pixels, int width, int height, int zoom)
{
    std::vector<uint8_t> big((size_t)width * zoom * height * zoom);
    size_t at = 0;
    for (int y = 0; y < height; ++y)
        for (int r = 0; r < zoom; ++r)
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < zoom; ++c) big[at++] = pixels[(size_t)y * width + x];
    return big;
}

// The image data of pixels alone, through an encoder of its own.
std::vector<uint8_t> alone(const std::vector<uint8_t> &pixels)
{
    gif_lzw z;
    std::vector<uint8_t> out;
    gif_lzw_begin(&z, &out);
    gif_lzw_pixels(&z, pixels.data(), pixels.size());
    gif_lzw_end(&z);
    return out;
}

struct together_image {
    image_kind kind;
    int width, height, zoom;
};

struct together_case {
    const char *name;
    std::vector<together_image> images;
};

void PrintTo(const together_case &c, std::ostream *os) { *os << c.name; }

const together_case together_cases[] = {
    {"one_image", {{WAVES_4, 100, 100, 1}}},
    {"two_the_same_size", {{WAVES_4, 100, 100, 1}, {STRIPES, 100, 100, 1}}},
    {"noise_clears_the_tables_at_different_places", {{NOISE_16, 640, 480, 1}, {NOISE_2, 640, 480, 1}, {NOISE_16, 300, 301, 1}}},
    {"one_pixel_beside_large_ones", {{NOISE_16, 1, 1, 1}, {WAVES_4, 640, 480, 1}, {ONE_COLOUR, 2, 1, 1}, {NOISE_16, 80, 80, 1}}},
    {"four_of_one_colour", {{ONE_COLOUR, 640, 480, 1}, {ONE_COLOUR, 3, 3, 1}, {ONE_COLOUR, 500, 2, 1}, {ONE_COLOUR, 1, 300, 1}}},
    {"zooms_mixed", {{WAVES_4, 37, 21, 3}, {NOISE_16, 50, 40, 1}, {STRIPES, 9, 7, 16}, {HIGH_INDICES, 13, 11, 2}}},
    {"more_than_at_once", {{NOISE_16, 7, 5, 1}, {WAVES_4, 100, 100, 2}, {RAMP, 4096, 3, 1}, {ONE_COLOUR, 1, 1, 5},
                           {NOISE_16, 64, 64, 1}, {STRIPES, 257, 129, 1}}},
    {"different_widths_one_row_each", {{NOISE_16, 1000, 1, 1}, {NOISE_16, 999, 1, 1}, {NOISE_16, 1, 1, 1}}},
};

class GifLzwTogether : public testing::TestWithParam<together_case> {};

// Each image of a batch gets the bytes it gets alone, twice in a row through the same encoders
// (the second batch in reverse order, so that each encoder holds another image's table).
TEST_P(GifLzwTogether, EachImageAsAlone)
{
    const together_case &c = GetParam();
    const int n = (int)c.images.size();
    std::vector<std::vector<uint8_t>> pixels, want;
    for (int k = 0; k < n; ++k) {
        const together_image &im = c.images[(size_t)k];
        pixels.push_back(make_image(im.kind, im.width, im.height, 20 + (unsigned)k));
        want.push_back(alone(zoomed(pixels.back(), im.width, im.height, im.zoom)));
    }
    std::vector<gif_lzw> z((size_t)n);
    std::vector<gif_lzw *> zs;
    for (gif_lzw &e : z) zs.push_back(&e);
    for (int round = 0; round < 2; ++round) {
        std::vector<gif_lzw_image> images;
        std::vector<std::vector<uint8_t>> got((size_t)n, std::vector<uint8_t>{0xAB});
        std::vector<std::vector<uint8_t> *> outs;
        for (int j = 0; j < n; ++j) {
            int k = round == 0 ? j : n - 1 - j;
            const together_image &im = c.images[(size_t)k];
            images.push_back({pixels[(size_t)k].data(), im.width, im.height, im.zoom});
            outs.push_back(&got[(size_t)k]);
        }
        gif_lzw_images(zs.data(), images.data(), outs.data(), n);
        for (int k = 0; k < n; ++k) {
            ASSERT_FALSE(got[(size_t)k].empty());
            EXPECT_EQ(got[(size_t)k][0], 0xAB) << "image " << k; // appended after what was there
            got[(size_t)k].erase(got[(size_t)k].begin());
            EXPECT_EQ(got[(size_t)k], want[(size_t)k]) << "round " << round << ", image " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GifLzwTogether, testing::ValuesIn(together_cases), case_name());

// An image without pixels in a batch gets nothing appended; the others are as alone.
TEST(GifLzwTogether, ImageWithoutPixelsGetsNothing)
{
    std::vector<uint8_t> a = make_image(WAVES_4, 100, 100, 1), b = make_image(NOISE_16, 30, 30, 2);
    gif_lzw z[3];
    gif_lzw *zs[3] = {&z[0], &z[1], &z[2]};
    gif_lzw_image images[3] = {{a.data(), 100, 100, 1}, {b.data(), 0, 30, 1}, {b.data(), 30, 30, 1}};
    std::vector<uint8_t> out[3];
    std::vector<uint8_t> *outs[3] = {&out[0], &out[1], &out[2]};
    gif_lzw_images(zs, images, outs, 3);
    EXPECT_EQ(out[0], alone(a));
    EXPECT_TRUE(out[1].empty());
    EXPECT_EQ(out[2], alone(b));
}

// Pieces given to gif_lzw_pixels_together with encoders at different points of their images
// (one just begun, others part way, pieces of no pixel and of one): each image as alone.
TEST(GifLzwTogether, PiecesFromEncodersPartWay)
{
    const size_t len = 70000; // past one clear code of noise
    std::vector<std::vector<uint8_t>> pixels;
    // 101 rows: room for the len + 9 pixels each encoder is given in all.
    for (unsigned k = 0; k < 4; ++k) pixels.push_back(make_image(k % 2 ? NOISE_16 : WAVES_4, 700, 101, 40 + k));
    for (int count = 2; count <= GIF_LZW_TOGETHER; ++count) {
        gif_lzw z[GIF_LZW_TOGETHER];
        gif_lzw *zs[GIF_LZW_TOGETHER];
        size_t at[GIF_LZW_TOGETHER];
        std::vector<uint8_t> got[GIF_LZW_TOGETHER];
        for (int k = 0; k < count; ++k) {
            zs[k] = &z[k];
            gif_lzw_begin(&z[k], &got[k]);
            // Encoder k has had k * 3 pixels alone already (none for the first).
            at[k] = (size_t)k * 3;
            gif_lzw_pixels(&z[k], pixels[(size_t)k].data(), at[k]);
        }
        size_t piece = 0;
        while (at[count - 1] < len) {
            size_t n = std::min(piece, len - at[count - 1]);
            const uint8_t *px[GIF_LZW_TOGETHER];
            for (int k = 0; k < count; ++k) px[k] = pixels[(size_t)k].data() + at[k];
            gif_lzw_pixels_together(zs, px, n, count);
            for (int k = 0; k < count; ++k) at[k] += n;
            piece = piece * 7 % 997 + (piece == 0 ? 1 : 0);
        }
        for (int k = 0; k < count; ++k) {
            gif_lzw_pixels(&z[k], pixels[(size_t)k].data() + at[k], len + 9 - at[k]);
            gif_lzw_end(&z[k]);
            std::vector<uint8_t> first(pixels[(size_t)k].begin(), pixels[(size_t)k].begin() + (long)len + 9);
            EXPECT_EQ(got[k], alone(first)) << count << " at once, image " << k;
        }
    }
}

} // namespace
