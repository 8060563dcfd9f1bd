// gif_changes.cpp: the changed rectangle of a GIF frame, found against the kept copy of the box
// (see gif_changes.h for the row ranges that let most of it be read from the screen alone).
//
// Rows are compared whole first (most of the screen around a lattice does not change); only a
// changed row is searched for its ends, and only beyond the columns the rows before it found.
// A changed row is copied within the columns found so far: outside them it is as it was.
#include "gif_changes.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define GIF_CHANGES_AVX2 1
#endif

namespace {

// The first byte where a[0, n) and b[0, n) differ, or n; 16 bytes at a time.
int first_difference(const uint8_t *a, const uint8_t *b, int n)
{
    int x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= n; x += 16) {
        __m128i eq = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(a + x)), _mm_loadu_si128((const __m128i *)(b + x)));
        unsigned differ = ~(unsigned)_mm_movemask_epi8(eq) & 0xFFFF;
        if (differ) return x + __builtin_ctz(differ);
    }
#endif
    for (; x < n; ++x)
        if (a[x] != b[x]) return x;
    return n;
}

// The last byte where a[from, n) and b[from, n) differ, or from - 1; 16 bytes at a time.
int last_difference(const uint8_t *a, const uint8_t *b, int from, int n)
{
    int x = n;
#if defined(__SSE2__)
    for (; x - 16 >= from; x -= 16) {
        __m128i eq = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(a + x - 16)), _mm_loadu_si128((const __m128i *)(b + x - 16)));
        unsigned differ = ~(unsigned)_mm_movemask_epi8(eq) & 0xFFFF;
        if (differ) return x - 16 + 31 - __builtin_clz(differ);
    }
#endif
    for (--x; x >= from; --x)
        if (a[x] != b[x]) return x;
    return from - 1;
}

// Whether the n bytes at p are all c: the screen alone is read, half what a comparison with
// the copy reads.
bool all_of_plain(const uint8_t *p, int n, uint8_t c)
{
    int x = 0;
#if defined(__SSE2__)
    const __m128i v = _mm_set1_epi8((char)c);
    for (; x + 16 <= n; x += 16)
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(p + x)), v)) != 0xFFFF) return false;
#endif
    for (; x < n; ++x)
        if (p[x] != c) return false;
    return true;
}

#if defined(GIF_CHANGES_AVX2)
__attribute__((target("avx2"))) bool all_of_avx2(const uint8_t *p, int n, uint8_t c)
{
    const __m256i v = _mm256_set1_epi8((char)c);
    int x = 0;
    for (; x + 128 <= n; x += 128) {
        __m256i a = _mm256_xor_si256(_mm256_loadu_si256((const __m256i *)(p + x)), v);
        __m256i b = _mm256_xor_si256(_mm256_loadu_si256((const __m256i *)(p + x + 32)), v);
        __m256i d = _mm256_xor_si256(_mm256_loadu_si256((const __m256i *)(p + x + 64)), v);
        __m256i e = _mm256_xor_si256(_mm256_loadu_si256((const __m256i *)(p + x + 96)), v);
        __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(d, e));
        if (!_mm256_testz_si256(any, any)) return false;
    }
    for (; x + 32 <= n; x += 32) {
        __m256i a = _mm256_xor_si256(_mm256_loadu_si256((const __m256i *)(p + x)), v);
        if (!_mm256_testz_si256(a, a)) return false;
    }
    for (; x < n; ++x)
        if (p[x] != c) return false;
    return true;
}

