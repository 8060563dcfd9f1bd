// gif_lzw.cpp: GIF's LZW compression as giflib does it (see gif_lzw.h), so that the bytes are
// the same. giflib's rules, kept here one for one:
//   - the data opens with the code size byte (the pixel bits) and a clear code;
//   - each pixel extends the current string while the table knows the longer one; otherwise the
//     current string's code is written and the pixel starts a new string, and the longer one
//     takes the next free code, unless that would be code 4095: then a clear code is written and
//     the table starts again (giflib never hands out 4095);
//   - after each code written, the code width grows by one bit when the next free code no longer
//     fits it (a clear code included, before the table is reset);
//   - at the end the current string's code, the end code, the last bits padded to a byte;
//   - codes are packed lowest bit first, cut in sub-blocks of 255 bytes, the last one shorter,
//     then an empty block.
// The table is exact (a child array per code, not a hash), so it answers as giflib's does. It
// holds rows (code << 4) rather than codes: the next look-up's address is then one addition
// away from the last load, which is what a pixel costs.
#include "gif_lzw.h"

#include <cstring>

namespace {

enum {
    LZW_CLEAR = 1 << GIF_LZW_BITS,
    LZW_END = LZW_CLEAR + 1,
    LZW_FIRST_FREE = LZW_END + 1,
    LZW_LAST_CODE = 4095,
    LZW_ROW = 1 << GIF_LZW_BITS,                 // children of a code
    LZW_ROOTS_BYTES = LZW_ROW * LZW_ROW * 2,     // the children of codes 0..15
};

} // namespace

void gif_lzw_begin(gif_lzw *z)
{
    z->next_code = LZW_FIRST_FREE;
    z->code_bits = GIF_LZW_BITS + 1;
    z->code_limit = 1 << z->code_bits;
    z->current = -1;
    if (z->child.size() != (size_t)(LZW_LAST_CODE + 1) * LZW_ROW) z->child.assign((size_t)(LZW_LAST_CODE + 1) * LZW_ROW, 0);
    memset(z->child.data(), 0, LZW_ROOTS_BYTES);
    z->packed_used = 0;
    // The clear code that opens the data (the width cannot grow there).
    z->acc = LZW_CLEAR;
    z->acc_bits = z->code_bits;
}

void gif_lzw_pixels(gif_lzw *z, const uint8_t *pixels, size_t n)
{
    if (n == 0) return;
    // Room for every code these pixels can write: at most one a pixel and a clear code every
    // few thousand, 12 bits each, and the 8 bytes a store writes at once.
    if (z->packed.size() < z->packed_used + 2 * n + 16) z->packed.resize(z->packed_used + 2 * n + 16);
    uint8_t *out = z->packed.data() + z->packed_used;

    uint16_t *const child = z->child.data();
    int cur = z->current, next = z->next_code, width = z->code_bits, limit = z->code_limit;
    uint64_t acc = z->acc;
    int acc_bits = z->acc_bits;
    // Writes one code, lowest bit first as giflib does: the whole bytes go out at once, with
    // no branch on how many there are (8 bytes stored, the pointer moved by the whole ones; the
    // room above leaves space for the store).
    auto put = [&](int code) {
        acc |= (uint64_t)code << acc_bits;
        acc_bits += width;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        memcpy(out, &acc, 8);
        int whole = acc_bits >> 3;
        out += whole;
        acc >>= 8 * whole;
        acc_bits &= 7;
#else
        for (; acc_bits >= 8; acc_bits -= 8, acc >>= 8) *out++ = (uint8_t)acc;
#endif
        if (next >= limit && code <= LZW_LAST_CODE) limit = 1 << ++width;
    };
    size_t i = 0;
    if (cur < 0) cur = (pixels[i++] & (LZW_ROW - 1)) * LZW_ROW;
    // The string's row as an unsigned word: a pixel costs the chain of its look-up's load, the
    // next address depending on the last load only (a string's end, every ten pixels or so in a
    // lattice's picture, costs a branch mispredicted).
    size_t row = (size_t)cur;
    for (; i < n; ++i) {
        size_t p = pixels[i] & (LZW_ROW - 1);
        // The pixel's column is known before the last load ends; kept apart from the string's
        // row (an empty asm the compiler cannot see through) so that the load's address is that
        // load's own addition, not two more steps on the chain from the last one.
        uint16_t *column = child + p;
#if defined(__GNUC__)
        __asm__("" : "+r"(column));
#endif
        size_t longer = column[row];
        if (longer) {
            row = longer;
            continue;
        }
        put((int)(row / LZW_ROW));
        if (next >= LZW_LAST_CODE) {
            put(LZW_CLEAR);
            next = LZW_FIRST_FREE;
            width = GIF_LZW_BITS + 1;
            limit = 1 << width;
            memset(child, 0, LZW_ROOTS_BYTES);
        } else {
            column[row] = (uint16_t)(next * LZW_ROW);
            memset(&child[(size_t)next * LZW_ROW], 0, LZW_ROW * sizeof(uint16_t));
            ++next;
        }
        row = p * LZW_ROW;
    }
    z->current = (int)row;
    z->next_code = next;
    z->code_bits = width;
    z->code_limit = limit;
    z->acc = acc;
    z->acc_bits = acc_bits;
    z->packed_used = (size_t)(out - z->packed.data());
}

void gif_lzw_end(gif_lzw *z, std::vector<uint8_t> *out)
{
    // The last string and the end code, then the bits left over, padded to a byte.
    if (z->packed.size() < z->packed_used + 8) z->packed.resize(z->packed_used + 8);
    auto put = [z](int code) {
        z->acc |= (uint64_t)code << z->acc_bits;
        z->acc_bits += z->code_bits;
        while (z->acc_bits >= 8) {
            z->packed[z->packed_used++] = (uint8_t)z->acc;
            z->acc >>= 8;
            z->acc_bits -= 8;
        }
        if (z->next_code >= z->code_limit && code <= LZW_LAST_CODE) z->code_limit = 1 << ++z->code_bits;
    };
    put(z->current / LZW_ROW);
    put(LZW_END);
    if (z->acc_bits > 0) z->packed[z->packed_used++] = (uint8_t)z->acc;
    z->acc = 0;
    z->acc_bits = 0;
    size_t n = z->packed_used;
    size_t at = out->size();
    out->resize(at + 1 + n + n / 255 + 2);
    uint8_t *p = out->data() + at;
    *p++ = GIF_LZW_BITS;
    for (size_t k = 0; k < n; k += 255) {
        size_t len = n - k < 255 ? n - k : 255;
        *p++ = (uint8_t)len;
        memcpy(p, &z->packed[k], len);
        p += len;
    }
    *p++ = 0;
    out->resize((size_t)(p - out->data()));
}
