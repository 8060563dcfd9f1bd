// gif_lzw_bench.cpp: the GIF export's LZW compression (platform/gif_lzw.h) against giflib's
// EGifPutLine on the same images in the same run: nanoseconds a pixel of each, their ratio, and
// whether the bytes are the same. The images are what the export compresses: a 100 x 100 lattice
// drawn one pixel a cell, and a 640 x 480 screen of one, in four colours of smooth waves with
// noise at their edges (the playback benchmark's drawlogs), and 16-colour noise, the worst case.
// Beside one image at a time, the same images 2, 3 and 4 at once through gif_lzw_images (their
// look-ups interleaved in one loop, an encoder each): ns a pixel on the one thread, and whether
// every image's bytes are those it gets alone.
//
//     bench/run-gif-lzw-bench           (builds a release tree, then runs this program)
//     gif_lzw_bench [--quick]
#include "gif_lzw.h"

#include <gif_lib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<uint8_t> *sink = nullptr;

int giflib_output(GifFileType *, const GifByteType *bytes, int n)
{
    sink->insert(sink->end(), bytes, bytes + n);
    return n;
}

struct image_set {
    const char *name;
    int width, height;
    std::vector<std::vector<uint8_t>> frames;
};

image_set make_set(const char *name, int width, int height, int count, bool noise)
{
    image_set s = {name, width, height, {}};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> jitter(0.0f, 0.4f);
    const uint8_t four[4] = {1, 14, 10, 12};
    for (int k = 0; k < count; ++k) {
        std::vector<uint8_t> f((size_t)width * height);
        for (int i = 0; i < height; ++i)
            for (int j = 0; j < width; ++j) {
                float v = 1.8f + 1.6f * sinf(0.07f * i + 0.05f * k) * cosf(0.09f * j - 0.03f * k) + jitter(rng);
                int c = std::min(3, std::max(0, (int)v));
                f[(size_t)i * width + j] = noise ? (uint8_t)(rng() & 15) : four[c];
            }
        s.frames.push_back(std::move(f));
    }
    return s;
}

// Seconds to compress every frame, row by row, with gif_lzw; each frame's bytes in (*outs)[k].
double time_ours(const image_set &s, std::vector<std::vector<uint8_t>> *outs)
{
    gif_lzw z;
    outs->resize(s.frames.size());
    double t0 = now_s();
    for (size_t k = 0; k < s.frames.size(); ++k) {
        const std::vector<uint8_t> &f = s.frames[k];
        std::vector<uint8_t> &out = (*outs)[k];
        out.clear();
        gif_lzw_begin(&z, &out);
        for (int y = 0; y < s.height; ++y) gif_lzw_pixels(&z, &f[(size_t)y * s.width], (size_t)s.width);
        gif_lzw_end(&z);
    }
    return now_s() - t0;
}

// The same, `together` frames at once through gif_lzw_images (an encoder each).
double time_together(const image_set &s, int together, std::vector<std::vector<uint8_t>> *outs)
{
    gif_lzw z[GIF_LZW_TOGETHER];
    gif_lzw *zs[GIF_LZW_TOGETHER];
    for (int k = 0; k < GIF_LZW_TOGETHER; ++k) zs[k] = &z[k];
    outs->resize(s.frames.size());
    double t0 = now_s();
    for (size_t k = 0; k < s.frames.size(); k += (size_t)together) {
        int n = (int)std::min((size_t)together, s.frames.size() - k);
        gif_lzw_image im[GIF_LZW_TOGETHER];
        std::vector<uint8_t> *out[GIF_LZW_TOGETHER];
        for (int j = 0; j < n; ++j) {
            im[j] = {s.frames[k + j].data(), s.width, s.height, 1};
            out[j] = &(*outs)[k + j];
            out[j]->clear();
        }
        gif_lzw_images(zs, im, out, n);
    }
    return now_s() - t0;
}