__attribute__((target("avx512f,avx512bw"))) bool all_of_avx512(const uint8_t *p, int n, uint8_t c)
{
    const __m512i v = _mm512_set1_epi8((char)c);
    int x = 0;
    for (; x + 256 <= n; x += 256) {
        __m512i a = _mm512_xor_si512(_mm512_loadu_si512(p + x), v);
        __m512i b = _mm512_xor_si512(_mm512_loadu_si512(p + x + 64), v);
        __m512i d = _mm512_xor_si512(_mm512_loadu_si512(p + x + 128), v);
        __m512i e = _mm512_xor_si512(_mm512_loadu_si512(p + x + 192), v);
        __m512i any = _mm512_or_si512(_mm512_or_si512(a, b), _mm512_or_si512(d, e));
        if (_mm512_test_epi64_mask(any, any)) return false;
    }
    for (; x + 64 <= n; x += 64) {
        __m512i a = _mm512_xor_si512(_mm512_loadu_si512(p + x), v);
        if (_mm512_test_epi64_mask(a, a)) return false;
    }
    if (x < n) {
        // The last bytes under a mask: no loop of single bytes.
        const __mmask64 tail = (1ull << (n - x)) - 1;
        if (_mm512_mask_cmpneq_epi8_mask(tail, _mm512_maskz_loadu_epi8(tail, p + x), v)) return false;
    }
    return true;
}
#endif

bool have_avx2 = false, have_avx512 = false;

// Row y of the box (src) is as the copy keeps it: its range compared with the copy, the rest
// with the row's colour.
template <bool (*all_of)(const uint8_t *, int, uint8_t)>
inline bool row_unchanged(const gif_changes *c, int y, const uint8_t *src, const uint8_t *last)
{
    const int w = c->width, lo = c->drawn_lo[(size_t)y], hi = c->drawn_hi[(size_t)y];
    const uint8_t fill = c->fill[(size_t)y];
    if (lo >= hi) return all_of(src, w, fill);
    return memcmp(src + lo, last + lo, (size_t)(hi - lo)) == 0 && all_of(src, lo, fill) && all_of(src + hi, w - hi, fill);
}

// The range of a row of the first box: the columns between its first and its last pixel of
// another colour than its last pixel's.
void find_range(gif_changes *c, int y, const uint8_t *row)
{
    const int w = c->width;
    const uint8_t fill = row[w - 1];
    int lo = 0, hi = w;
    while (lo < w && row[lo] == fill) ++lo;
    while (hi > lo && row[hi - 1] == fill) --hi;
    c->fill[(size_t)y] = fill;
    c->drawn_lo[(size_t)y] = lo < hi ? lo : 0;
    c->drawn_hi[(size_t)y] = lo < hi ? hi : 0;
}

// The parts of the rows outside their ranges, each of which must be its row's colour for the row
// to be as kept, checked in runs as long as memory allows: where the box's rows lie one after
// another (a box as wide as the screen), a row's part right of its range and the next row's left
// of it are one stretch, so that the background around a lattice is a few long reads rather than
// a few short ones a row. outside_ok[y] is set to whether row y's parts are known to be its colour
// (a run that is not clears it for every row it spans, which are then looked at one by one).
template <bool (*all_of)(const uint8_t *, int, uint8_t)>
void check_outside(gif_changes *c, uint8_t *const *rows, int x0, int y0, int y1)
{
    const int w = c->width;
    uint8_t *ok = c->outside_ok.data();
    const int32_t *const drawn_lo = c->drawn_lo.data(), *const drawn_hi = c->drawn_hi.data();
    const uint8_t *const fills = c->fill.data();
    memset(ok + y0, 1, (size_t)(y1 - y0));
    const uint8_t *run = nullptr;    // the run being gathered: run[0, run_len), of colour run_fill,
    size_t run_len = 0;              // over rows run_first..run_last
    uint8_t run_fill = 0;
    int run_first = 0, run_last = 0;
    auto flush = [&] {
        // A run is at most a whole box, which has fewer than 2^31 pixels (its sides fit a GIF's).
        if (run_len > 0 && !all_of(run, (int)run_len, run_fill)) memset(ok + run_first, 0, (size_t)(run_last - run_first + 1));
        run_len = 0;
    };
    auto add = [&](const uint8_t *p, int n, uint8_t fill, int y) {
        if (n <= 0) return;
        if (run_len > 0 && p == run + run_len && fill == run_fill) {
            run_len += (size_t)n;
            run_last = y;
            return;
        }
        flush();
        run = p, run_len = (size_t)n, run_fill = fill, run_first = run_last = y;
    };
    for (int y = y0; y < y1; ++y) {
        const uint8_t *src = rows[y] + x0;
        const int lo = drawn_lo[y], hi = drawn_hi[y];
        const uint8_t fill = fills[y];
        if (lo >= hi) {
            add(src, w, fill, y);
        } else {
            add(src, lo, fill, y);
            add(src + hi, w - hi, fill, y);
        }
    }
    flush();
}

