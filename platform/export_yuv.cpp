// export_yuv.cpp: palette pictures as yuv420p planes for the video export (see export_yuv.h):
// luma a table lookup a pixel, made once for each row of the box and copied for the rows zoom
// repeats; chroma one lookup of a 2 x 2 block's four indices; where the processor has SSSE3,
// both 16 indices at a time (pshufb of the 16 palette entries), the rest of a row as above.
#include "export_yuv.h"

#include <cassert>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define XY_X86 1
#endif

void xy_make_table(const uint32_t palette[16], xy_table *tab)
{
    xy_table &t = *tab;
    for (int i = 0; i < 16; ++i) {
        double r = (palette[i] >> 16) & 255, g = (palette[i] >> 8) & 255, b = palette[i] & 255;
        double y = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255;
        double u = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255;
        double v = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255;
        t.y[i] = (uint8_t)(y + 0.5);
        t.u256[i] = (int32_t)(u * 256 + 0.5);
        t.v256[i] = (int32_t)(v * 256 + 0.5);
    }
    for (int plane = 0; plane < 2; ++plane) {
        const int32_t *c = plane == 0 ? t.u256 : t.v256;
        for (int i = 0; i < 16; ++i) {
            t.high[plane][i] = (uint8_t)(c[i] >> 8);
            t.low[plane][i] = (uint8_t)(c[i] & 255);
        }
        for (int k = 0; k < 1 << 16; ++k) {
            int32_t sum = c[k & 15] + c[(k >> 4) & 15] + c[(k >> 8) & 15] + c[k >> 12];
            t.block[plane][k] = (uint8_t)((sum + 512) >> 10);
        }
    }
}

namespace {

// Row y of the picture as palette indices, out_w wide, colour 0 in the padding.
void plain_row(const xy_picture *p, int y, uint8_t *row)
{
    int pic_w = p->width * p->zoom, pic_h = p->height * p->zoom;
    memset(row, 0, (size_t)p->out_w);
    if (y >= pic_h) return;
    const uint8_t *src = &p->box[(size_t)(y / p->zoom) * p->width];
    for (int x = 0; x < pic_w; ++x) row[x] = src[x / p->zoom];
}

// Row y of the picture as palette indices, out_w wide: the box's own row where it needs no
// zoom nor padding, else made in row.
const uint8_t *index_row(const xy_picture *p, int y, uint8_t *row)
{
    int pic_w = p->width * p->zoom;
    if (y >= p->height * p->zoom) {
        memset(row, 0, (size_t)p->out_w);
        return row;
    }
    const uint8_t *src = &p->box[(size_t)(y / p->zoom) * p->width];
    if (p->zoom == 1 && p->out_w == pic_w) return src;
    uint8_t *q = row;
    switch (p->zoom) {
    case 1: memcpy(q, src, (size_t)p->width); break;
    case 2:
        for (int x = 0; x < p->width; ++x, q += 2) q[0] = q[1] = src[x];
        break;
    case 3:
        for (int x = 0; x < p->width; ++x, q += 3) q[0] = q[1] = q[2] = src[x];
        break;
    case 4:
        for (int x = 0; x < p->width; ++x, q += 4) memset(q, src[x], 4);
        break;
    default:
        for (int x = 0; x < p->width; ++x, q += p->zoom) memset(q, src[x], (size_t)p->zoom);
    }
    if (p->out_w > pic_w) memset(row + pic_w, 0, (size_t)(p->out_w - pic_w));
    return row;
}

#if XY_X86
bool have_ssse3()
{
    static const bool yes = __builtin_cpu_supports("ssse3");
    return yes;
}

// Luma of the first n - n % 16 indices of row; returns how many it did.
__attribute__((target("ssse3"))) int luma_simd(const uint8_t *row, int n, const uint8_t *ty, uint8_t *out)
{
    const __m128i table = _mm_loadu_si128((const __m128i *)ty), nibble = _mm_set1_epi8(15);
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        __m128i i = _mm_and_si128(_mm_loadu_si128((const __m128i *)(row + x)), nibble);
        _mm_storeu_si128((__m128i *)(out + x), _mm_shuffle_epi8(table, i));
    }
    return x;
}

// Eight blocks' chroma as 16-bit lanes: a block's sum 256 H + L (H and L the sums of its four
// high and low bytes) rounds to (H + ((L + 512) >> 8)) >> 2, every step within 16 bits.
__attribute__((target("ssse3"))) inline __m128i chroma_eight(const uint8_t *a, const uint8_t *b, __m128i th,
                                                             __m128i tl)
{
    const __m128i nibble = _mm_set1_epi8(15), ones = _mm_set1_epi8(1), half_unit = _mm_set1_epi16(512);
    __m128i i = _mm_and_si128(_mm_loadu_si128((const __m128i *)a), nibble);
    __m128i j = _mm_and_si128(_mm_loadu_si128((const __m128i *)b), nibble);
    __m128i h = _mm_add_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(th, i), ones),
                              _mm_maddubs_epi16(_mm_shuffle_epi8(th, j), ones));
    __m128i l = _mm_add_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(tl, i), ones),
                              _mm_maddubs_epi16(_mm_shuffle_epi8(tl, j), ones));
    l = _mm_srli_epi16(_mm_add_epi16(l, half_unit), 8);
    return _mm_srli_epi16(_mm_add_epi16(h, l), 2);
}

