// text_number_inline.h: the conversions of everyday numbers that both the number reader
// (text_number.cpp) and the boundary scanner's loop (text_scan.cpp) need inlined in their hot
// paths: digits eight bytes at a time, the exact fast conversions (txt_fast_value for short
// mantissas, txt_long_value for 19 digits kept of a longer one), and txt_fast_number.
// Internal to the text stream's files.
#pragma once

#include "text_stream_internal.h"

#include <cassert>
#include <cstdint>
#include <cstring>

// Converts the unsigned decimal text [first, last), already checked against the value syntax,
// to the nearest float (text_number.cpp).
float txt_convert(const char *first, const char *last, bool big_exponent_positive);

// Powers of ten: 10^0..10^22 are exact in double (5^22 < 2^53); 10^-1..10^-22 are the nearest
// doubles to the true values.
static const double txt_pow10[45] = {
    1e-22, 1e-21, 1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11,
    1e-10, 1e-9,  1e-8,  1e-7,  1e-6,  1e-5,  1e-4,  1e-3,  1e-2,  1e-1,  1e0,   1e1,
    1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,
    1e14,  1e15,  1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22};
static const uint64_t txt_pow10u[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// w * 10^e10 rounded to float, exactly, when the fast path applies; false otherwise.
//
// With w < 2^53 and |e10| <= 22 one double multiplication gives d within 2 units in the last
// place (ulps) of the exact value x: w is exact, the power of ten is exact (e10 >= 0) or off by
// at most half an ulp, and the product adds half an ulp. Every point halfway between two
// neighbouring floats is a double; where d lies more than 4 ulps from the nearest one, x lies on
// the same side of it, so rounding d to float gives the float nearest to x. Near a halfway
// point the general conversion decides: no double rounding goes unchecked. (Nonzero results lie
// between 1e-22 and 9.1e37, inside the normal float range, where the halfway points are those
// with exactly bit 28 set among the 29 low bits.)
static inline bool txt_fast_value(uint64_t w, int64_t e10, float *out)
{
    if (e10 == 0 && w < (1u << 24)) { // an integer that a float holds exactly
        *out = (float)(int32_t)w;
        return true;
    }
    if (w >= (uint64_t(1) << 53) || (uint64_t)(e10 + 22) > 44) return false;
    double d = (double)w * txt_pow10[e10 + 22];
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    // The 29 low bits are those a float drops; a halfway point has exactly 1 << 28 there.
    uint64_t low = bits & ((uint64_t(1) << 29) - 1);
    if (low - ((uint64_t(1) << 28) - 4) <= 8) return false;
    *out = (float)d;
    return true;
}
// The doubles nearest to 10^-60..10^38 (each within half an ulp of the true power), for
// txt_long_value: 10^k is txt_pow10_wide[k + 60].
static const double txt_pow10_wide[99] = {
    1e-60, 1e-59, 1e-58, 1e-57, 1e-56, 1e-55, 1e-54, 1e-53, 1e-52, 1e-51, 1e-50, 1e-49,
    1e-48, 1e-47, 1e-46, 1e-45, 1e-44, 1e-43, 1e-42, 1e-41, 1e-40, 1e-39, 1e-38, 1e-37,
    1e-36, 1e-35, 1e-34, 1e-33, 1e-32, 1e-31, 1e-30, 1e-29, 1e-28, 1e-27, 1e-26, 1e-25,
    1e-24, 1e-23, 1e-22, 1e-21, 1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13,
    1e-12, 1e-11, 1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1,
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23,
    1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31, 1e32, 1e33, 1e34, 1e35,
    1e36, 1e37, 1e38};

// (w + f) * 10^e10 rounded to float, exactly, for 10^17 <= w < 10^18 and some unknown
// 0 <= f < 1 (the digits dropped after the 18 of w), when the fast path applies; false otherwise.
//
// d = (double)w * 10^e10 lies within 3.1 ulps of the exact x = (w + f) * 10^e10 (d's ulp is at
// least d * 2^-53): the conversion of w, the power of ten and the product each add at most half
// an ulp, a relative 2^-53 each, and f moves x by less than 10^-17 of itself, under 2^-56 (an
// eighth of 2^-53). (w < 2^63: a signed conversion, with no branch on its top bit.) As in txt_fast_value, every point halfway
// between two floats is a double; where d lies more than 4 ulps from the nearest one, x lies on
// the same side of it, and rounding d to float gives the float nearest to x. Results are kept to
// [2^-125, 2^127), inside the normal float range (denormals, infinities and the range's ends go
// to the general conversion), where a float drops exactly the 29 low bits of a double and the
// halfway points are those with exactly bit 28 set among them.
static inline bool txt_long_value(uint64_t w, int64_t e10, float *out)
{
    assert(w >= 100000000000000000ull && w < 1000000000000000000ull);
    if ((uint64_t)(e10 + 60) > 98) return false;
    const double d = (double)(int64_t)w * txt_pow10_wide[e10 + 60];
    if (!(d >= 0x1p-125 && d < 0x1p127)) return false;
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    const uint64_t low = bits & ((uint64_t(1) << 29) - 1);
    if (low - ((uint64_t(1) << 28) - 4) <= 8) return false;
    *out = (float)d;
    return true;
}

// The 8 bytes at p (first byte lowest), each xor '0': digit bytes become 0..9, no other byte does.
static inline uint64_t txt_load_digits(const unsigned char *p)
{
    uint64_t w;
    memcpy(&w, p, sizeof w);
    return w ^ 0x3030303030303030ull;
}

// Bytes of x (from txt_load_digits) that are not digits: their top bit set, the others clear.
static inline uint64_t txt_nondigits(uint64_t x)
{
    return (((x & 0x7F7F7F7F7F7F7F7Full) + 0x7676767676767676ull) | x) & 0x8080808080808080ull;
}

// Number of leading digits (0..8) among the 8 bytes of x (from txt_load_digits).
static inline unsigned txt_run_length(uint64_t x)
{
    uint64_t nondigit = txt_nondigits(x);
    return nondigit ? (unsigned)__builtin_ctzll(nondigit) >> 3 : 8;
}

// Value of the first n digits (0 <= n <= 8) of x (from txt_load_digits).
static inline uint32_t txt_digits_value(uint64_t x, unsigned n)
{
    x = n ? x << (8 * (8 - n)) : 0; // the bytes below become leading zeros
    x = x * 10 + (x >> 8);          // pairs of digits
    x = (((x & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
         (((x >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >> 32;
    return (uint32_t)x;
}

// txt_digits_value for 1 <= n <= 8, without the test for none.
static inline uint32_t txt_some_digits_value(uint64_t x, unsigned n)
{
    x <<= 8 * (8 - n);
    x = x * 10 + (x >> 8);
    x = (((x & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
         (((x >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >> 32;
    return (uint32_t)x;
}

// Number of leading decimal digits among the 8 bytes at p, and their value.
static inline unsigned txt_digit_run(const unsigned char *p, uint32_t *value)
{
    uint64_t x = txt_load_digits(p);
    unsigned n = txt_run_length(x);
    *value = txt_digits_value(x, n);
    return n;
}

// Scans a run of digits at p, adding them to w while they fit (more than 19 digits set *big).
static inline const unsigned char *txt_scan_digits(const unsigned char *p, uint64_t *w, int *count, bool *big)
{
    for (;;) {
        uint32_t chunk;
        unsigned n = txt_digit_run(p, &chunk);
        if (n == 0) return p;
        if (*count + (int)n <= 19) *w = *w * txt_pow10u[n] + chunk;
        else *big = true;
        *count += (int)n;
        p += n;
        if (n < 8) return p;
    }
}

// Scans "digits [. digits]" at p (either run may be empty), adding the digits of both runs to
// w as one integer (see txt_scan_digits): *count of them in all, *frac after the point.
// Returns the position after them.
[[gnu::always_inline]] static inline const unsigned char *
txt_scan_mantissa(const unsigned char *p, uint64_t *w, int *count, int *frac, bool *big)
{
    p = txt_scan_digits(p, w, count, big);
    if (*p == '.') {
        int before = *count;
        p = txt_scan_digits(p + 1, w, count, big);
        *frac = *count - before;
    }
    return p;
}

// The short forms of txt_scan_mantissa, "ddd" and "ddd.ddd" with at most 7 digits on either
// side, read from the 16 bytes at *p: both runs come from one pair of loads, so where the number
// ends is known without waiting for the first run's length to load the second. Sets w, count,
// frac and moves *p past them; false, with nothing set, for the longer forms.
[[gnu::always_inline]] static inline bool txt_short_mantissa(const unsigned char **p, uint64_t *w, int *count,
                                                             int *frac)
{
    uint64_t x0 = txt_load_digits(*p), x1 = txt_load_digits(*p + 8);
    unsigned i1 = txt_run_length(x0);
    if (i1 == 8) return false;
    if ((uint8_t)(x0 >> (8 * i1)) != ('.' ^ 0x30)) {
        *w = txt_digits_value(x0, i1);
        *count = (int)i1;
        *p += i1;
        return true;
    }
    unsigned __int128 both = (unsigned __int128)x1 << 64 | x0;
    uint64_t xf = (uint64_t)(both >> (8 * (i1 + 1)));
    unsigned nf = txt_run_length(xf);
    if (nf == 8) return false;
    *w = (uint64_t)txt_digits_value(x0, i1) * txt_pow10u[nf] + txt_digits_value(xf, nf);
    *count = (int)(i1 + nf);
    *frac = (int)nf;
    *p += i1 + 1 + nf;
    return true;
}

// The exponent part after the 'e' or 'E' at p: [+|-] digits, the value saturating (far beyond
// any float's range). Returns the position after it; *ok is false when no digit follows the e
// and its sign, the position then being after them.
[[gnu::always_inline]] static inline const unsigned char *
txt_scan_exponent(const unsigned char *p, int64_t *exponent, bool *ok)
{
    const unsigned char *q = p + 1;
    bool neg = *q == '-';
    q += (*q == '-') | (*q == '+');
    *ok = txt_is_digit(*q);
    int64_t e = 0;
    while (txt_is_digit(*q)) {
        if (e < 100000000) e = e * 10 + (*q - '0'); // saturates
        ++q;
    }
    *exponent = neg ? -e : e;
    return q;
}

// The everyday number: [sign] digits [. digits] [e [sign] digits], at least one digit, ending
// before the end of the block (so neither a refill nor the end-of-file indicator is involved).
// Returns false, having consumed nothing, for anything else; the general path then decides.
[[gnu::always_inline]] static inline bool txt_fast_number(const unsigned char *p, const unsigned char *end,
                                                          const unsigned char **after, float *out)
{
    unsigned c0 = *p;
    // A lone digit before white space: the cell states of many lattices.
    if (c0 - '0' < 10u && txt_is_space(p[1])) {
        *out = (float)(int)(c0 - '0');
        *after = p + 1;
        return true;
    }
    bool neg = c0 == '-';
    p += (c0 == '-') | (c0 == '+');
    const unsigned char *digits = p;
    uint64_t w = 0;
    int count = 0, frac = 0;
    bool big = false;
    if (!txt_short_mantissa(&p, &w, &count, &frac)) p = txt_scan_mantissa(p, &w, &count, &frac, &big);
    if (count == 0) [[unlikely]]
        return false; // INF, NAN, a lone sign or point, or no number at all
    int64_t exponent = 0;
    // One test for both letters: an e exponent, or a d that a lenient stream reads as one (the
    // general path decides; in the plain syntax it ends the number there, as here).
    if ((unsigned)((*p | 0x20) - 'd') < 2u) [[unlikely]] {
        if ((*p | 0x20) == 'd') return false;
        bool ok;
        p = txt_scan_exponent(p, &exponent, &ok);
        if (!ok) return false;
    }
    if (p >= end) [[unlikely]]
        return false; // the look-ahead needs the next block, or meets the end of the data
    float v;
    if (big || !txt_fast_value(w, exponent - frac, &v)) [[unlikely]]
        v = txt_convert((const char *)digits, (const char *)p, exponent > 0);
    // The sign goes on as a bit, not a branch: in a drawlog it is as often there as not.
    uint32_t bits;
    memcpy(&bits, &v, sizeof bits);
    bits ^= (uint32_t)neg << 31;
    memcpy(out, &bits, sizeof bits);
    *after = p;
    return true;
}
