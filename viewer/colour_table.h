// colour_table.h: the colour table COLORES (30 intervals of lattice values, each with a palette
// colour), its reset state, the loading of the colour-table file and the matching of a value.
//
//     clr_reset();  clr_load("color.txt");           // start-up
//     int16_t c = clr_match(v);                       // the plain rule, entry by entry
//     clr_prepared t; clr_prepare(&t); clr_match_prepared(&t, v);   // the same, fast (renderer)
#pragma once

#include <bit>
#include <cstdint>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CLR_HAVE_AVX2 1
#endif

struct colorcell {
    float valueinf;   // lower bound
    float valuesup;   // upper bound
    int16_t cmp;      // interval kind: 0 never matches, 1 [], 2 (), 3 [), 4 (]
    int16_t color;    // palette colour of the values inside
};

enum { CLR_ENTRIES = 30, CLR_DEFAULT_COLOR = 15 };

extern colorcell COLORES[CLR_ENTRIES];

// NaN's own colour (--nan-colour, 0..15), or -1: NaN then matches no entry and is drawn 15.
extern int16_t clr_nan_color;

// Every entry back to bounds 0 and 0, kind 0, colour 15.
void clr_reset(void);

// Reads the colour-table file into COLORES (at most 30 entries, "%1s %f %1s %f %1s %d" each).
// An entry that does not convert completely gets one warning line on standard error; so does
// an entry read whole with a colour outside 0..15 (drawn as its low 4 bits) or an interval that
// never matches (brackets of no kind, a NaN bound, the lower bound above the upper, an interval
// that holds no float), and the first read after the 30th entry (with how many were ignored).
// A file that cannot be opened ends the program with its message on standard output (status -1)
// and then, for a file that is not there when the drawlog is named, a line on standard error on
// how to give one or make one from the drawlog.
// With lenient, numbers and '#' comments are read as --lenient says (text_stream.h's
// TXT_LENIENT_NUMBERS); the comma between the bounds stays a field.
// The name is kept (it must live as long as the run) for the line on cells that matched no
// entry, written once at the end of the run (clr_warn_misses, as an exit handler).
void clr_load(const char *filecolor, bool lenient = false, const char *drawlog = nullptr);

// The same reading from a stream that is already open (closed by the caller).
struct txt_stream;
void clr_load_stream(txt_stream *f);

// The interval of an entry as one closed interval [lo, hi] of floats, an open bound taken as
// the next float inward; false when it holds no value (kind 0, a NaN bound, lo > hi, an open
// interval with no float inside, an open bound at an infinity).
bool clr_closed_bounds(const colorcell &e, float *lo, float *hi);

// The cells of the frames drawn that matched no entry: how many, in how many frames, all the
// cells drawn of those frames, and the first (its frame of the drawlog, row and column from 1,
// value). The renderer notes each numbered frame once (vg_number_frame).
struct clr_misses {
    int64_t cells, frames, frame_cells;
    int64_t frame;
    int32_t row, column;
    float value;
};
extern clr_misses clr_missed;
// One frame's: `missed` of its `cells` drawn matched no entry, the first at (row, column).
void clr_note_misses(int64_t frame, int64_t cells, int64_t missed, int32_t row, int32_t column, float value);
// The text of the line on m (without "quadrel: FILE: "); false when no cell missed.
//     81 % of the cells of 150 frames matched no entry and were drawn white (first: frame 3 row
//     40 col 7 = 0.731); see --make-colours=auto
// A share below 1 % is given as the count ("12 cells of 150 frames ... were", "1 cell of 1 frame
// ... was"), every cell as "every cell of 2 frames matched no entry and was drawn white".
bool clr_format_misses(const clr_misses *m, char *out, size_t size);
// Writes that line for clr_missed, naming the file clr_load read, once in a run (nothing when
// no cell missed or no file was loaded).
void clr_warn_misses(void);

// Interval kind of a bracket pair: 1..4, or 0 for any other pair.
int16_t clr_kind(int p1, int p2);

// The entry that gives v its colour: every entry is examined, the matching entry with the
// highest index wins, exact float comparisons; -1 when none matches (NaN never matches).
int clr_entry_of(float v);

// Colour of v: its entry's (clr_entry_of); 15 when nothing matches; NaN clr_nan_color when set.
int16_t clr_match(float v);

