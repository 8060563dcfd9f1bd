// gif_lzw.h: the LZW compression of one GIF image's pixels, giving exactly the bytes giflib's
// EGifPutLine gives for the same pixels (the export's files stay what giflib made them), in less
// time (bench/run-gif-lzw-bench prints both): the string table is a dense array of 16 children a
// code instead of giflib's hash table, and codes are packed 32 bits at a time.
//
// Pixels of 4 bits, the 16-colour palette of the screen (an index above 15 is masked, as giflib
// masks it). Output, appended to a byte vector: the LZW minimum code size byte (4), the data
// sub-blocks of at most 255 bytes, and the empty block that ends them (what follows an image
// descriptor).
//
//     gif_lzw z;                          // per thread; keeps its table between images
//     gif_lzw_begin(&z, &bytes);          // the image data goes on the end of bytes
//     for each row: gif_lzw_pixels(&z, row, width);
//     gif_lzw_end(&z);                    // bytes holds it, cut in its blocks
// The codes are written straight into the output vector, with room for a piece of pixels at a
// time beyond them, and cut in blocks there at the end: no memory of the encoder's own grows
// with the image.
//
// A pixel costs one load from the string table whose address depends on the load before it,
// so a single image is bound by that chain's latency. gif_lzw_pixels_together steps up to
// GIF_LZW_TOGETHER images in one loop, a pixel of each in turn, each with its own encoder
// (table, state, output): the chains are independent and the processor overlaps their loads.
// Each image's bytes are exactly those it gets alone. gif_lzw_images does whole images so
// (rows repeated and widened zoom times, as the export enlarges them):
//
//     gif_lzw *zs[3]; gif_lzw_image im[3]; std::vector<uint8_t> *outs[3];
//     gif_lzw_images(zs, im, outs, 3);    // each image's data appended to its own vector
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

enum { GIF_LZW_BITS = 4, GIF_LZW_TOGETHER = 4 };

struct gif_lzw {
    int next_code = 18;             // the code the next new string gets
    int code_bits = 5;              // bits of a code now
    int code_limit = 32;            // 1 << code_bits
    int current = -1;               // the string being extended, as its row (code << 4); -1 before a pixel
    uint64_t acc = 0;               // bits not yet whole bytes, lowest first
    int acc_bits = 0;
    // child[code << 4 | pixel]: the longer string's row (its code << 4, which fits 16 bits as
    // codes are below 4096), 0 for none (no string has code 0's row: codes 0..15 are never new).
    // Left uninitialised: the rows of codes 0..15 are cleared when an image begins, and a code's
    // row when the code is given out, so only the rows used are touched.
    std::unique_ptr<uint16_t[]> child;
    // The image's output: its code bytes from out[base] on, out[used] the next; the vector's
    // size leaves room past used for the codes of the pixels being compressed.
    std::vector<uint8_t> *out = nullptr;
    size_t base = 0, used = 0;
    std::vector<uint8_t> line;      // gif_lzw_images: a row widened and repeated zoom times
};

// An image for gif_lzw_images: width x height pixels, rows one after another, each pixel
// written zoom x zoom times.
struct gif_lzw_image {
    const uint8_t *pixels;
    int width, height;
    int zoom;
};

// Makes the encoder's table, touching none of its memory (only the rows used are), so that an
// encoder made before it is needed costs only address space. gif_lzw_begin does it when it has
// not been done; throws std::bad_alloc.
void gif_lzw_prepare(gif_lzw *z);
// Starts an image whose data is appended to *out, which nothing else changes until
// gif_lzw_end.
void gif_lzw_begin(gif_lzw *z, std::vector<uint8_t> *out);
// The next n pixels, in the order of the image's rows.
void gif_lzw_pixels(gif_lzw *z, const uint8_t *pixels, size_t n);
// Ends the image (at least one pixel given): its data is whole at the end of the vector.
void gif_lzw_end(gif_lzw *z);
// The same as gif_lzw_pixels(z[k], pixels[k], n) for each k < count (1..GIF_LZW_TOGETHER, the
// encoders distinct), their pixels interleaved.
void gif_lzw_pixels_together(gif_lzw *const *z, const uint8_t *const *pixels, size_t n, int count);
// Compresses count images (0..GIF_LZW_TOGETHER, each at least one pixel) with the encoders
// z[0..count) at once, appending image k's data to *out[k]: the same bytes as gif_lzw_begin,
// gif_lzw_pixels row by row and gif_lzw_end on each alone.
void gif_lzw_images(gif_lzw *const *z, const gif_lzw_image *images, std::vector<uint8_t> *const *out, int count);
