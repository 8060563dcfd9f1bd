// png_write.h: 8-bit indexed PNG pictures in the screen's 16 colours, of any size, written by
// png_write.cpp for the screen snapshots (gfx_save_png) and the export's picture sequences.
//
//     void rows(void *ctx, int y, uint8_t *row);   // fills row y: width palette indices 0..15
//     int err = gfx_png_write(f, width, height, rows, ctx);   // 0 or an errno value
//     std::vector<uint8_t> png; gfx_png_memory cache;
//     err = gfx_png_encode(&png, width, height, rows, ctx, &cache); ... gfx_png_memory_free(&cache);
// Both are safe to call from several threads at once (each call has its own encoder), provided
// that `rows` is.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

typedef void (*gfx_png_rows_fn)(void *ctx, int y, uint8_t *row);

// Writes the whole picture to f (rows asked for from top to bottom, once each) and flushes it;
// it does not close f. Returns 0, or the errno value of the failed write (EIO when there is
// none), with part of a picture written to f.
int gfx_png_write(FILE *f, int width, int height, gfx_png_rows_fn rows, void *ctx);
// The memory the encoder asked for, kept for the next picture of the same size (which asks for
// the same blocks again): fresh blocks from the system cost a page fault for every page. One
// cache per thread; nullptr for none.
struct gfx_png_memory {
    std::vector<uint8_t *> blocks;
};
// The whole picture as a PNG file's bytes in *out (replaced), compressed for speed rather than
// size (the export's picture sequences). Returns 0 or an errno value (ENOMEM).
int gfx_png_encode(std::vector<uint8_t> *out, int width, int height, gfx_png_rows_fn rows, void *ctx,
                   gfx_png_memory *cache);
// Frees the blocks a cache holds.
void gfx_png_memory_free(gfx_png_memory *cache);
