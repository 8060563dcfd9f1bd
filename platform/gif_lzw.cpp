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

#include <algorithm>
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

// ---- several images at once ----
//
// The same rules as gif_lzw_pixels, for one encoder's state held in a lane; the loop below
// steps each lane by one pixel in turn. A lane's look-up chain is that of gif_lzw_pixels, and
// the lanes' chains do not depend on each other, so their loads overlap.

namespace {

struct lzw_lane {
    uint16_t *child;
    uint8_t *out;
    size_t row;
    uint64_t acc;
    int acc_bits, next, width, limit;
};

inline void lane_open(lzw_lane *l, gif_lzw *z, size_t n)
{
    if (z->packed.size() < z->packed_used + 2 * n + 16) z->packed.resize(z->packed_used + 2 * n + 16);
    l->child = z->child.data();
    l->out = z->packed.data() + z->packed_used;
    l->row = (size_t)z->current;
    l->acc = z->acc;
    l->acc_bits = z->acc_bits;
    l->next = z->next_code;
    l->width = z->code_bits;
    l->limit = z->code_limit;
}

inline void lane_close(const lzw_lane *l, gif_lzw *z)
{
    z->current = (int)l->row;
    z->next_code = l->next;
    z->code_bits = l->width;
    z->code_limit = l->limit;
    z->acc = l->acc;
    z->acc_bits = l->acc_bits;
    z->packed_used = (size_t)(l->out - z->packed.data());
}

inline void lane_put(lzw_lane *l, int code)
{
    l->acc |= (uint64_t)code << l->acc_bits;
    l->acc_bits += l->width;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    memcpy(l->out, &l->acc, 8);
    int whole = l->acc_bits >> 3;
    l->out += whole;
    l->acc >>= 8 * whole;
    l->acc_bits &= 7;
#else
    for (; l->acc_bits >= 8; l->acc_bits -= 8, l->acc >>= 8) *l->out++ = (uint8_t)l->acc;
#endif
    if (l->next >= l->limit && code <= LZW_LAST_CODE) l->limit = 1 << ++l->width;
}

// The string ended before pixel p (its column in the table): its code goes out, and the longer
// string takes the next code or the table starts again.
inline void lane_string_end(lzw_lane *l, uint16_t *column, size_t p)
{
    lane_put(l, (int)(l->row / LZW_ROW));
    if (l->next >= LZW_LAST_CODE) {
        lane_put(l, LZW_CLEAR);
        l->next = LZW_FIRST_FREE;
        l->width = GIF_LZW_BITS + 1;
        l->limit = 1 << l->width;
        memset(l->child, 0, LZW_ROOTS_BYTES);
    } else {
        column[l->row] = (uint16_t)(l->next * LZW_ROW);
        memset(&l->child[(size_t)l->next * LZW_ROW], 0, LZW_ROW * sizeof(uint16_t));
        ++l->next;
    }
    l->row = p * LZW_ROW;
}

template <int K>
void run_lanes(gif_lzw *const *z, const uint8_t *const *pixels, size_t n)
{
    lzw_lane lane[K];
    const uint8_t *px[K];
    for (int k = 0; k < K; ++k) {
        lane_open(&lane[k], z[k], n);
        px[k] = pixels[k];
    }
    for (size_t i = 0; i < n; ++i) {
#if defined(__GNUC__)
#pragma GCC unroll 4
#endif
        for (int k = 0; k < K; ++k) {
            size_t p = px[k][i] & (LZW_ROW - 1);
            uint16_t *column = lane[k].child + p;
#if defined(__GNUC__)
            __asm__("" : "+r"(column));
#endif
            size_t longer = column[lane[k].row];
            if (__builtin_expect(longer != 0, 1)) lane[k].row = longer;
            else lane_string_end(&lane[k], column, p);
        }
    }
    for (int k = 0; k < K; ++k) lane_close(&lane[k], z[k]);
}

} // namespace