// Chroma of the first half - half % 16 blocks of two rows; returns how many it did.
__attribute__((target("ssse3"))) int chroma_simd(const uint8_t *up, const uint8_t *down, int half,
                                                 const uint8_t *high, const uint8_t *low, uint8_t *out)
{
    const __m128i th = _mm_loadu_si128((const __m128i *)high), tl = _mm_loadu_si128((const __m128i *)low);
    int x = 0;
    for (; x + 16 <= half; x += 16) {
        __m128i a = chroma_eight(up + 2 * x, down + 2 * x, th, tl);
        __m128i b = chroma_eight(up + 2 * x + 16, down + 2 * x + 16, th, tl);
        _mm_storeu_si128((__m128i *)(out + x), _mm_packus_epi16(a, b));
    }
    return x;
}
#endif

} // namespace

void xy_luma_rows_plain(const xy_picture *p, const xy_table *t, int y0, int y1, uint8_t *out)
{
    std::vector<uint8_t> row((size_t)p->out_w);
    for (int y = y0; y < y1; ++y, out += p->out_w) {
        plain_row(p, y, row.data());
        for (int x = 0; x < p->out_w; ++x) out[x] = t->y[row[(size_t)x] & 15];
    }
}

void xy_chroma_rows_plain(const xy_picture *p, const xy_table *t, int plane, int c0, int c1, uint8_t *out)
{
    const int32_t *c = plane == 0 ? t->u256 : t->v256;
    std::vector<uint8_t> row((size_t)p->out_w), below((size_t)p->out_w);
    for (int cy = c0; cy < c1; ++cy, out += p->out_w / 2) {
        plain_row(p, 2 * cy, row.data());
        plain_row(p, 2 * cy + 1, below.data());
        for (int x = 0; x < p->out_w; x += 2) {
            int32_t sum = c[row[(size_t)x] & 15] + c[row[(size_t)x + 1] & 15] + c[below[(size_t)x] & 15] +
                          c[below[(size_t)x + 1] & 15];
            out[x / 2] = (uint8_t)((sum + 512) >> 10);
        }
    }
}

// A picture row that repeats the row above it (the same row of the box, zoomed) is a copy of
// the row made for it.
void xy_luma_rows(const xy_picture *p, const xy_table *t, int y0, int y1, uint8_t *out, uint8_t *rows)
{
    assert(p->out_w % 2 == 0 && p->out_h % 2 == 0);
    int w = p->out_w, pic_h = p->height * p->zoom;
    const uint8_t *ty = t->y;
    for (int y = y0; y < y1; ++y, out += w) {
        bool repeat = y > y0 && (y >= pic_h ? y - 1 >= pic_h : y / p->zoom == (y - 1) / p->zoom);
        if (repeat) {
            memcpy(out, out - w, (size_t)w);
            continue;
        }
        const uint8_t *row = index_row(p, y, rows);
        int x = 0;
#if XY_X86
        if (have_ssse3()) x = luma_simd(row, w, ty, out);
#endif
        for (; x < w; ++x) out[x] = ty[row[x] & 15];
    }
}

void xy_chroma_rows(const xy_picture *p, const xy_table *t, int plane, int c0, int c1, uint8_t *out,
                    uint8_t *rows)
{
    assert(p->out_w % 2 == 0 && p->out_h % 2 == 0 && (plane == 0 || plane == 1));
    int w = p->out_w, half = w / 2, pic_h = p->height * p->zoom;
    const uint8_t *block = t->block[plane];
    // Which rows of the box (or -1: padding) a chroma row's two picture rows show.
    auto source = [&](int y) { return y >= pic_h ? -1 : y / p->zoom; };
    for (int cy = c0; cy < c1; ++cy, out += half) {
        int a = source(2 * cy), b = source(2 * cy + 1);
        if (cy > c0 && a == source(2 * cy - 2) && b == source(2 * cy - 1)) {
            memcpy(out, out - half, (size_t)half);
            continue;
        }
        const uint8_t *up = index_row(p, 2 * cy, rows);
        const uint8_t *down = index_row(p, 2 * cy + 1, rows + w + 16);
        int x = 0;
#if XY_X86
        if (have_ssse3()) x = chroma_simd(up, down, half, t->high[plane], t->low[plane], out);
#endif
        for (; x < half; ++x) {
            unsigned k = (up[2 * x] & 15u) | (up[2 * x + 1] & 15u) << 4 | (down[2 * x] & 15u) << 8 |
                         (down[2 * x + 1] & 15u) << 12;
            out[x] = block[k];
        }
    }
}