// Row y's range grown to hold the columns l..r, just copied into it.
inline void grow_range(gif_changes *c, int y, int l, int r)
{
    int32_t &lo = c->drawn_lo[(size_t)y], &hi = c->drawn_hi[(size_t)y];
    if (lo >= hi) lo = l, hi = r + 1;
    else lo = std::min(lo, l), hi = std::max(hi, r + 1);
}

// The rectangle of rows top..bottom and columns left..right; the top-left pixel when no row
// changed (top < 0).
gif_rect rect_of(int top, int bottom, int left, int right)
{
    if (top < 0) top = bottom = left = right = 0;
    gif_rect r;
    r.left = left, r.top = top, r.width = right - left + 1, r.height = bottom - top + 1;
    return r;
}

// Rows y0..y1-1 compared (the others are as kept), or the whole box the first time.
template <bool (*all_of)(const uint8_t *, int, uint8_t)>
gif_rect update(gif_changes *c, uint8_t *const *rows, int x0, int y0, int y1)
{
    const int w = c->width, h = c->height;
    const bool first = !c->kept;
    int top = -1, bottom = -1, left = w, right = -1;
    if (first) left = 0, right = w - 1, y0 = 0, y1 = h;
    // Runs pay where rows lie one after another; otherwise each row is looked at by itself.
    const bool runs = !first && h > 1 && rows[1] == rows[0] + w;
    if (runs && y0 < y1) check_outside<all_of>(c, rows, x0, y0, y1);
    // The tables' addresses held apart: the copy's stores could otherwise be taken to move them.
    uint8_t *const last = c->last.data();
    const int32_t *const drawn_lo = c->drawn_lo.data(), *const drawn_hi = c->drawn_hi.data();
    const uint8_t *const fills = c->fill.data(), *const outside_ok = c->outside_ok.data();
    for (int y = y0; y < y1; ++y) {
        const uint8_t *src = rows[y] + x0;
        uint8_t *dst = &last[(size_t)y * w];
        if (!first) {
            const int lo = drawn_lo[y], hi = drawn_hi[y];
            // Outside its range the row is known to be its colour, or looked at again here.
            const bool outside = runs && outside_ok[y] != 0;
            if (outside && lo >= hi) continue;   // all of it the row's colour, as kept
            const uint8_t fill = fills[y];
            if (outside ? memcmp(src + lo, dst + lo, (size_t)(hi - lo)) == 0 : row_unchanged<all_of>(c, y, src, dst))
                continue;
            // Beyond the columns found so far the row is usually as it was, which memcmp tells
            // quickest (or, outside the row's range, a look at the screen alone, unless that part
            // is already known to be the row's colour); only a part that differs is searched for
            // its end.
            if (left > 0) {
                const bool same = lo >= hi || left <= lo ? outside || all_of(src, left, fill) : memcmp(dst, src, (size_t)left) == 0;
                if (!same) left = first_difference(src, dst, left);
            }
            int from = std::max(right + 1, left);
            if (from < w) {
                const bool same = lo >= hi || from >= hi ? outside || all_of(src + from, w - from, fill)
                                                        : memcmp(dst + from, src + from, (size_t)(w - from)) == 0;
                if (!same) right = last_difference(src, dst, from, w);
            }
        }
        if (top < 0) top = y;
        bottom = y;
        // The row differs only within [left, right] now.
        memcpy(dst + left, src + left, (size_t)(right - left + 1));
        if (first) find_range(c, y, dst);
        else grow_range(c, y, left, right);
    }
    c->kept = true;
    return rect_of(top, bottom, left, right);
}