void gif_lzw_pixels_together(gif_lzw *const *z, const uint8_t *const *pixels, size_t n, int count)
{
    if (n == 0 || count <= 0) return;
    if (count == 1) {
        gif_lzw_pixels(z[0], pixels[0], n);
        return;
    }
    // An image's first pixel only starts its string: done alone, so that every lane of the loop
    // extends one. Lanes that started so run one pixel ahead of the others, whose last pixel is
    // then done alone.
    const uint8_t *px[GIF_LZW_TOGETHER];
    bool behind[GIF_LZW_TOGETHER];
    bool any_started = false;
    for (int k = 0; k < count; ++k) {
        px[k] = pixels[k];
        behind[k] = z[k]->current >= 0;
        if (!behind[k]) {
            gif_lzw_pixels(z[k], pixels[k], 1);
            ++px[k];
            any_started = true;
        }
    }
    size_t m = any_started ? n - 1 : n;
    switch (count) {
    case 2: run_lanes<2>(z, px, m); break;
    case 3: run_lanes<3>(z, px, m); break;
    default: run_lanes<4>(z, px, m); break;
    }
    if (any_started)
        for (int k = 0; k < count; ++k)
            if (behind[k]) gif_lzw_pixels(z[k], pixels[k] + n - 1, 1);
}

void gif_lzw_images(gif_lzw *const *z, const gif_lzw_image *images, std::vector<uint8_t> *const *out, int count)
{
    // Each image's place: its row y (widened into its encoder's line when zoomed), shown for
    // the rep-th time, x pixels of it done.
    struct place {
        int image;
        int y, rep;
        size_t x, len;
        const uint8_t *row;
    };
    for (; count > GIF_LZW_TOGETHER; count -= GIF_LZW_TOGETHER, z += GIF_LZW_TOGETHER, images += GIF_LZW_TOGETHER, out += GIF_LZW_TOGETHER)
        gif_lzw_images(z, images, out, GIF_LZW_TOGETHER);
    place at[GIF_LZW_TOGETHER];
    gif_lzw *lz[GIF_LZW_TOGETHER];
    auto load_row = [&](place *a) {
        const gif_lzw_image &im = images[a->image];
        const uint8_t *src = im.pixels + (size_t)a->y * (size_t)im.width;
        a->len = (size_t)im.width * (size_t)im.zoom;
        if (im.zoom > 1) {
            std::vector<uint8_t> &line = z[a->image]->line;
            if (line.size() < a->len) line.resize(a->len);
            uint8_t *p = line.data();
            for (int x = 0; x < im.width; ++x, p += im.zoom) memset(p, src[x], (size_t)im.zoom);
            src = line.data();
        }
        a->row = src;
    };
    int active = 0;
    for (int k = 0; k < count; ++k) {
        if (images[k].width < 1 || images[k].height < 1 || images[k].zoom < 1) continue; // no pixel: no image
        gif_lzw_begin(z[k]);
        at[active] = {k, 0, 0, 0, 0, nullptr};
        load_row(&at[active]);
        ++active;
    }
    while (active > 0) {
        size_t m = at[0].len - at[0].x;
        for (int k = 1; k < active; ++k) m = std::min(m, at[k].len - at[k].x);
        const uint8_t *px[GIF_LZW_TOGETHER];
        for (int k = 0; k < active; ++k) {
            lz[k] = z[at[k].image];
            px[k] = at[k].row + at[k].x;
        }
        gif_lzw_pixels_together(lz, px, m, active);
        for (int k = 0; k < active;) {
            place *a = &at[k];
            a->x += m;
            if (a->x == a->len) {
                const gif_lzw_image &im = images[a->image];
                a->x = 0;
                if (++a->rep == im.zoom) {
                    a->rep = 0;
                    if (++a->y == im.height) {
                        gif_lzw_end(z[a->image], out[a->image]);
                        at[k] = at[--active];
                        continue;
                    }
                    load_row(a);
                }
            }
            ++k;
        }
    }
}
