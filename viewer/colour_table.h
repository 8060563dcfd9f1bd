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

// Every entry back to bounds 0 and 0, kind 0, colour 15.
void clr_reset(void);

// Reads the colour-table file into COLORES (at most 30 entries, "%1s %f %1s %f %1s %d" each).
// An entry that does not convert completely gets one warning line on standard error. A file
// that cannot be opened ends the program with its message on standard output (status -1).
// With lenient, numbers and '#' comments are read as --lenient says (text_stream.h's
// TXT_LENIENT_NUMBERS); the comma between the bounds stays a field.
void clr_load(const char *filecolor, bool lenient = false);

// The same reading from a stream that is already open (closed by the caller).
struct txt_stream;
void clr_load_stream(txt_stream *f);

// Interval kind of a bracket pair: 1..4, or 0 for any other pair.
int16_t clr_kind(int p1, int p2);

// Colour of v: every entry is examined, the matching entry with the highest index wins, exact
// float comparisons; 15 when nothing matches (NaN never matches).
int16_t clr_match(float v);

// The table in a form that is quick to scan: each entry as one closed interval [lo, hi] of 32
// lanes (the last two never match). An open bound becomes the next float inward (v > a is
// v >= nextafter(a, +inf) for every v that is not NaN); an entry that can match nothing gets NaN
// bounds, which compare false with everything, as a NaN value does. clr_match_prepared examines
// all 32 lanes for every value, without branches, and gives exactly what clr_match gives.
struct clr_prepared {
    alignas(32) float lo[32];
    alignas(32) float hi[32];
    int16_t color[33];                               // color[k + 1] for lane k; color[0] = 15
    // For the scan of eight values at once: each lane's bounds repeated 8 times, and its code
    // (k + 1) << 16 | colour, so that the largest code among the matches names the winner.
    alignas(32) float lo8[CLR_ENTRIES][8];
    alignas(32) float hi8[CLR_ENTRIES][8];
    alignas(32) int32_t code8[CLR_ENTRIES][8];
};
void clr_prepare(clr_prepared *t);

inline int16_t clr_match_prepared(const clr_prepared *t, float v)
{
    uint32_t m = 0;
#if defined(__SSE2__) || defined(CLR_HAVE_AVX2)
    const __m128 x = _mm_set1_ps(v);
#pragma GCC unroll 8
    for (int k = 0; k < 32; k += 4) {
        __m128 in = _mm_and_ps(_mm_cmpge_ps(x, _mm_load_ps(t->lo + k)), _mm_cmple_ps(x, _mm_load_ps(t->hi + k)));
        m |= (uint32_t)_mm_movemask_ps(in) << k;
    }
#else
    for (int k = 0; k < 32; ++k) m |= (uint32_t)(v >= t->lo[k] && v <= t->hi[k]) << k;
#endif
    // The highest matching lane decides; no match reads color[0], the default.
    return t->color[std::bit_width(m)];
}

// Colours of n values: out[k] = clr_match_prepared(t, v[k]).
inline void clr_match_row(const clr_prepared *t, const float *v, int32_t *out, int n)
{
    for (int k = 0; k < n; ++k) out[k] = clr_match_prepared(t, v[k]);
}

#if defined(CLR_HAVE_AVX2)
// The same scan eight lanes at a time, for processors with AVX2 (the renderer asks the processor
// once per frame; the result is the same bit for bit).
__attribute__((target("avx2"))) inline int16_t clr_match_prepared_avx2(const clr_prepared *t, float v)
{
    const __m256 x = _mm256_set1_ps(v);
    uint32_t m = 0;
#pragma GCC unroll 4
    for (int k = 0; k < 32; k += 8) {
        __m256 in = _mm256_and_ps(_mm256_cmp_ps(x, _mm256_load_ps(t->lo + k), _CMP_GE_OQ),
                                  _mm256_cmp_ps(x, _mm256_load_ps(t->hi + k), _CMP_LE_OQ));
        m |= (uint32_t)_mm256_movemask_ps(in) << k;
    }
    return t->color[std::bit_width(m)];
}

// A row of values eight at a time: every entry is tested against eight values at once; the
// largest code among the matching entries is the one of highest index, and its low 16 bits are
// its colour. No match leaves 0, which gives 15, as in the plain rule.
// v and out must hold n rounded up to a multiple of 8 elements (the extra results are unused).
__attribute__((target("avx2"))) inline void clr_match_row_avx2(const clr_prepared *t, const float *v, int32_t *out, int n)
{
    const __m256i none = _mm256_set1_epi32(CLR_DEFAULT_COLOR), zero = _mm256_setzero_si256();
    for (int j = 0; j < n; j += 8) {
        const __m256 x = _mm256_loadu_ps(v + j);
        __m256i best = zero;
#pragma GCC unroll 30
        for (int k = 0; k < CLR_ENTRIES; ++k) {
            __m256 in = _mm256_and_ps(_mm256_cmp_ps(x, _mm256_load_ps(t->lo8[k]), _CMP_GE_OQ),
                                      _mm256_cmp_ps(x, _mm256_load_ps(t->hi8[k]), _CMP_LE_OQ));
            best = _mm256_max_epi32(best, _mm256_and_si256(_mm256_castps_si256(in), _mm256_load_si256((const __m256i *)t->code8[k])));
        }
        __m256i color = _mm256_srai_epi32(_mm256_slli_epi32(best, 16), 16);   // the low 16 bits, signed
        color = _mm256_blendv_epi8(color, none, _mm256_cmpeq_epi32(best, zero));
        _mm256_storeu_si256((__m256i *)(out + j), color);
    }
}
#endif
