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
    LZW_PIECE = 1 << 14,                         // pixels compressed between two checks of the room
};

// Room for `more` bytes past those written; the pointer to the next.
uint8_t *room(gif_lzw *z, size_t more)
{
    if (z->out->size() < z->used + more) z->out->resize(z->used + more);
    return z->out->data() + z->used;
}

} // namespace

void gif_lzw_prepare(gif_lzw *z)
{
    if (!z->child) z->child.reset(new uint16_t[(size_t)(LZW_LAST_CODE + 1) * LZW_ROW]);
}

void gif_lzw_begin(gif_lzw *z, std::vector<uint8_t> *out)
{
    z->next_code = LZW_FIRST_FREE;
    z->code_bits = GIF_LZW_BITS + 1;
    z->code_limit = 1 << z->code_bits;
    z->current = -1;
    gif_lzw_prepare(z);
    memset(z->child.get(), 0, LZW_ROOTS_BYTES);
    // The code size byte, then the codes.
    out->push_back(GIF_LZW_BITS);
    z->out = out;
    z->base = z->used = out->size();
    // The clear code that opens the data (the width cannot grow there).
    z->acc = LZW_CLEAR;
    z->acc_bits = z->code_bits;
}

// ---- the compression loop ----
//
// An encoder's state is held in a lane while its pixels are compressed; the loop steps each of
// K lanes by one pixel in turn (K = 1 for an image alone). A lane's look-up chain depends on
// its own loads only, so the lanes' loads overlap.

namespace {

struct lzw_lane {
    uint16_t *child;
    uint8_t *out;
    size_t row; // the string's row, as an unsigned word: the next address is one addition away
    uint64_t acc;
    int acc_bits, next, width, limit;
};

inline void lane_open(lzw_lane *l, gif_lzw *z, size_t n)
{
    // Room for every code these pixels can write: at most one a pixel and a clear code every
    // few thousand, 12 bits each, and the 8 bytes a store writes at once.
    l->out = room(z, 2 * n + 16);
    l->child = z->child.get();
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
    z->used = (size_t)(l->out - z->out->data());
}

// Writes one code, lowest bit first as giflib does: the whole bytes go out at once, with no
// branch on how many there are (8 bytes stored, the pointer moved by the whole ones; the room
// made in lane_open leaves space for the store).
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
            // The pixel's column is known before the last load ends; kept apart from the
            // string's row (an empty asm the compiler cannot see through) so that the load's
            // address is that load's own addition, not two more steps on the chain from the last
            // one. A string's end, every ten pixels or so in a lattice's picture, costs a branch
            // mispredicted.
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

void pixels_piece(gif_lzw *z, const uint8_t *pixels, size_t n)
{
    // An image's first pixel only starts its string.
    if (z->current < 0 && n > 0) {
        z->current = (int)((pixels[0] & (LZW_ROW - 1)) * LZW_ROW);
        ++pixels, --n;
    }
    run_lanes<1>(&z, &pixels, n);
}

} // namespace

void gif_lzw_pixels(gif_lzw *z, const uint8_t *pixels, size_t n)
{
    // In pieces, so that the room made for the worst case stays small beside the image.
    for (; n > LZW_PIECE; pixels += LZW_PIECE, n -= LZW_PIECE) pixels_piece(z, pixels, LZW_PIECE);
    if (n > 0) pixels_piece(z, pixels, n);
}

void gif_lzw_end(gif_lzw *z)
{
    // The last string and the end code, then the bits left over, padded to a byte.
    room(z, 16);
    std::vector<uint8_t> &out = *z->out;
    auto put = [z, &out](int code) {
        z->acc |= (uint64_t)code << z->acc_bits;
        z->acc_bits += z->code_bits;
        while (z->acc_bits >= 8) {
            out[z->used++] = (uint8_t)z->acc;
            z->acc >>= 8;
            z->acc_bits -= 8;
        }
        if (z->next_code >= z->code_limit && code <= LZW_LAST_CODE) z->code_limit = 1 << ++z->code_bits;
    };
    put(z->current / LZW_ROW);
    put(LZW_END);
    if (z->acc_bits > 0) out[z->used++] = (uint8_t)z->acc;
    z->acc = 0;
    z->acc_bits = 0;
    // Cut in blocks where they are: each block of 255 bytes moves right by the length bytes
    // before it, the last first, so that none is overwritten before it has moved.
    const size_t n = z->used - z->base, blocks = (n + 254) / 255;
    out.resize(z->base + n + blocks + 1);
    uint8_t *p = out.data() + z->base;
    for (size_t k = blocks; k-- > 0;) {
        const size_t len = std::min((size_t)255, n - 255 * k);
        memmove(p + 256 * k + 1, p + 255 * k, len);
        p[256 * k] = (uint8_t)len;
    }
    p[n + blocks] = 0;
    z->out = nullptr;
}