// The same with giflib (an image descriptor each, as the export wrote them before); the image
// data of the last (after its 10-byte descriptor) in *last.
double time_giflib(const image_set &s, std::vector<uint8_t> *last)
{
    std::vector<uint8_t> bytes;
    sink = &bytes;
    int e = 0;
    GifFileType *g = EGifOpen(nullptr, giflib_output, &e);
    GifColorType colors[16] = {};
    ColorMapObject *map = GifMakeMapObject(16, colors);
    EGifPutScreenDesc(g, s.width, s.height, 8, 0, map);
    GifFreeMapObject(map);
    std::vector<uint8_t> line((size_t)s.width);
    double t0 = now_s();
    for (const std::vector<uint8_t> &f : s.frames) {
        bytes.clear();
        EGifPutImageDesc(g, 0, 0, s.width, s.height, false, nullptr);
        for (int y = 0; y < s.height; ++y) {
            memcpy(line.data(), &f[(size_t)y * s.width], (size_t)s.width);
            EGifPutLine(g, line.data(), s.width);
        }
    }
    double t = now_s() - t0;
    last->assign(bytes.begin() + 10, bytes.end());
    EGifCloseFile(g, &e);
    sink = nullptr;
    return t;
}

} // namespace

int main(int argc, char **argv)
{
    bool quick = argc > 1 && !strcmp(argv[1], "--quick");
    int reps = quick ? 3 : 7;
    std::vector<image_set> sets;
    sets.push_back(make_set("100x100 lattice, 4 colours", 100, 100, quick ? 100 : 500, false));
    sets.push_back(make_set("640x480 screen, 4 colours", 640, 480, quick ? 4 : 20, false));
    sets.push_back(make_set("640x480 noise, 16 colours", 640, 480, quick ? 2 : 10, true));
    printf("GIF LZW compression, ours (gif_lzw) against giflib 5 (EGifPutLine), one thread, best of %d\n", reps);
    printf("%-28s %10s %12s %12s %9s %10s\n", "images", "pixels", "ours ns/px", "giflib ns/px", "ratio", "same bytes");
    std::vector<std::string> together_lines;
    for (const image_set &s : sets) {
        double ours = 1e30, theirs = 1e30, both[GIF_LZW_TOGETHER + 1];
        std::fill(both, both + GIF_LZW_TOGETHER + 1, 1e30);
        std::vector<std::vector<uint8_t>> a, t;
        std::vector<uint8_t> b;
        bool same_together = true;
        for (int r = 0; r < reps; ++r) {
            ours = std::min(ours, time_ours(s, &a));
            theirs = std::min(theirs, time_giflib(s, &b));
            for (int n = 2; n <= GIF_LZW_TOGETHER; ++n) {
                both[n] = std::min(both[n], time_together(s, n, &t));
                same_together = same_together && t == a;
            }
        }
        double px = (double)s.frames.size() * s.width * s.height;
        printf("%-28s %10.0f %12.2f %12.2f %8.1fx %10s\n", s.name, px, ours * 1e9 / px, theirs * 1e9 / px, theirs / ours,
               a.back() == b ? "yes" : "NO");
        char line[256];
        int used = snprintf(line, sizeof line, "%-28s %12.2f", s.name, ours * 1e9 / px);
        for (int n = 2; n <= GIF_LZW_TOGETHER; ++n)
            used += snprintf(line + used, sizeof line - (size_t)used, " %8.2f %5.2fx", both[n] * 1e9 / px, ours / both[n]);
        snprintf(line + used, sizeof line - (size_t)used, " %10s", same_together ? "yes" : "NO");
        together_lines.push_back(line);
    }
    printf("\nSeveral images at once (gif_lzw_images, their look-ups interleaved), one thread, ns a pixel and\n"
           "speed-up on one image at a time\n");
    printf("%-28s %12s %15s %15s %15s %10s\n", "images", "one ns/px", "2 at once", "3 at once", "4 at once", "same bytes");
    for (const std::string &l : together_lines) printf("%s\n", l.c_str());
    return 0;
}