// Columns cx0..cx1-1 of rows y0..y1-1 compared with the copy (the rest is as kept): a row that
// differs there is searched for its ends and copied between them, and its range grows to hold
// them, as update's rows do.
gif_rect update_box(gif_changes *c, uint8_t *const *rows, int x0, int y0, int y1, int cx0, int cx1)
{
    const int w = c->width;
    int top = -1, bottom = -1, left = w, right = -1;
    uint8_t *const last = c->last.data();
    for (int y = y0; y < y1; ++y) {
        const uint8_t *src = rows[y] + x0;
        uint8_t *dst = &last[(size_t)y * w];
        if (memcmp(src + cx0, dst + cx0, (size_t)(cx1 - cx0)) == 0) continue;
        const int l = cx0 + first_difference(src + cx0, dst + cx0, cx1 - cx0);
        const int r = last_difference(src, dst, l, cx1);
        memcpy(dst + l, src + l, (size_t)(r - l + 1));
        grow_range(c, y, l, r);
        if (top < 0) top = y;
        bottom = y;
        left = std::min(left, l);
        right = std::max(right, r);
    }
    return rect_of(top, bottom, left, right);
}

} // namespace

void gif_changes_begin(gif_changes *c, int width, int height)
{
#if defined(GIF_CHANGES_AVX2)
    __builtin_cpu_init();
    have_avx2 = __builtin_cpu_supports("avx2");
    have_avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#endif
    c->width = width;
    c->height = height;
    c->kept = false;
    c->last.assign((size_t)width * height, 0);
    c->drawn_lo.assign((size_t)height, 0);
    c->drawn_hi.assign((size_t)height, 0);
    c->fill.assign((size_t)height, 0);
    c->outside_ok.assign((size_t)height, 0);
}

gif_rect gif_changes_update(gif_changes *c, uint8_t *const *rows, int x0)
{
    return gif_changes_update_rows(c, rows, x0, 0, c->height);
}

gif_rect gif_changes_update_rows(gif_changes *c, uint8_t *const *rows, int x0, int y0, int y1)
{
    y0 = std::max(y0, 0);
    y1 = std::min(y1, c->height);
#if defined(GIF_CHANGES_AVX2)
    if (have_avx512 && !c->plain && !c->avx2_only) return update<all_of_avx512>(c, rows, x0, y0, y1);
    if (have_avx2 && !c->plain) return update<all_of_avx2>(c, rows, x0, y0, y1);
#endif
    return update<all_of_plain>(c, rows, x0, y0, y1);
}

gif_rect gif_changes_update_box(gif_changes *c, uint8_t *const *rows, int x0, int y0, int y1, int cx0, int cx1)
{
    y0 = std::max(y0, 0);
    y1 = std::min(y1, c->height);
    cx0 = std::max(cx0, 0);
    cx1 = std::min(cx1, c->width);
    if (!c->kept) return gif_changes_update(c, rows, x0);
    if (y0 >= y1 || cx0 >= cx1) return update_box(c, rows, x0, 0, 0, 0, 0);
    return update_box(c, rows, x0, y0, y1, cx0, cx1);
}

void gif_changes_copy(const gif_changes *c, const gif_rect &r, uint8_t *out)
{
    const int w = c->width;
    // Rows changed across the whole box lie one after another in the copy, as in out: one copy.
    if (r.width == w) {
        memcpy(out, &c->last[(size_t)r.top * w], (size_t)r.width * r.height);
        return;
    }
    for (int y = 0; y < r.height; ++y)
        memcpy(out + (size_t)y * r.width, &c->last[(size_t)(r.top + y) * w + r.left], (size_t)r.width);
}
