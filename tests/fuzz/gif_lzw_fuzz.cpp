// gif_lzw_fuzz.cpp: fuzz target for the GIF export's LZW encoder (platform/gif_lzw.h) against
// giflib's own. Input: a width byte, a shape byte, then pixel bytes. The image is the pixels
// (every byte, so that indices above 15 are masked as giflib masks them) repeated as the shape
// byte says, each repetition changed a little, so that short inputs still fill the 4096-code
// table and clear it; it is cut into rows of the width (1..256) and handed to gif_lzw in pieces
// of a size the shape byte picks. The image data gif_lzw writes must be giflib's byte for byte,
// through one encoder used for two images in turn (the second the first reversed), and for
// both compressed at once (gif_lzw_images, with a third: the first cut shorter).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gif_lib.h>

#include "gif_lzw.h"

static std::vector<uint8_t> *fz_gif_sink = nullptr;

static int fz_gif_output(GifFileType *, const GifByteType *bytes, int n)
{
    fz_gif_sink->insert(fz_gif_sink->end(), bytes, bytes + n);
    return n;
}

// giflib's image data (after the 10-byte descriptor) for the pixels, row by row.
static std::vector<uint8_t> fz_giflib(const std::vector<uint8_t> &pixels, int width, int height)
{
    std::vector<uint8_t> bytes;
    fz_gif_sink = &bytes;
    int e = 0;
    GifFileType *g = EGifOpen(nullptr, fz_gif_output, &e);
    if (!g) abort();
    GifColorType colors[16] = {};
    ColorMapObject *map = GifMakeMapObject(16, colors);
    if (EGifPutScreenDesc(g, width, height, 8, 0, map) == GIF_ERROR) abort();
    GifFreeMapObject(map);
    size_t header = bytes.size();
    if (EGifPutImageDesc(g, 0, 0, width, height, false, nullptr) == GIF_ERROR) abort();
    std::vector<uint8_t> line((size_t)width);
    for (int y = 0; y < height; ++y) {
        memcpy(line.data(), &pixels[(size_t)y * width], (size_t)width);
        if (EGifPutLine(g, line.data(), width) == GIF_ERROR) abort();
    }
    std::vector<uint8_t> data(bytes.begin() + (long)header + 10, bytes.end());
    EGifCloseFile(g, &e);
    fz_gif_sink = nullptr;
    return data;
}

static std::vector<uint8_t> fz_ours(gif_lzw *z, const std::vector<uint8_t> &pixels, size_t piece)
{
    std::vector<uint8_t> out;
    gif_lzw_begin(z, &out);
    for (size_t at = 0; at < pixels.size(); at += piece)
        gif_lzw_pixels(z, &pixels[at], pixels.size() - at < piece ? pixels.size() - at : piece);
    gif_lzw_end(z);
    return out;
}

static void fz_check(gif_lzw *z, const std::vector<uint8_t> &pixels, int width, size_t piece)
{
    int height = (int)(pixels.size() / (size_t)width);
    if (fz_ours(z, pixels, piece) != fz_giflib(pixels, width, height)) {
        fprintf(stderr, "gif_lzw: %d x %d pixels, pieces of %zu: not giflib's bytes\n", width, height, piece);
        abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3) return 0;
    int width = data[0] + 1;
    uint8_t shape = data[1];
    const uint8_t *p = data + 2;
    size_t n = size - 2;
    // Repetitions 1, 2, 4 ... 128; each adds its number to the bytes' low bits.
    int repeats = 1 << (shape & 7);
    std::vector<uint8_t> pixels;
    for (int r = 0; r < repeats; ++r)
        for (size_t k = 0; k < n; ++k) pixels.push_back((uint8_t)(p[k] + (shape & 8 ? r : 0)));
    // Whole rows only: the end padded with the last pixel.
    while (pixels.size() % (size_t)width) pixels.push_back(pixels.back());
    static const size_t pieces[4] = {1, 7, 256, (size_t)-1};
    size_t piece = pieces[(shape >> 4) & 3];
    if (piece == (size_t)-1) piece = (size_t)width;
    gif_lzw z;
    fz_check(&z, pixels, width, piece);
    std::vector<uint8_t> reversed(pixels.rbegin(), pixels.rend());
    fz_check(&z, reversed, width, piece);
    // At once: the image, its reverse, and its first rows (at least one).
    const int height = (int)(pixels.size() / (size_t)width);
    const int shorter = 1 + (int)(shape % (unsigned)height);
    gif_lzw zs[3];
    gif_lzw *zp[3] = {&zs[0], &zs[1], &zs[2]};
    gif_lzw_image images[3] = {{pixels.data(), width, height, 1}, {reversed.data(), width, height, 1},
                               {pixels.data(), width, shorter, 1}};
    std::vector<uint8_t> got[3];
    std::vector<uint8_t> *out[3] = {&got[0], &got[1], &got[2]};
    gif_lzw_images(zp, images, out, 3);
    std::vector<uint8_t> first(pixels.begin(), pixels.begin() + (long)shorter * width);
    if (got[0] != fz_giflib(pixels, width, height) || got[1] != fz_giflib(reversed, width, height) ||
        got[2] != fz_giflib(first, width, shorter)) {
        fprintf(stderr, "gif_lzw_images: %d x %d pixels at once: not giflib's bytes\n", width, height);
        abort();
    }
    return 0;
}