// The table in a form that is quick to scan. Only the entries that can match anything are kept
// (the reset state's kind 0, a NaN bound, an open bound at an infinity are left out), packed in
// their order, each as one closed interval [lo, hi]: an open bound becomes the next float inward
// (v > a is v >= nextafter(a, +inf) for every v that is not NaN). The unused lanes hold NaN
// bounds, which compare false with everything, as a NaN value does. Packing keeps the order, so
// the highest matching lane is still the entry of highest index.
// Whole-number values of a small range (the bounds' whole span, at most CLR_LUT_MAX numbers) are
// looked up instead: lut[i - lut_base] is the code of clr_match(i) for every whole number i of the
// range, and -0.0 compares equal to 0.0 in every test, so it finds the answer of 0.0, which is its
// own. A code is a colour's 16 bits, with CLR_MISS above them when the value matched no entry.
// Every function below gives exactly what clr_match gives, NaN and infinities included, except
// that NaN is always 15 here: its own colour (nan_color) is given by the caller, which the row
// matchers tell (they return whether a value matched no entry, NaN among them). A 15 is either a
// value that matched no entry or one whose entry has colour 15 (default_entry says whether there
// is one); clr_matches_any tells the two apart.
enum { CLR_LUT_MAX = 1024, CLR_MISS = 1 << 16 };
struct clr_prepared {
    alignas(32) float lo[32];
    alignas(32) float hi[32];
    int16_t color[33];                               // color[k + 1] for lane k; color[0] = 15
    int32_t code[33];                                // the same as codes: code[0] = 15 | CLR_MISS
    int active;                                      // lanes in use: the entries that can match
    bool default_entry;                              // a lane in use has colour 15
    int16_t nan_color;                               // clr_nan_color when prepared
    // For the scan of eight values at once: each used lane's bounds repeated 8 times, and its
    // code (k + 1) << 16 | colour, so that the largest code among the matches names the winner.
    alignas(32) float lo8[CLR_ENTRIES][8];
    alignas(32) float hi8[CLR_ENTRIES][8];
    alignas(32) int32_t code8[CLR_ENTRIES][8];
    int32_t lut_base, lut_size;                      // lut_size 0: no lookup
    float lut_lo, lut_hi;                            // lut_base and its last number, as floats
    alignas(32) int32_t lut[CLR_LUT_MAX];            // codes
};
void clr_prepare(clr_prepared *t);

// The colour of a code (its low 16 bits, signed, as clr_match gives it).
inline int32_t clr_code_color(int32_t code)
{
    return (int16_t)(uint16_t)code;
}

// Whether v is a whole number of the lookup's range; then *index is its place in lut.
inline bool clr_lut_index(const clr_prepared *t, float v, int32_t *index)
{
    if (!(v >= t->lut_lo && v <= t->lut_hi)) return false;   // NaN too
    const int32_t i = (int32_t)v;                            // in range: no overflow
    if ((float)i != v) return false;
    *index = i - t->lut_base;
    return true;
}

// The lanes v falls in, lane k as bit k.
inline uint32_t clr_lanes_of(const clr_prepared *t, float v)
{
    uint32_t m = 0;
#if defined(__SSE2__) || defined(CLR_HAVE_AVX2)
    const __m128 x = _mm_set1_ps(v);
    for (int k = 0; k < t->active; k += 4) {
        __m128 in = _mm_and_ps(_mm_cmpge_ps(x, _mm_load_ps(t->lo + k)), _mm_cmple_ps(x, _mm_load_ps(t->hi + k)));
        m |= (uint32_t)_mm_movemask_ps(in) << k;
    }
#else
    for (int k = 0; k < t->active; ++k) m |= (uint32_t)(v >= t->lo[k] && v <= t->hi[k]) << k;
#endif
    return m;
}

inline int16_t clr_match_prepared(const clr_prepared *t, float v)
{
    // The highest matching lane decides; no match reads color[0], the default.
    return t->color[std::bit_width(clr_lanes_of(t, v))];
}

// Whether v matches any entry (the lanes, as clr_match_prepared scans them).
inline bool clr_matches_any(const clr_prepared *t, float v)
{
    for (int k = 0; k < t->active; ++k)
        if (v >= t->lo[k] && v <= t->hi[k]) return true;
    return false;
}

// Colours of n values: out[k] = clr_match_prepared(t, v[k]), whole numbers looked up. Returns
// whether any of them matched no entry (NaN included): the codes are OR-ed as they come, so that
// a row that matches pays one OR a value.
inline bool clr_match_row(const clr_prepared *t, const float *v, int32_t *out, int n)
{
    int32_t seen = 0;
    for (int k = 0; k < n; ++k) {
        int32_t i;
        const int32_t code = clr_lut_index(t, v[k], &i) ? t->lut[i] : t->code[std::bit_width(clr_lanes_of(t, v[k]))];
        out[k] = clr_code_color(code);
        seen |= code;
    }
    return (seen & CLR_MISS) != 0;
}

