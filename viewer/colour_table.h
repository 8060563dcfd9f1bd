// colour_table.h: the colour table COLORES (30 intervals of lattice values, each with a palette
// colour), its reset state, the loading of the colour-table file and the matching of a value.
//
//     clr_reset();  clr_load("color.txt");           // start-up
//     int16_t c = clr_match(v);                       // the plain rule, entry by entry
//     clr_prepared t; clr_prepare(&t); clr_match_prepared(&t, v);   // the same, fast (renderer)
#pragma once

#include <bit>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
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
void clr_load(const char *filecolor);

// The same reading from a stream that is already open (closed by the caller).
struct txt_stream;
void clr_load_stream(txt_stream *f);

// Interval kind of a bracket pair: 1..4, or 0 for any other pair.
int16_t clr_kind(int p1, int p2);

// Colour of v: every entry is examined, the matching entry with the highest index wins, exact
// float comparisons; 15 when nothing matches (NaN never matches).
int16_t clr_match(float v);

// The table in a form that is quick to scan: bounds and bracket masks in lanes of 32 (the last
// two never match). clr_match_prepared examines all 32 lanes for every value, without branches,
// and gives exactly what clr_match gives for the table it was prepared from.
struct clr_prepared {
    alignas(32) float lo[32];
    alignas(32) float hi[32];
    alignas(32) uint32_t lo_incl[32], lo_excl[32];   // all ones where the bound is in / out
    alignas(32) uint32_t hi_incl[32], hi_excl[32];   // (all zero for an entry of kind 0)
    int16_t color[33];                               // color[k + 1] for lane k; color[0] = 15
};
void clr_prepare(clr_prepared *t);

inline int16_t clr_match_prepared(const clr_prepared *t, float v)
{
    uint32_t m = 0;
#if defined(__SSE2__)
    // Four lanes at a time; a NaN compares false everywhere and so matches nothing.
    const __m128 x = _mm_set1_ps(v);
    for (int k = 0; k < 32; k += 4) {
        __m128 lo = _mm_load_ps(t->lo + k), hi = _mm_load_ps(t->hi + k);
        __m128 lin = _mm_load_ps((const float *)t->lo_incl + k), lex = _mm_load_ps((const float *)t->lo_excl + k);
        __m128 hin = _mm_load_ps((const float *)t->hi_incl + k), hex = _mm_load_ps((const float *)t->hi_excl + k);
        __m128 mlo = _mm_or_ps(_mm_and_ps(_mm_cmpge_ps(x, lo), lin), _mm_and_ps(_mm_cmpgt_ps(x, lo), lex));
        __m128 mhi = _mm_or_ps(_mm_and_ps(_mm_cmple_ps(x, hi), hin), _mm_and_ps(_mm_cmplt_ps(x, hi), hex));
        m |= (uint32_t)_mm_movemask_ps(_mm_and_ps(mlo, mhi)) << k;
    }
#else
    for (int k = 0; k < 32; ++k) {
        uint32_t in_lo = ((v >= t->lo[k]) & t->lo_incl[k]) | ((v > t->lo[k]) & t->lo_excl[k]);
        uint32_t in_hi = ((v <= t->hi[k]) & t->hi_incl[k]) | ((v < t->hi[k]) & t->hi_excl[k]);
        m |= (in_lo & in_hi & 1u) << k;
    }
#endif
    // The highest matching lane decides; no match reads color[0], the default.
    return t->color[std::bit_width(m)];
}
