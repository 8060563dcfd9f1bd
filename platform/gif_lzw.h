// gif_lzw.h: the LZW compression of one GIF image's pixels, giving exactly the bytes giflib's
// EGifPutLine gives for the same pixels (the export's files stay what giflib made them), about
// ten times faster: the string table is a dense array of 16 children a code instead of
// giflib's hash table, and codes are packed 32 bits at a time.
//
// Pixels of 4 bits, the 16-colour palette of the screen (an index above 15 is masked, as giflib
// masks it). Output, appended to a byte vector: the LZW minimum code size byte (4), the data
// sub-blocks of at most 255 bytes, and the empty block that ends them (what follows an image
// descriptor).
//
//     gif_lzw z;                          // per thread; keeps its table between images
//     gif_lzw_begin(&z);
//     for each row: gif_lzw_pixels(&z, row, width);
//     gif_lzw_end(&z, &bytes);            // appends the image data to bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum { GIF_LZW_BITS = 4 };

struct gif_lzw {
    int next_code = 18;             // the code the next new string gets
    int code_bits = 5;              // bits of a code now
    int code_limit = 32;            // 1 << code_bits
    int current = -1;               // the string being extended, as its row (code << 4); -1 before a pixel
    uint64_t acc = 0;               // bits not yet whole bytes, lowest first
    int acc_bits = 0;
    // child[code << 4 | pixel]: the longer string's row (its code << 4, which fits 16 bits as
    // codes are below 4096), 0 for none (no string has code 0's row: codes 0..15 are never new).
    std::vector<uint16_t> child;
    std::vector<uint8_t> packed;    // the code bytes of this image, before they are cut in blocks
    size_t packed_used = 0;         // packed's bytes written (it only grows, never filled twice)
};

// Starts an image.
void gif_lzw_begin(gif_lzw *z);
// The next n pixels, in the order of the image's rows.
void gif_lzw_pixels(gif_lzw *z, const uint8_t *pixels, size_t n);
// Ends the image (at least one pixel given) and appends its data to *out.
void gif_lzw_end(gif_lzw *z, std::vector<uint8_t> *out);