#if defined(CLR_HAVE_AVX2)
// The same scan eight lanes at a time, for processors with AVX2 (the renderer asks the processor
// once per frame; the result is the same bit for bit).
__attribute__((target("avx2"))) inline int16_t clr_match_prepared_avx2(const clr_prepared *t, float v)
{
    const __m256 x = _mm256_set1_ps(v);
    uint32_t m = 0;
    for (int k = 0; k < t->active; k += 8) {
        __m256 in = _mm256_and_ps(_mm256_cmp_ps(x, _mm256_load_ps(t->lo + k), _CMP_GE_OQ),
                                  _mm256_cmp_ps(x, _mm256_load_ps(t->hi + k), _CMP_LE_OQ));
        m |= (uint32_t)_mm256_movemask_ps(in) << k;
    }
    return t->color[std::bit_width(m)];
}

// A row of values eight at a time. A group of eight whole numbers of the lookup's range is
// looked up (in registers when the range has at most 8 numbers); any other group is tested
// against every used lane at once: the largest code among the matching entries is the one of
// highest index, and its low 16 bits are its colour. No match leaves 0, which gives 15, as in
// the plain rule. v and out must hold n rounded up to a multiple of 8 elements (the extra
// results are unused). Returns whether any of the n values matched no entry (NaN included), as
// clr_match_row: the lookup's codes and the scan's no-match lanes are OR-ed a group at a time;
// the lanes past n in the last group are left out.
__attribute__((target("avx2"))) inline bool clr_match_row_avx2(const clr_prepared *t, const float *v, int32_t *out, int n)
{
    const __m256i none = _mm256_set1_epi32(CLR_DEFAULT_COLOR), zero = _mm256_setzero_si256();
    const __m256i base = _mm256_set1_epi32(t->lut_base), size = _mm256_set1_epi32(t->lut_size);
    const __m256i minus_one = _mm256_set1_epi32(-1);
    const __m256i small_lut = _mm256_load_si256((const __m256i *)t->lut);
    const bool small = t->lut_size <= 8, lookup = t->lut_size > 0;
    const int active = t->active;
    __m256i missed = zero;
    for (int j = 0; j < n; j += 8) {
        const __m256 x = _mm256_loadu_ps(v + j);
        __m256i color, miss;   // the group's colours, and CLR_MISS's bit set in a lane that missed
        bool looked_up = false;
        if (lookup) {
            // NaN, infinities and values past the int range convert to INT_MIN, which is not
            // equal to them as a float again; a whole number far outside lands outside [0, size).
            const __m256i i = _mm256_cvttps_epi32(x);
            const __m256i idx = _mm256_sub_epi32(i, base);
            const __m256i whole = _mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(i), x, _CMP_EQ_OQ));
            const __m256i in = _mm256_and_si256(_mm256_cmpgt_epi32(size, idx), _mm256_cmpgt_epi32(idx, minus_one));
            if (_mm256_movemask_epi8(_mm256_and_si256(whole, in)) == -1) {
                miss = small ? _mm256_permutevar8x32_epi32(small_lut, idx) : _mm256_i32gather_epi32((const int *)t->lut, idx, 4);
                color = _mm256_srai_epi32(_mm256_slli_epi32(miss, 16), 16);   // the low 16 bits, signed
                looked_up = true;
            }
        }
        if (!looked_up) {
            __m256i best = zero;
            for (int k = 0; k < active; ++k) {
                __m256 in = _mm256_and_ps(_mm256_cmp_ps(x, _mm256_load_ps(t->lo8[k]), _CMP_GE_OQ),
                                          _mm256_cmp_ps(x, _mm256_load_ps(t->hi8[k]), _CMP_LE_OQ));
                best = _mm256_max_epi32(best, _mm256_and_si256(_mm256_castps_si256(in), _mm256_load_si256((const __m256i *)t->code8[k])));
            }
            miss = _mm256_cmpeq_epi32(best, zero);
            color = _mm256_srai_epi32(_mm256_slli_epi32(best, 16), 16);   // the low 16 bits, signed
            color = _mm256_blendv_epi8(color, none, miss);
        }
        _mm256_storeu_si256((__m256i *)(out + j), color);
        if (j + 8 > n) miss = _mm256_and_si256(miss, _mm256_cmpgt_epi32(_mm256_set1_epi32(n - j), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
        missed = _mm256_or_si256(missed, miss);
    }
    return !_mm256_testz_si256(missed, _mm256_set1_epi32(CLR_MISS));
}
#endif