void gif_lzw_pixels_together(gif_lzw *const *z, const uint8_t *const *pixels, size_t n, int count)
{
    if (n == 0 || count <= 0) return;
    if (count == 1) {
        gif_lzw_pixels(z[0], pixels[0], n);
        return;
    }
    if (n > LZW_PIECE) {
        // In pieces, as gif_lzw_pixels (only the first can start an image).
        const uint8_t *px[GIF_LZW_TOGETHER];
        for (size_t at = 0; at < n; at += LZW_PIECE) {
            for (int k = 0; k < count; ++k) px[k] = pixels[k] + at;
            gif_lzw_pixels_together(z, px, std::min((size_t)LZW_PIECE, n - at), count);
        }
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
    // Each image is given in pieces as long as can be, since a call of the loop costs some
    // pixels' worth: the whole image when it is not zoomed (its rows follow each other), else
    // one row widened and repeated zoom times in its encoder's line. A place is the image's
    // next piece (rows [y, y_end)) and the pixels of it done (x of len).
    struct place {
        int image;
        int y;
        size_t x, len;
        const uint8_t *piece;
    };
    for (; count > GIF_LZW_TOGETHER; count -= GIF_LZW_TOGETHER, z += GIF_LZW_TOGETHER, images += GIF_LZW_TOGETHER, out += GIF_LZW_TOGETHER)
        gif_lzw_images(z, images, out, GIF_LZW_TOGETHER);
    place at[GIF_LZW_TOGETHER];
    gif_lzw *lz[GIF_LZW_TOGETHER];
    // The piece that starts at row a->y; false past the last row.
    auto load_piece = [&](place *a) {
        const gif_lzw_image &im = images[a->image];
        if (a->y >= im.height) return false;
        const size_t width = (size_t)im.width, zoom = (size_t)im.zoom;
        const uint8_t *src = im.pixels + (size_t)a->y * width;
        a->x = 0;
        if (zoom == 1) {
            a->len = width * (size_t)im.height;
            a->y = im.height;
            a->piece = src;
            return true;
        }
        const size_t wide = width * zoom;
        a->len = wide * zoom;
        std::vector<uint8_t> &line = z[a->image]->line;
        if (line.size() < a->len) line.resize(a->len);
        uint8_t *p = line.data();
        for (size_t x = 0; x < width; ++x, p += zoom) memset(p, src[x], zoom);
        for (size_t r = 1; r < zoom; ++r) memcpy(line.data() + r * wide, line.data(), wide);
        a->y += 1;
        a->piece = line.data();
        return true;
    };
    int active = 0;
    for (int k = 0; k < count; ++k) {
        if (images[k].width < 1 || images[k].height < 1 || images[k].zoom < 1) continue; // no pixel: no image
        gif_lzw_begin(z[k], out[k]);
        at[active] = {k, 0, 0, 0, nullptr};
        load_piece(&at[active]);
        ++active;
    }
    while (active > 0) {
        size_t m = at[0].len - at[0].x;
        for (int k = 1; k < active; ++k) m = std::min(m, at[k].len - at[k].x);
        const uint8_t *px[GIF_LZW_TOGETHER];
        for (int k = 0; k < active; ++k) {
            lz[k] = z[at[k].image];
            px[k] = at[k].piece + at[k].x;
        }
        gif_lzw_pixels_together(lz, px, m, active);
        for (int k = 0; k < active;) {
            place *a = &at[k];
            a->x += m;
            if (a->x == a->len && !load_piece(a)) {
                gif_lzw_end(z[a->image]);
                at[k] = at[--active];
                continue;
            }
            ++k;
        }
    }
}
