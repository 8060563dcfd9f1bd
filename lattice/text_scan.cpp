// text_scan.cpp: the boundary scanners of txt_read_floats, txt_read_span, txt_read_cells and
// txt_token_starts: where the numbers of a stretch of a block begin and end, found many bytes at
// a time (plain, SSE2, AVX2, AVX-512), each kind one entry of a table of its functions chosen by
// txt_set_scan or at first use (with its conversion of whole tokens: the short ones' and, for
// tokens of 17 to 32 bytes, txt_long_tokens'); and the line-feed count of the stream's positions.
#include "text_number_inline.h"

#include "env.h"

#include <algorithm>
#include <atomic>
#include <bit>
#ifdef __x86_64__
#include <immintrin.h>
#endif
#include <cstring>

// Boundary scanning: where the numbers of a stretch of the block begin and end, found 16 or 32
// bytes at a time, so that each number is converted from a known start and end, independently of
// the one before it (the processor overlaps their conversions instead of waiting, number after
// number, for where the last one ended).
//
// A mask word holds one bit for each of 64 bytes, set for white space. Each kind of scanner gives
// the very same words; the plain one is the definition.

typedef void (*txt_mask_fn)(const unsigned char *p, size_t words, uint64_t *out);

static void txt_masks_plain(const unsigned char *p, size_t words, uint64_t *out)
{
    for (size_t w = 0; w < words; ++w, p += 64) {
        uint64_t m = 0;
        for (unsigned i = 0; i < 64; ++i) m |= (uint64_t)txt_class.space[p[i]] << i;
        out[w] = m;
    }
}

#ifdef __x86_64__
// White space is ' ' and 0x09..0x0D: an equality and an unsigned range test (b - 9 <= 4, as
// min(b - 9, 4) == b - 9) on every byte.
static void txt_masks_sse2(const unsigned char *p, size_t words, uint64_t *out)
{
    const __m128i blank = _mm_set1_epi8(' '), nine = _mm_set1_epi8(9), four = _mm_set1_epi8(4);
    for (size_t w = 0; w < words; ++w, p += 64) {
        uint64_t m = 0;
        for (unsigned i = 0; i < 64; i += 16) {
            __m128i b = _mm_loadu_si128((const __m128i *)(p + i));
            __m128i t = _mm_sub_epi8(b, nine);
            __m128i sp = _mm_or_si128(_mm_cmpeq_epi8(b, blank), _mm_cmpeq_epi8(_mm_min_epu8(t, four), t));
            m |= (uint64_t)(uint16_t)_mm_movemask_epi8(sp) << i;
        }
        out[w] = m;
    }
}

[[gnu::target("avx2")]] static void txt_masks_avx2(const unsigned char *p, size_t words, uint64_t *out)
{
    const __m256i blank = _mm256_set1_epi8(' '), nine = _mm256_set1_epi8(9), four = _mm256_set1_epi8(4);
    for (size_t w = 0; w < words; ++w, p += 64) {
        __m256i b0 = _mm256_loadu_si256((const __m256i *)p), b1 = _mm256_loadu_si256((const __m256i *)(p + 32));
        __m256i t0 = _mm256_sub_epi8(b0, nine), t1 = _mm256_sub_epi8(b1, nine);
        __m256i s0 = _mm256_or_si256(_mm256_cmpeq_epi8(b0, blank), _mm256_cmpeq_epi8(_mm256_min_epu8(t0, four), t0));
        __m256i s1 = _mm256_or_si256(_mm256_cmpeq_epi8(b1, blank), _mm256_cmpeq_epi8(_mm256_min_epu8(t1, four), t1));
        out[w] = (uint64_t)(uint32_t)_mm256_movemask_epi8(s0) | (uint64_t)(uint32_t)_mm256_movemask_epi8(s1) << 32;
    }
}

// The processor level of the AVX-512 scan loop: what its mask words and token conversion use,
// and the AVX2 level's bit instructions (txt_scan_available asks for all of them).
#define TXT_AVX512_TARGET "avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi,avx512vbmi2,avx2,bmi,bmi2,popcnt"

// A word's 64 bytes in one register, the tests giving its mask directly.
[[gnu::target(TXT_AVX512_TARGET)]] static void txt_masks_avx512(const unsigned char *p, size_t words,
                                                                        uint64_t *out)
{
    const __m512i blank = _mm512_set1_epi8(' '), nine = _mm512_set1_epi8(9), four = _mm512_set1_epi8(4);
    for (size_t w = 0; w < words; ++w, p += 64) {
        const __m512i b = _mm512_loadu_si512((const void *)p);
        out[w] = _mm512_cmpeq_epi8_mask(b, blank) | _mm512_cmple_epu8_mask(_mm512_sub_epi8(b, nine), four);
    }
}
#endif

// Line feeds in [from, to): 16 bytes at a time, counted in byte lanes (at most 255 rounds per
// lane before the lanes are summed).
static size_t txt_count_lf_lanes(const unsigned char *from, const unsigned char *to)
{
    size_t n = 0;
#ifdef __SSE2__
    const __m128i lf = _mm_set1_epi8('\n');
    while (to - from >= 16) {
        __m128i lanes = _mm_setzero_si128();
        for (int k = 0; k < 255 && to - from >= 16; ++k, from += 16)
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)from), lf));
        __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        n += (size_t)_mm_cvtsi128_si64(sums) + (size_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    }
#endif
    for (; from < to; ++from) n += *from == '\n';
    return n;
}

#ifdef __x86_64__
// Line feeds in [from, to) with AVX-512: 64 bytes at a time, a mask word's bits counted; the last
// bytes by a masked load (the bytes past `to` are not read).
[[gnu::target("avx512f,avx512bw,popcnt")]] static size_t txt_count_lf_avx512(const unsigned char *from,
                                                                             const unsigned char *to)
{
    const __m512i lf = _mm512_set1_epi8('\n');
    size_t n = 0;
    for (; to - from >= 64; from += 64)
        n += (size_t)std::popcount((uint64_t)_mm512_cmpeq_epi8_mask(_mm512_loadu_si512((const void *)from), lf));
    const __mmask64 rest = from < to ? ~0ull >> (64 - (to - from)) : 0; // (the bytes left out read as zeros)
    return n + (size_t)std::popcount((uint64_t)_mm512_cmpeq_epi8_mask(_mm512_maskz_loadu_epi8(rest, from), lf));
}
#endif

static bool txt_scan_available(txt_scan kind)
{
#ifdef __x86_64__
    if (kind == TXT_SCAN_SSE2) return __builtin_cpu_supports("sse2");
    if (kind == TXT_SCAN_AVX2)
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
               __builtin_cpu_supports("popcnt");
    if (kind == TXT_SCAN_AVX512)
        return txt_scan_available(TXT_SCAN_AVX2) && __builtin_cpu_supports("avx512f") &&
               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vbmi") &&
               __builtin_cpu_supports("avx512vbmi2");
#endif
    return kind == TXT_SCAN_PLAIN;
}

static txt_scan txt_widest_scan(void)
{
    return txt_scan_available(TXT_SCAN_AVX512) ? TXT_SCAN_AVX512
           : txt_scan_available(TXT_SCAN_AVX2) ? TXT_SCAN_AVX2
           : txt_scan_available(TXT_SCAN_SSE2) ? TXT_SCAN_SSE2
                                               : TXT_SCAN_PLAIN;
}

// Mask words are made for a stretch of at most this many bytes at a time.
enum { TXT_STRETCH = 1024 };

// m * 10^-k rounded to float, for k <= 16, exactly, unless m >= 2^53 or the result lies near a
// point halfway between two floats (false then: the general conversion decides).
//
// m is a double exactly (m < 2^53) and 10^-k the double nearest it, within half a unit in its
// last place (ulp); the product rounds once more, so d lies within 2 ulps of x = m * 10^-k (the
// relative errors (1 + e1)(1 + e2), |e| <= 2^-53, stay under 2^-51.9). Every point H halfway
// between two floats is a double (25 significant bits). Where d lies more than 4 ulps from every
// such H, x lies on the same side of the nearest one as d, so rounding d to float gives the float
// nearest x: no double rounding goes unchecked. The distance is read off the 29 bits a float
// drops: H has exactly the top one of them set. (Results lie between 1e-16 and 2^53, normal
// floats, where those 29 bits are the ones rounding to float drops.)
static inline bool txt_fixed_value(uint64_t m, unsigned k, float *out)
{
    if (m >> 53) [[unlikely]]
        return false;
    double d = (double)(int64_t)m * txt_pow10[22 - k];
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    uint64_t low = bits & ((uint64_t(1) << 29) - 1);
    if (low - ((uint64_t(1) << 28) - 4) <= 8) [[unlikely]]
        return false;
    *out = (float)d;
    return true;
}

// The first byte equal to c among the 16 of lo (bytes 0..7) and hi (8..15): 0..15, 16 if none.
// (x - 0x01..) & ~x & 0x80.. marks the zero bytes of x exactly up to its lowest zero byte.
static inline unsigned txt_first_byte(uint64_t lo, uint64_t hi, unsigned char c)
{
    const uint64_t ones = 0x0101010101010101ull, tops = 0x8080808080808080ull, cc = ones * c;
    uint64_t a = lo ^ cc, b = hi ^ cc;
    uint64_t za = (a - ones) & ~a & tops, zb = (b - ones) & ~b & tops;
    if (za) return (unsigned)__builtin_ctzll(za) >> 3;
    return zb ? 8 + ((unsigned)__builtin_ctzll(zb) >> 3) : 16;
}

// The low n bytes (0 <= n <= 8) of a word.
static inline uint64_t txt_low_bytes(unsigned n) { return n >= 8 ? ~0ull : (uint64_t(1) << (8 * n)) - 1; }

// Where the point stands among the n (1..16) bytes at q, and whether every other one of them is
// a digit: the point's index (n when there is none) or 16 when some byte is neither. Wide: with
// SSE2, all 16 bytes in one pair of comparisons; otherwise 8 bytes at a time in a word.
template <bool Wide> static inline unsigned txt_point_place(const unsigned char *q, unsigned n)
{
#ifdef __x86_64__
    if (Wide) {
        const __m128i v = _mm_loadu_si128((const __m128i *)q);
        const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
        const unsigned digits = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d));
        const unsigned points = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')));
        const unsigned want = (1u << n) - 1;
        const unsigned dot = points & want ? (unsigned)__builtin_ctz(points) : n;
        // Every byte a digit but the first point (a second one is not a digit).
        return ((digits | (1u << dot)) & want) == want ? dot : 16;
    }
#endif
    uint64_t lo, hi;
    memcpy(&lo, q, 8);
    memcpy(&hi, q + 8, 8);
    unsigned dot = txt_first_byte(lo, hi, '.');
    if (dot > n) dot = n;
    const unsigned whole = dot, frac = dot < n ? n - dot - 1 : 0;
    if (whole > 8 || frac > 8) return 16; // not this way: more than a word's digits on one side
    const uint64_t xw = txt_load_digits(q), xf = txt_load_digits(q + whole + 1);
    return ((txt_nondigits(xw) & txt_low_bytes(whole)) | (txt_nondigits(xf) & txt_low_bytes(frac))) == 0 ? dot : 16;
}

// The low n bytes of a word, for n = 0..8.
static const uint64_t txt_low_masks[9] = {0,
                                          0xFFull,
                                          0xFFFFull,
                                          0xFFFFFFull,
                                          0xFFFFFFFFull,
                                          0xFFFFFFFFFFull,
                                          0xFFFFFFFFFFFFull,
                                          0xFFFFFFFFFFFFFFull,
                                          ~0ull};

// The bytes of a word that equal c, as in txt_nondigits: their top bit set, the others clear.
static inline uint64_t txt_equal_bytes(uint64_t x, unsigned char c)
{
    const uint64_t t = x ^ (0x0101010101010101ull * c);
    return ~(((t & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | t) & 0x8080808080808080ull;
}

// A bit for each byte of a word marked by its top bit (byte i, bit i).
static inline unsigned txt_byte_bits(uint64_t tops) { return (unsigned)(((tops >> 7) * 0x0102040810204080ull) >> 56); }

// Classes of the 32 bytes at q, a bit for each (byte i, bit i): digits, nonzero digits, points,
// and the letters of an exponent ('e', 'E'). Level 2: with AVX2, all 32 in one comparison each;
// level 1: with SSE2, 16 bytes a comparison; level 0: 8 bytes at a time in a word. (Level 3, the
// AVX-512 one, also takes the digits its own way: txt_long_digits_avx512.)
struct txt_long_classes {
    uint32_t digits, nonzero, points, exps;
};
#ifdef __x86_64__
// The processor level of the AVX2 scan loop (AVX2 machines have the others too; txt_scan_available
// asks for all of them).
#define TXT_AVX2_TARGET "avx2,bmi,bmi2,popcnt"

[[gnu::target(TXT_AVX2_TARGET)]] static inline txt_long_classes txt_long_classes_avx2(const unsigned char *q)
{
    const __m256i v = _mm256_loadu_si256((const __m256i *)q);
    const __m256i d = _mm256_sub_epi8(v, _mm256_set1_epi8('0'));
    const __m256i digit = _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(9)), d);
    const __m256i zero = _mm256_cmpeq_epi8(d, _mm256_setzero_si256());
    txt_long_classes c;
    c.digits = (uint32_t)_mm256_movemask_epi8(digit);
    c.nonzero = (uint32_t)_mm256_movemask_epi8(_mm256_andnot_si256(zero, digit));
    c.points = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('.')));
    c.exps = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_or_si256(v, _mm256_set1_epi8(0x20)),
                                                              _mm256_set1_epi8('e')));
    return c;
}

// Level 3, with AVX-512: the tests give the masks directly.
[[gnu::target(TXT_AVX512_TARGET)]] static inline txt_long_classes txt_long_classes_avx512(const unsigned char *q)
{
    const __m256i v = _mm256_loadu_si256((const __m256i *)q);
    const __m256i d = _mm256_sub_epi8(v, _mm256_set1_epi8('0'));
    txt_long_classes c;
    c.digits = _mm256_cmple_epu8_mask(d, _mm256_set1_epi8(9));
    c.nonzero = _mm256_mask_test_epi8_mask(c.digits, d, d);
    c.points = _mm256_cmpeq_epi8_mask(v, _mm256_set1_epi8('.'));
    c.exps = _mm256_cmpeq_epi8_mask(_mm256_or_si256(v, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('e'));
    return c;
}

// The first 18 of the digits marked in `digits` among the 32 bytes at q as an integer, places
// past the last marked one reading as zeros: the digits packed together by one compress, then
// multiplied together a pair, four, then eight at a time.
[[gnu::target(TXT_AVX512_TARGET)]] static inline uint64_t txt_long_digits_avx512(const unsigned char *q, uint32_t digits)
{
    const __m256i d = _mm256_sub_epi8(_mm256_loadu_si256((const __m256i *)q), _mm256_set1_epi8('0'));
    const __m256i packed = _mm256_maskz_compress_epi8(digits, d);
    const __m128i lo = _mm256_castsi256_si128(packed);
    const __m128i two = _mm_maddubs_epi16(lo, _mm_set1_epi16(0x010A));                          // 10 * a + b
    const __m128i four = _mm_madd_epi16(two, _mm_set1_epi32(0x00010064));                        // 100 * a + b
    const __m128i eight = _mm_madd_epi16(_mm_packus_epi32(four, four), _mm_set1_epi32(0x00012710)); // 10^4 * a + b
    const uint64_t halves = (uint64_t)_mm_cvtsi128_si64(eight);
    const uint32_t last = (uint32_t)_mm_cvtsi128_si32(_mm256_extracti128_si256(packed, 1));
    return (halves & 0xFFFFFFFF) * 10000000000ull + (halves >> 32) * 100 + (last & 0xFF) * 10 + (last >> 8 & 0xFF);
}
#endif

template <int Level> static inline txt_long_classes txt_long_classes_of(const unsigned char *q)
{
    txt_long_classes c = {0, 0, 0, 0};
#ifdef __x86_64__
    if constexpr (Level == 3) return txt_long_classes_avx512(q);
    if constexpr (Level == 2) return txt_long_classes_avx2(q);
    if (Level == 1) {
        for (unsigned h = 0; h < 32; h += 16) {
            const __m128i v = _mm_loadu_si128((const __m128i *)(q + h));
            const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
            const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
            const __m128i zero = _mm_cmpeq_epi8(d, _mm_setzero_si128());
            c.digits |= (uint32_t)_mm_movemask_epi8(digit) << h;
            c.nonzero |= (uint32_t)_mm_movemask_epi8(_mm_andnot_si128(zero, digit)) << h;
            c.points |= (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('.'))) << h;
            c.exps |= (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('e')))
                      << h;
        }
        return c;
    }
#endif
    for (unsigned k = 0; k < 32; k += 8) {
        uint64_t x;
        memcpy(&x, q + k, 8);
        const uint64_t digit = ~txt_nondigits(x ^ 0x3030303030303030ull) & 0x8080808080808080ull;
        c.digits |= txt_byte_bits(digit) << k;
        c.nonzero |= txt_byte_bits(digit & ~txt_equal_bytes(x, '0')) << k;
        c.points |= txt_byte_bits(txt_equal_bytes(x, '.')) << k;
        c.exps |= txt_byte_bits(txt_equal_bytes(x | 0x2020202020202020ull, 'e')) << k;
    }
    return c;
}

// The unsigned number that is the whole of the n (17..32) bytes at q, a token longer than those
// txt_token_number reads whole ("%.18e", "%.17g": "1.234567890123456789e-01"): its value in *out,
// or false when it is anything else or txt_long_value refuses it (the reader then takes it from
// its start as txt_read_float would).
//
// The token's length being known, the classes of all its bytes at once give where the mantissa
// ends (at the exponent's letter, or the token's end), where its point stands and where its first
// significant digit does, and whether the rest is digits. From that digit on, 18 digits are taken
// in three words, each the bytes before the point from one load and those after it from a load
// one byte on; the places past the mantissa's last digit read as zeros, so that the integer w is
// the significant digits times a power of ten, 10^17 <= w < 10^18, those past the 18th dropped
// (they are less than one unit of w: txt_long_value's f).
template <int Level> static inline bool txt_long_token(const unsigned char *q, unsigned n, float *out)
{
    const txt_long_classes c = txt_long_classes_of<Level>(q);
    const uint32_t want = n >= 32 ? ~0u : (1u << n) - 1;
    const uint32_t exps = c.exps & want;
    const unsigned len = exps ? (unsigned)__builtin_ctz(exps) : n; // the mantissa's
    const uint32_t mant = len >= 32 ? ~0u : (1u << len) - 1;
    const uint32_t points = c.points & mant, point = points & (0u - points);
    // Digits everywhere in the mantissa but at its first point, and at least one.
    if (((c.digits | point) & mant) != mant || len == (point != 0)) return false;
    const unsigned dot = point ? (unsigned)__builtin_ctz(point) : len;
    const unsigned frac = point ? len - dot - 1 : 0;
    int64_t e = 0;
    if (len < n) {
        // The exponent: a sign or none, then 1 to 4 digits up to the token's end, their value
        // from the 4 bytes that end there (those before them made leading zeros).
        const unsigned char *x = q + len + 1;
        const bool neg = *x == '-';
        const unsigned from = len + 1 + ((*x == '-') | (*x == '+')), ne = n - from;
        if (ne - 1 >= 4u || (~c.digits & want) >> from) return false;
        uint32_t y;
        memcpy(&y, q + n - 4, 4);
        y = (y ^ 0x30303030u) & ~0u << (8 * (4 - ne));
        y = (y * 10 + (y >> 8)) & 0x00FF00FFu; // pairs of digits
        const int64_t value = (int64_t)((y & 0xFF) * 100 + (y >> 16));
        e = neg ? -value : value;
    }
    const uint32_t nonzero = c.nonzero & mant;
    if (!nonzero) { // zeros only
        *out = 0.0f;
        return true;
    }
    const unsigned first = (unsigned)__builtin_ctz(nonzero);
    // Significant digits: those from the first, the point not counted.
    const unsigned sig = len - first - (point != 0 && dot > first);
    // Bytes of the 18 taken (from the first digit on) that come before the point.
    const unsigned before = point && dot > first ? dot - first : 32;
#ifdef __x86_64__
    if constexpr (Level == 3)
        return txt_long_value(txt_long_digits_avx512(q, c.digits & mant & ~0u << first),
                              e - (int64_t)frac + (int64_t)sig - 18, out);
#endif
    const unsigned char *f = q + first;
    // Word k of the digits, with no branch on where the point or the last digit falls in it.
    auto word = [&](int k) {
        uint64_t a, b;
        memcpy(&a, f + 8 * k, 8);
        memcpy(&b, f + 8 * k + 1, 8);
        const uint64_t keep_a = txt_low_masks[std::clamp((int)before - 8 * k, 0, 8)];
        return (((a & keep_a) | (b & ~keep_a)) ^ 0x3030303030303030ull) & txt_low_masks[std::clamp((int)sig - 8 * k, 0, 8)];
    };
    const uint64_t last = word(2);
    const uint64_t w = (uint64_t)txt_some_digits_value(word(0), 8) * 10000000000ull +
                       (uint64_t)txt_some_digits_value(word(1), 8) * 100 + (last & 0xFF) * 10 + (last >> 8 & 0xFF);
    return txt_long_value(w, e - (int64_t)frac + (int64_t)sig - 18, out);
}

// The number that is the whole of the len bytes at p (white space after them): false when they
// are anything else, the reader then taking them from p as txt_read_float would.
//
// Because the token's length is known, "[sign] ddd.ddd" is read without looking for where its
// runs of digits end: the point's place gives both runs, each at most 8 digits, whose bytes are
// all tested for being digits at once (txt_point_place). The value is m * 10^-k (m the digits as
// an integer, k those after the point), exact by txt_fixed_value. Anything else (an exponent,
// longer runs) goes the way of txt_fast_number, which must then end exactly at the token's end.
template <bool Wide>
[[gnu::always_inline]] static inline bool txt_token_number(const unsigned char *p, size_t len,
                                                           const unsigned char *end, float *out)
{
    const unsigned c0 = *p;
    if (len == 1 && c0 - '0' < 10u) {
        *out = (float)(int)(c0 - '0');
        return true;
    }
    const unsigned signed_ = (c0 == '-') | (c0 == '+');
    const unsigned char *q = p + signed_;
    const unsigned n = (unsigned)len - signed_;
    if (n - 1 < 16u) {
        const unsigned dot = txt_point_place<Wide>(q, n);
        const unsigned whole = dot, frac = dot < n ? n - dot - 1 : 0;
        if (dot < 16 && whole <= 8 && frac <= 8 && whole + frac > 0) {
            uint64_t m;
            if (whole + frac <= 8) {
                // At most 8 digits: the bytes before the point and those after it, one byte on,
                // make one word of digits without the point.
                uint64_t a, b;
                memcpy(&a, q, 8);
                memcpy(&b, q + 1, 8);
                const uint64_t before = txt_low_bytes(whole);
                m = txt_some_digits_value(((a & before) | (b & ~before)) ^ 0x3030303030303030ull, whole + frac);
            } else {
                const uint64_t xw = txt_load_digits(q), xf = txt_load_digits(q + whole + 1);
                m = (uint64_t)txt_digits_value(xw, whole) * txt_pow10u[frac] + txt_digits_value(xf, frac);
            }
            float v;
            if (!txt_fixed_value(m, frac, &v)) [[unlikely]]
                return false;
            uint32_t bits;
            memcpy(&bits, &v, sizeof bits);
            bits ^= (uint32_t)(c0 == '-') << 31;
            memcpy(out, &bits, sizeof bits);
            return true;
        }
    }
    const unsigned char *after;
    return txt_fast_number(p, end, &after, out) && after == p + len;
}

// The tokens i.. of a stretch's lists (offsets from p; S: the lists' stride, see txt_scan_floats)
// that are "[sign]" and a number of 17 to 32 bytes that txt_long_token reads, into out[]; returns
// the index of the first that is not. A loop of its own, apart from the scan loop's many paths,
// so that its work stays in registers; one for each level of txt_long_classes_of, each with
// everything it calls inlined (flatten: the AVX2 one's classes only so, at its processor level).
template <int Level, unsigned S>
static inline unsigned txt_long_tokens_at(const unsigned char *p, const uint16_t *starts, const uint16_t *ends,
                                          unsigned i, unsigned count, float *out)
{
    for (; i < count; ++i) {
        const unsigned char *t = p + starts[S * i];
        const unsigned c0 = *t, signed_ = (c0 == '-') | (c0 == '+');
        const unsigned n = (unsigned)(ends[S * i] - starts[S * i]) - signed_;
        float v;
        if (n - 17 >= 16u || !txt_long_token<Level>(t + signed_, n, &v)) break;
        uint32_t bits;
        memcpy(&bits, &v, sizeof bits);
        bits ^= (uint32_t)(c0 == '-') << 31;
        memcpy(out + i, &bits, sizeof bits);
    }
    return i;
}
template <int Level, unsigned S>
[[gnu::noinline, gnu::flatten]] static unsigned txt_long_tokens(const unsigned char *p, const uint16_t *starts,
                                                                const uint16_t *ends, unsigned i, unsigned count,
                                                                float *out)
{
    return txt_long_tokens_at<Level, S>(p, starts, ends, i, count, out);
}
#ifdef __x86_64__
template <unsigned S>
[[gnu::target(TXT_AVX2_TARGET), gnu::noinline, gnu::flatten]] static unsigned
txt_long_tokens_avx2(const unsigned char *p, const uint16_t *starts, const uint16_t *ends, unsigned i, unsigned count,
                     float *out)
{
    return txt_long_tokens_at<2, S>(p, starts, ends, i, count, out);
}
[[gnu::target(TXT_AVX512_TARGET), gnu::noinline, gnu::flatten]] static unsigned
txt_long_tokens_avx512(const unsigned char *p, const uint16_t *starts, const uint16_t *ends, unsigned i, unsigned count,
                       float *out)
{
    return txt_long_tokens_at<3, 2>(p, starts, ends, i, count, out);
}
#endif

// How each scan loop converts the tokens of a stretch, whose starts and ends are known: run
// converts tokens [0, count) of the lists (offsets from p) into out[] until one does not go its
// way, and returns how many it converted; the scan loop gives that one to txt_token_number.
template <bool Wide> struct txt_token_each {
    static inline unsigned run(const unsigned char *p, const uint16_t *starts, const uint16_t *ends, unsigned count,
                               const unsigned char *end, float *out)
    {
        unsigned i = 0;
        while (i < count && txt_token_number<Wide>(p + starts[i], ends[i] - starts[i], end, out + i)) ++i;
        return i;
    }    static inline unsigned longs(const unsigned char *p, const uint16_t *starts, const uint16_t *ends, unsigned i,
                                 unsigned count, float *out)
    {
        return txt_long_tokens<Wide ? 1 : 0, 1>(p, starts, ends, i, count, out);
    }
};
using txt_token_plain = txt_token_each<false>;
using txt_token_sse2 = txt_token_each<true>;

#ifdef __x86_64__

// The constant vectors of txt_tokens_fixed2, held in registers by its loop.
struct txt_fixed_constants {
    __m256i ascii0, nine, point, minus, plus, pairs, fours, eights;
};

// What the first step of the AVX2 loop's conversion leaves of each token of a stretch for the
// second: its digits as an integer m, 10^-f for its f digits after the point, its sign bit, and
// whether it has the form (all ones) or not (zero).
struct txt_fixed_parts {
    alignas(32) double m[TXT_STRETCH / 2 + 8];
    alignas(32) double scale[TXT_STRETCH / 2 + 8];
    alignas(32) int64_t form[TXT_STRETCH / 2 + 8];
    alignas(32) uint32_t sign[TXT_STRETCH / 2 + 8];
};

// Shuffles that move a token of len bytes (0..16) to the right end of a register, zeros on its left.
struct txt_right_table {
    uint8_t ctl[17][16];
};
static constexpr txt_right_table txt_make_right(void)
{
    txt_right_table t{};
    for (unsigned len = 0; len <= 16; ++len)
        for (unsigned j = 0; j < 16; ++j) t.ctl[len][j] = j + len < 16 ? 0x80 : (uint8_t)(j + len - 16);
    return t;
}
alignas(16) static constexpr txt_right_table txt_right = txt_make_right();

// The first step of the AVX2 loop's conversion, for two tokens of len0 and len1 bytes at t0 and
// t1, one in each half of the registers, with no branch on their lengths or the points' places:
// their parts go to out at places at and at + 1, the form marked for a token that is "[sign]
// ddd.ddd" of at most 16 bytes, point and digits anywhere. (A token not of that form, or near a
// halfway point, is left to txt_token_number.)
//
// Each token is moved to the right end of its half by its length alone (known before its bytes
// are), its bytes tested for digits and the point all at once; the digits, with the sign and the
// point made zero, lose the point (every byte up to it takes the byte on its left: the bytes up
// to it are marked in the 8-byte word w holding it by w | (w - 1), w having 0xFF at the point,
// the word below it wholly, a word above it not at all), so that they stand right-aligned, the
// sign a leading zero. They are multiplied together a pair, four, then eight at a time into two
// 8-digit halves hi and lo. m = hi * 10^8 + lo is computed in doubles: the product and the sum
// are exact while m < 2^53 (integers below 2^53), and m >= 2^53 gives a double >= 2^53 (rounding
// is monotonic), which the second step refuses. The value m * 10^-f (f <= 15 digits after the
// point) is then exact by the argument of txt_fixed_value, which the second step repeats on the
// double m.
[[gnu::target(TXT_AVX2_TARGET), gnu::always_inline]] static inline void
txt_tokens_fixed2(const unsigned char *t0, size_t len0, const unsigned char *t1, size_t len1, txt_fixed_parts *out,
                  unsigned at, const txt_fixed_constants &c)
{
    const unsigned r0 = len0 > 16 ? 16 : (unsigned)len0, r1 = len1 > 16 ? 16 : (unsigned)len1;
    const __m256i raw = _mm256_loadu2_m128i((const __m128i *)t1, (const __m128i *)t0);
    const __m256i ctl = _mm256_loadu2_m128i((const __m128i *)txt_right.ctl[r1], (const __m128i *)txt_right.ctl[r0]);
    const __m256i v = _mm256_shuffle_epi8(raw, ctl);
    const __m256i d = _mm256_sub_epi8(v, c.ascii0);
    const __m256i is_digit = _mm256_cmpeq_epi8(_mm256_min_epu8(d, c.nine), d);
    const __m256i is_point = _mm256_cmpeq_epi8(v, c.point);
    // The token's bytes are those the shuffle took (control 0..15, not 0x80), its first one
    // that taken from place 0; a sign may stand there only.
    const __m256i is_sign = _mm256_and_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, c.minus), _mm256_cmpeq_epi8(v, c.plus)),
                                             _mm256_cmpeq_epi8(ctl, _mm256_setzero_si256()));
    const __m256i stray_v = _mm256_andnot_si256(_mm256_or_si256(_mm256_or_si256(is_digit, is_point), is_sign),
                                                _mm256_cmpgt_epi8(ctl, _mm256_set1_epi8(-1)));
    // Masks of the right-aligned tokens (nothing but zeros beside them): bit 16 - len + i for
    // byte i of the first, 32 - len + i of the second.
    const uint32_t digits = (uint32_t)_mm256_movemask_epi8(is_digit);
    const uint32_t points = (uint32_t)_mm256_movemask_epi8(is_point);
    const uint32_t stray = (uint32_t)_mm256_movemask_epi8(stray_v);
    const unsigned c0 = t0[0], c1 = t1[0];
    // A sign at most in front, one point at most, digits everywhere else, and at least one.
    const uint32_t p0 = points & 0xFFFF, p1 = points >> 16;
    const unsigned ok0 = (unsigned)(len0 <= 16) & (unsigned)((digits & 0xFFFF) != 0) &
                         (unsigned)((p0 & (p0 - 1)) == 0) & (unsigned)((stray & 0xFFFF) == 0);
    const unsigned ok1 = (unsigned)(len1 <= 16) & (unsigned)((digits >> 16) != 0) & (unsigned)((p1 & (p1 - 1)) == 0) &
                         (unsigned)((stray >> 16) == 0);
    // Digits after the point: the places above it, none without one.
    const unsigned f0 = (unsigned)std::popcount(~((p0 << 1) - 1) & 0xFFFFu);
    const unsigned f1 = (unsigned)std::popcount(~((p1 << 1) - 1) & 0xFFFFu);
    const __m256i digit = _mm256_and_si256(d, is_digit);
    const __m256i above = _mm256_cmpeq_epi64(is_point, _mm256_setzero_si256());
    __m256i upto = _mm256_andnot_si256(above, _mm256_or_si256(is_point, _mm256_sub_epi64(is_point, _mm256_set1_epi64x(1))));
    upto = _mm256_or_si256(upto, _mm256_bsrli_epi128(_mm256_andnot_si256(above, _mm256_set1_epi64x(-1)), 8));
    const __m256i r = _mm256_blendv_epi8(digit, _mm256_bslli_epi128(digit, 1), upto);
    const __m256i two = _mm256_maddubs_epi16(r, c.pairs);                               // 10 * a + b
    const __m256i four = _mm256_madd_epi16(two, c.fours);                               // 100 * a + b
    const __m256i eight = _mm256_madd_epi16(_mm256_packus_epi32(four, four), c.eights); // 10^4 * a + b
    // Each half holds its token's hi, lo (twice): gathered as hi0, hi1, lo0, lo1.
    const __m128i halves = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(eight, _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5)));
    const __m128d hi = _mm_cvtepi32_pd(halves), lo = _mm_cvtepi32_pd(_mm_unpackhi_epi64(halves, halves));
    const __m128d m = _mm_add_pd(_mm_mul_pd(hi, _mm_set1_pd(1e8)), lo);
    _mm_storeu_pd(out->m + at, m);
    _mm_storeu_pd(out->scale + at, _mm_setr_pd(txt_pow10[22 - f0], txt_pow10[22 - f1]));
    const uint64_t signs = (uint64_t)(c0 == '-') << 31 | (uint64_t)(c1 == '-') << 63;
    memcpy(out->sign + at, &signs, sizeof signs);
    out->form[at] = -(int64_t)ok0;
    out->form[at + 1] = -(int64_t)ok1;
}

// The second step of the AVX2 loop's conversion, four tokens at a time: x = m * 10^-f, refused
// when m >= 2^53 or x lies near a halfway point (the argument of txt_fixed_value), rounded to
// float with its sign into out[at..at + 4). Returns a bit for each of the four that did not go
// this way (its form refused in the first step, or its value here).
[[gnu::target(TXT_AVX2_TARGET), gnu::always_inline]] static inline unsigned
txt_fixed_values4(const txt_fixed_parts *in, unsigned at, float *out)
{
    const __m256d m = _mm256_load_pd(in->m + at), x = _mm256_mul_pd(m, _mm256_load_pd(in->scale + at));
    // Near a halfway point: the 29 low bits within 4 of 1 << 28.
    const __m256i low = _mm256_and_si256(_mm256_castpd_si256(x), _mm256_set1_epi64x((int64_t(1) << 29) - 1));
    const __m256i near = _mm256_and_si256(_mm256_cmpgt_epi64(low, _mm256_set1_epi64x((int64_t(1) << 28) - 5)),
                                          _mm256_cmpgt_epi64(_mm256_set1_epi64x((int64_t(1) << 28) + 5), low));
    const __m256d big = _mm256_cmp_pd(m, _mm256_set1_pd(9007199254740992.0), _CMP_GE_OQ);
    const __m256i form = _mm256_load_si256((const __m256i *)(in->form + at));
    const __m256d bad = _mm256_or_pd(_mm256_or_pd(_mm256_castsi256_pd(near), big),
                                     _mm256_castsi256_pd(_mm256_cmpeq_epi64(form, _mm256_setzero_si256())));
    const __m128 v = _mm_xor_ps(_mm256_cvtpd_ps(x), _mm_castsi128_ps(_mm_load_si128((const __m128i *)(in->sign + at))));
    _mm_storeu_ps(out, v);
    return (unsigned)_mm256_movemask_pd(bad);
}

// A loop of its own, kept small, so that its constants and pointers stay in registers.
[[gnu::target(TXT_AVX2_TARGET), gnu::noinline]] static unsigned
txt_fixed_tokens(const unsigned char *p, const uint16_t *starts, const uint16_t *ends, unsigned count, float *out)
{
    txt_fixed_constants c = {_mm256_set1_epi8('0'),          _mm256_set1_epi8(9),
                             _mm256_set1_epi8('.'),          _mm256_set1_epi8('-'),
                             _mm256_set1_epi8('+'),          _mm256_set1_epi16(0x010A),
                             _mm256_set1_epi32(0x00010064), _mm256_set1_epi32(0x00012710)};
    // Opaque to the compiler, so that it keeps them in registers instead of making them anew
    // in the loop.
    __asm__("" : "+x"(c.ascii0), "+x"(c.nine), "+x"(c.point), "+x"(c.minus), "+x"(c.plus), "+x"(c.pairs),
                 "+x"(c.fours), "+x"(c.eights));
    // The first step for pairs of tokens (the last one alone paired with itself), the second for
    // fours: two short chains of work instead of one long one, so that the processor overlaps
    // more tokens. Eight tokens first, then 32 at a time: a token that does not go this way costs
    // at most the work done on those after it in its group, and a stretch of another form (the
    // scan loop reads the rest of it one token at a time) only that of its first eight.
    txt_fixed_parts parts;
    for (unsigned from = 0, to = 0; from < count; from = to) {
        to = count - from > (from ? 32u : 8u) ? from + (from ? 32u : 8u) : count;
        for (unsigned i = from; i < to; i += 2) {
            const unsigned j = i + 1 < to ? i + 1 : i;
            txt_tokens_fixed2(p + starts[i], ends[i] - starts[i], p + starts[j], ends[j] - starts[j], &parts, i, c);
        }
        for (unsigned i = to; i < ((to + 3) & ~3u); ++i) {
            parts.m[i] = 0;
            parts.scale[i] = 1;
            parts.form[i] = -1;
            parts.sign[i] = 0;
        }
        unsigned i = from;
        for (; i + 4 <= to; i += 4)
            if (const unsigned bad = txt_fixed_values4(&parts, i, out + i)) [[unlikely]]
                return i + (unsigned)__builtin_ctz(bad);
        if (i < to) {
            float rest[4];
            const unsigned bad = txt_fixed_values4(&parts, i, rest) | ~0u << (to - i);
            const unsigned good = (unsigned)__builtin_ctz(bad);
            for (unsigned k = 0; k < good; ++k) out[i + k] = rest[k];
            if (i + good < to) return i + good;
        }
    }
    return count;
}
struct txt_token_avx2 {
    static inline unsigned run(const unsigned char *p, const uint16_t *starts, const uint16_t *ends, unsigned count,
                               const unsigned char *, float *out)
    {
        return txt_fixed_tokens(p, starts, ends, count, out);
    }    static inline unsigned longs(const unsigned char *p, const uint16_t *starts, const uint16_t *ends, unsigned i,
                                 unsigned count, float *out)
    {
        return txt_long_tokens_avx2<1>(p, starts, ends, i, count, out);
    }
};

// The AVX-512 loop's conversion, eight tokens at a time, four in each of two 512-bit registers
// (one token in each 16-byte lane), with no branch on their lengths or the points' places.
//
// Four neighbouring tokens usually lie within 64 bytes of the first one's start: one load of
// those 64 bytes and one byte permutation (vpermb, indices from the token's end) move each token
// to the right end of its lane, zeros on its left; otherwise each is loaded from its start and
// moved by a shuffle, as in txt_tokens_fixed2. The bytes are then tested all at once, giving a
// mask bit for each byte (bits 16L..16L + 15 for lane L): a sign at most in front, one point at
// most and not in a lane's first byte (f below stays under 16), digits everywhere else, at least
// one digit, 16 bytes at most. Instead of closing up the whole part over the point, the digits
// after it move one byte to the left (the lane's last byte becomes a zero): the lane then holds
// 10 m, m the digits as an integer, and f = 16 - (the point's place) digits follow the point's
// place, so that the value is 10 m * 10^-f, with f <= 15 and 10 m exact as an integer (it is
// summed in 64-bit lanes from two 8-digit halves: 10 m < 10^17). Every such value below 2^53
// converts to a double exactly; x = 10 m * 10^-f is then correctly rounded to float unless it
// lies near a halfway point, by the argument of txt_fixed_value (10 m < 2^53, f <= 16), which
// refuses the same way. A token refused here is left to txt_token_number.
struct txt_lanes512 {
    __m512i m;     // qword 0 of each lane: 10 m (or m without a point)
    // qword 0 of each lane: f + 32 (a minus) + 64 (each byte out of the form), so that a token of
    // the form has less than 64, its f in the low 5 bits (the 4 that vpermt2pd looks at, f < 16),
    // and 32 set when it is negative
    __m512i weight;
};

// Bits of each lane's bytes, 16L + i for byte i of lane L: its first one, its last two.
static const uint64_t txt_lane_low = 0x0001000100010001ull, txt_lane_high = 0x8000800080008000ull,
                      txt_lane_next = 0x4000400040004000ull;

// v: four tokens right-aligned in the lanes, zeros on their left; keep: their bytes; first: the
// first byte of each.
[[gnu::target(TXT_AVX512_TARGET), gnu::always_inline]] static inline txt_lanes512
txt_lanes_fixed(__m512i v, uint64_t keep, uint64_t first)
{
    txt_lanes512 o;
    const __m512i d = _mm512_sub_epi8(v, _mm512_set1_epi8('0'));
    const uint64_t digits = _mm512_cmple_epu8_mask(d, _mm512_set1_epi8(9)); // the zeros left of a token are not
    const uint64_t points = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('.'));
    const uint64_t minus = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('-'));
    const uint64_t plus = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('+'));
    const uint64_t stray = keep & ~(digits | points | ((minus | plus) & first));
    // With a mark in each lane's highest byte, y - txt_lane_low borrows inside each lane only, up
    // to its lowest bit: y & (y - low) drops the lowest bit (a second point is left), and
    // y ^ (y - low) marks the bytes up to it, so that its complement and the point are the bytes
    // from the point on (none in a lane without one).
    const uint64_t y = points | txt_lane_high, below = y - txt_lane_low;
    const uint64_t from_point = ~(y ^ below) | points;
    // A token without a digit is a sign, a point or both: neither of its last two bytes is one.
    const uint64_t no_digit = ~digits & txt_lane_high & (~digits & txt_lane_next) << 1;
    const uint64_t bad = stray | (y & below & points) | (points & txt_lane_low) | no_digit;
    const __m512i digit = _mm512_maskz_mov_epi8(digits, d);
    const __m512i r = _mm512_mask_blend_epi8(from_point, digit, _mm512_bsrli_epi128(digit, 1));
    const __m512i two = _mm512_maddubs_epi16(r, _mm512_set1_epi16(0x010A));        // 10 * a + b
    const __m512i four = _mm512_madd_epi16(two, _mm512_set1_epi32(0x00010064));     // 100 * a + b
    const __m512i eight = _mm512_add_epi64(_mm512_mul_epu32(four, _mm512_set1_epi64(10000)),
                                           _mm512_srli_epi64(four, 32));             // 10^4 * a + b
    o.m = _mm512_add_epi64(_mm512_mul_epu32(eight, _mm512_set1_epi64(100000000)), _mm512_bsrli_epi128(eight, 8));
    __m512i w = _mm512_maskz_mov_epi8(from_point, _mm512_set1_epi8(1));
    w = _mm512_mask_add_epi8(w, minus, w, _mm512_set1_epi8(32));
    w = _mm512_mask_add_epi8(w, bad, w, _mm512_set1_epi8(64));
    const __m512i sums = _mm512_sad_epu8(w, _mm512_setzero_si512());
    o.weight = _mm512_add_epi64(sums, _mm512_bsrli_epi128(sums, 8));
    return o;
}

// Controls of the byte permutations of txt_fixed_tokens512, for each byte j of a register (in lane
// j / 16): which of the 16 packed bytes (eight tokens' ends, then their first kept places) its
// token's is, and its place counted back from its lane's end.
struct txt_lane_table {
    alignas(64) uint8_t end_a[64], end_b[64], from_a[64], from_b[64], back[64];
};
static constexpr txt_lane_table txt_make_lanes(void)
{
    txt_lane_table t{};
    for (unsigned j = 0; j < 64; ++j) {
        t.end_a[j] = (uint8_t)(j / 16);         // token j / 16's end, packed at bytes 0..7
        t.end_b[j] = (uint8_t)(4 + j / 16);
        t.from_a[j] = (uint8_t)(8 + j / 16);    // and its first kept place at bytes 8..15
        t.from_b[j] = (uint8_t)(12 + j / 16);
        t.back[j] = (uint8_t)(j % 16 - 16);     // a lane's byte j, counted back from the end
    }
    return t;
}
alignas(64) static constexpr txt_lane_table txt_lanes = txt_make_lanes();

// Four tokens right-aligned in the lanes of one register, zeros on their left: from the 64 bytes
// at the first one's start, which hold them all, by the indices of their ends from there (bytes
// end_ctl of ends_from, as packed by txt_fixed_tokens512) and the kept places of each lane.
[[gnu::target(TXT_AVX512_TARGET), gnu::always_inline]] static inline __m512i
txt_four_in_window(const unsigned char *first, __m512i ends_from, const uint8_t *end_ctl, uint64_t keep)
{
    const __m512i idx = _mm512_add_epi8(_mm512_permutexvar_epi8(_mm512_load_si512((const void *)end_ctl), ends_from),
                                        _mm512_load_si512((const void *)txt_lanes.back));
    return _mm512_maskz_permutexvar_epi8(keep, idx, _mm512_loadu_si512((const void *)first));
}

// The same for four tokens further apart: each loaded from its start and moved by a shuffle.
[[gnu::target(TXT_AVX512_TARGET), gnu::always_inline]] static inline __m512i
txt_four_apart(const unsigned char *p, const uint16_t *s, const uint16_t *e)
{
    __m512i v = _mm512_setzero_si512();
    for (unsigned l = 0; l < 4; ++l) {
        const unsigned len = e[l] - s[l];
        const __m128i t = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + s[l])),
                                           _mm_load_si128((const __m128i *)txt_right.ctl[len > 16 ? 16 : len]));
        // Into lane 0, then the lanes turn one down: after four, token l stands in lane l.
        const __m512i w = _mm512_inserti32x4(v, t, 0);
        v = _mm512_alignr_epi64(w, w, 2);
    }
    return v;
}

[[gnu::target(TXT_AVX512_TARGET), gnu::noinline]] static unsigned
txt_fixed_tokens512(const unsigned char *p, const uint16_t *bounds, unsigned count, float *out)
{
    const __m512d small_pow = _mm512_setr_pd(1, 1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7);
    const __m512d large_pow = _mm512_setr_pd(1e-8, 1e-9, 1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15);
    const __m512i evens = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
    for (unsigned i = 0; i < count; i += 8) {
        // The slots past the last token repeat it (nothing is read past the lists' count).
        const unsigned have = count - i < 8 ? count - i : 8;
        const __mmask8 real = (__mmask8)((1u << have) - 1);
        const __m256i pairs = _mm256_maskz_loadu_epi16((__mmask16)((1u << 2 * have) - 1), bounds + 2 * i);
        const __m256i split = _mm256_permutexvar_epi16(
            _mm256_setr_epi16(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15), pairs);
        const __m128i s8 = _mm_mask_mov_epi16(_mm256_castsi256_si128(split), (__mmask8)~real,
                                              _mm_set1_epi16((short)bounds[2 * (i + have - 1)]));
        const __m128i e8 = _mm_mask_mov_epi16(_mm256_extracti128_si256(split, 1), (__mmask8)~real,
                                              _mm_set1_epi16((short)bounds[2 * (i + have - 1) + 1]));
        const __m128i len = _mm_sub_epi16(e8, s8);
        // Each token's end from its four's first start, and its first kept place in the lane.
        const __m128i base = _mm_permutexvar_epi16(_mm_setr_epi16(0, 0, 0, 0, 4, 4, 4, 4), s8);
        const __m128i end_rel = _mm_sub_epi16(e8, base);
        const bool window = _mm_cmpgt_epu16_mask(end_rel, _mm_set1_epi16(64)) == 0;
        const __m128i from = _mm_sub_epi16(_mm_set1_epi16(16), _mm_min_epu16(len, _mm_set1_epi16(16)));
        const __m512i ends_from = _mm512_castsi128_si512(_mm_packus_epi16(end_rel, from));
        const __m512i place = _mm512_and_si512(_mm512_load_si512((const void *)txt_lanes.back), _mm512_set1_epi8(15));
        const __m512i from_a = _mm512_permutexvar_epi8(_mm512_load_si512((const void *)txt_lanes.from_a), ends_from);
        const __m512i from_b = _mm512_permutexvar_epi8(_mm512_load_si512((const void *)txt_lanes.from_b), ends_from);
        const uint64_t keep_a = _mm512_cmpge_epu8_mask(place, from_a), keep_b = _mm512_cmpge_epu8_mask(place, from_b);
        const uint64_t first_a = _mm512_cmpeq_epi8_mask(place, from_a), first_b = _mm512_cmpeq_epi8_mask(place, from_b);
        __m512i va, vb;
        if (window) [[likely]] {
            va = txt_four_in_window(p + bounds[2 * i], ends_from, txt_lanes.end_a, keep_a);
            vb = txt_four_in_window(p + bounds[2 * (i + (have > 4 ? 4 : have - 1))], ends_from, txt_lanes.end_b, keep_b);
        } else {
            alignas(16) uint16_t s[8], e[8];
            _mm_store_si128((__m128i *)s, s8);
            _mm_store_si128((__m128i *)e, e8);
            va = txt_four_apart(p, s, e);
            vb = txt_four_apart(p, s + 4, e + 4);
        }
        const txt_lanes512 a = txt_lanes_fixed(va, keep_a, first_a), b = txt_lanes_fixed(vb, keep_b, first_b);
        const __m512i m = _mm512_permutex2var_epi64(a.m, evens, b.m);
        const __m512i weight = _mm512_permutex2var_epi64(a.weight, evens, b.weight);
        const __mmask8 bad = _mm512_cmpge_epu64_mask(weight, _mm512_set1_epi64(64));
        const __mmask8 neg = _mm512_test_epi64_mask(weight, _mm512_set1_epi64(32));
        const __mmask8 longer = _mm_cmpgt_epu16_mask(len, _mm_set1_epi16(16));
        const __m512d x = _mm512_mul_pd(_mm512_cvtepi64_pd(m), _mm512_permutex2var_pd(small_pow, weight, large_pow));
        // Near a halfway point: the 29 low bits within 4 of 1 << 28.
        const __m512i low = _mm512_and_si512(_mm512_castpd_si512(x), _mm512_set1_epi64((int64_t(1) << 29) - 1));
        const __mmask8 near = _mm512_cmple_epu64_mask(_mm512_sub_epi64(low, _mm512_set1_epi64((int64_t(1) << 28) - 4)),
                                                      _mm512_set1_epi64(8));
        const __mmask8 big = _mm512_cmpge_epu64_mask(m, _mm512_set1_epi64(int64_t(1) << 53));
        const __m512i signed_x = _mm512_mask_xor_epi64(_mm512_castpd_si512(x), neg, _mm512_castpd_si512(x),
                                                       _mm512_set1_epi64(INT64_MIN));
        const unsigned refused = (unsigned)(bad | longer | near | big) & real;
        // Only the values read are stored: those before the first refused one.
        _mm256_mask_storeu_ps(out + i, (__mmask8)(real & ~(0u - refused)),
                              _mm512_cvtpd_ps(_mm512_castsi512_pd(signed_x)));
        if (refused) [[unlikely]]
            return i + (unsigned)__builtin_ctz(refused);
    }
    return count;
}
struct txt_token_avx512 { // (on the one list of txt_places_avx512)
    static inline unsigned run(const unsigned char *p, const uint16_t *starts, const uint16_t *, unsigned count,
                               const unsigned char *, float *out)
    {
        return txt_fixed_tokens512(p, starts, count, out);
    }    static inline unsigned longs(const unsigned char *p, const uint16_t *starts, const uint16_t *ends, unsigned i,
                                 unsigned count, float *out)
    {
        return txt_long_tokens_avx512(p, starts, ends, i, count, out);
    }
};
#endif

// Lone digits, each followed by one byte of white space (the cell states of many lattices,
// "0 1 3 2\n..."), 32 at a time: the 64 bytes at p are tested for digits at the even places and
// white space at the odd ones, and the digits converted together, into floats or (txt_read_cells)
// bytes. Returns how many were read (a multiple of 32, at most n), p moving past them; the 64
// bytes must all come before end.
template <class Out>
static inline size_t txt_lone_digits(const unsigned char **pp, const unsigned char *end, Out *out, size_t n)
{
    size_t k = 0;
#ifdef __x86_64__
    const unsigned char *p = *pp;
    const __m128i nine = _mm_set1_epi8(9), four = _mm_set1_epi8(4), zero = _mm_setzero_si128();
    const __m128i ascii0 = _mm_set1_epi8('0'), blank = _mm_set1_epi8(' '), low = _mm_set1_epi16(0xFF);
    while (k + 32 <= n && end - p >= 64) {
        __m128i digits[4];
        unsigned ok = 1;
        for (int i = 0; i < 4; ++i) {
            const __m128i v = _mm_loadu_si128((const __m128i *)(p + 16 * i));
            const __m128i d = _mm_sub_epi8(v, ascii0), t = _mm_sub_epi8(v, nine);
            const unsigned dm = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, nine), d));
            const unsigned sm = (unsigned)_mm_movemask_epi8(
                _mm_or_si128(_mm_cmpeq_epi8(v, blank), _mm_cmpeq_epi8(_mm_min_epu8(t, four), t)));
            ok &= (dm & 0x5555u) == 0x5555u && (sm & 0xAAAAu) == 0xAAAAu;
            digits[i] = _mm_and_si128(d, low); // the digit of each pair, as a 16-bit lane
        }
        if (!ok) break;
        const __m128i packed[2] = {_mm_packus_epi16(digits[0], digits[1]), _mm_packus_epi16(digits[2], digits[3])};
        if constexpr (sizeof(Out) == 1) {
            _mm_storeu_si128((__m128i *)(out + k), packed[0]);
            _mm_storeu_si128((__m128i *)(out + k + 16), packed[1]);
        } else {
            for (int h = 0; h < 2; ++h) {
                const __m128i w0 = _mm_unpacklo_epi8(packed[h], zero), w1 = _mm_unpackhi_epi8(packed[h], zero);
                float *o = out + k + 16 * h;
                _mm_storeu_ps(o, _mm_cvtepi32_ps(_mm_unpacklo_epi16(w0, zero)));
                _mm_storeu_ps(o + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(w0, zero)));
                _mm_storeu_ps(o + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(w1, zero)));
                _mm_storeu_ps(o + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(w1, zero)));
            }
        }
        k += 32;
        p += 64;
    }
    *pp = p;
#else
    (void)pp, (void)end, (void)out, (void)n;
#endif
    return k;
}

// Offsets of the set bits of bits, each plus at, written at out[count..]; returns the new count.
// Eight are written whatever their number (the slots past the last are overwritten later or never
// read), so that the usual word of a few tokens costs no branch that depends on how many it holds.
static inline unsigned txt_bit_places(uint64_t bits, unsigned at, uint16_t *out, unsigned count)
{
    const unsigned c = (unsigned)std::popcount(bits);
    uint16_t *o = out + count;
    // The top bit added only makes the count of an empty word defined (a slot never read).
    for (unsigned i = 0; i < 8; ++i) {
        o[i] = (uint16_t)(at + (unsigned)__builtin_ctzll(bits | uint64_t(1) << 63));
        bits &= bits - 1;
    }
    for (unsigned i = 8; i < c; ++i) {
        o[i] = (uint16_t)(at + (unsigned)__builtin_ctzll(bits));
        bits &= bits - 1;
    }
    return count + c;
}

// How the scan loop lists the places of a word's token starts s (when starts_too) and ends e,
// at offset `at` of the stretch: in two lists, ns and ne places long so far.
struct txt_places_apart {
    static constexpr unsigned stride = 1;
    inline void operator()(bool starts_too, uint64_t s, uint64_t e, unsigned at, uint16_t *starts, uint16_t *ends,
                           unsigned &ns, unsigned &ne) const
    {
        if (starts_too) ns = txt_bit_places(s, at, starts, ns);
        ne = txt_bit_places(e, at, ends, ne);
    }
};

#ifdef __x86_64__
// The AVX-512 loop's: starts and ends in one list, in turn (a token's end comes before the next
// one's start, and the stretch begins with a start; its last word, whose starts are not taken,
// only adds ends after the last start), packed by one compress of the byte indices 0..63, then
// widened. 32 slots are written, or 64 when the word has more places (tokens of one byte).
struct txt_places_avx512 {
    static constexpr unsigned stride = 2;
    [[gnu::target(TXT_AVX512_TARGET)]] inline void operator()(bool, uint64_t s, uint64_t e, unsigned at,
                                                              uint16_t *starts, uint16_t *, unsigned &ns,
                                                              unsigned &ne) const
    {
        const __m512i iota = _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45,
                                             44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26,
                                             25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6,
                                             5, 4, 3, 2, 1, 0);
        const uint64_t both = s | e;
        const __m512i packed = _mm512_maskz_compress_epi8(both, iota), base = _mm512_set1_epi16((short)at);
        uint16_t *out = starts + ns + ne;
        _mm512_storeu_si512((void *)out, _mm512_add_epi16(_mm512_cvtepu8_epi16(_mm512_castsi512_si256(packed)), base));
        if (std::popcount(both) > 32) [[unlikely]]
            _mm512_storeu_si512((void *)(out + 32),
                                _mm512_add_epi16(_mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(packed, 1)), base));
        ns += (unsigned)std::popcount(s);
        ne += (unsigned)std::popcount(e);
    }
};
#endif

// The loop of txt_read_floats over [*from, end), moving *from. Bounded: *end is white space and the
// bytes after it are not to be read as numbers (a part of a block); otherwise end is the block's
// end, after which the guard's zero bytes keep every token there incomplete.
//
// A stretch of the block at a time: its mask words give where every token in it starts and ends
// (a start is a byte that is not white space after one that is, an end the reverse; the byte
// before the stretch counts as white space, as the stretch begins at a token or white space), and
// the tokens are then converted from those lists, one after the other, with no test on how many
// a word held. A token that starts in the stretch ends at most 64 bytes past it, or it is read
// from its start as txt_read_float would.
template <bool Bounded, bool Wide, class Token, class Masks, class Places>
[[gnu::always_inline]] static inline size_t txt_scan_floats(const unsigned char **from, const unsigned char *const end,
                                                            float *out, size_t n, Masks masks, Places places)
{
    const unsigned char *p = *from;
    size_t k = 0;
    // A number may end at a bounded part's end: the white space there is its look-ahead.
    const unsigned char *const limit = Bounded ? end + 1 : end;
    uint64_t words[TXT_STRETCH / 64 + 1];
    // The places of token starts and ends, as two lists or as one with the two kinds in turn (S
    // is then 2), with room for the slots each word's places may write past its last.
    constexpr unsigned S = Places::stride;
    uint16_t lists[TXT_STRETCH + 128];
    uint16_t *const starts = lists, *const ends = S == 2 ? lists + 1 : lists + TXT_STRETCH / 2 + 40;
    while (k < n) {
        while (p < end && txt_is_space(*p)) ++p;
        if (p >= end) break;
        // A lone digit (the cell states of many lattices) starts a run of them, read in a loop of
        // its own that needs no masks.
        if (txt_is_digit(*p) && txt_is_space(p[1])) {
            if (Wide) {
                const size_t got = txt_lone_digits(&p, end, out + k, n - k);
                k += got;
                if (k == n) {
                    p -= got > 0; // right after the last digit, as the one-at-a-time loop leaves it
                    break;
                }
            }
            for (;;) {
                // A part's end is white space and what follows it is not to be looked at (other
                // threads may be writing it); a block's guard ends the white space at its end.
                while ((!Bounded || p < end) && txt_is_space(*p)) ++p;
                const unsigned c0 = *p;
                if (c0 - '0' >= 10u || !txt_is_space(p[1]) || (Bounded && p >= end)) break;
                out[k] = (float)(int)(c0 - '0');
                ++p;
                if (++k == n) break;
            }
            continue;
        }
        // The stretch [p, p + have): no longer than the numbers still wanted may need (most are
        // under 16 bytes with their white space), and its masks reach 64 bytes past it.
        const size_t left = (size_t)(end - p);
        size_t have = std::min<size_t>(std::min<size_t>((left + 63) & ~(size_t)63, TXT_STRETCH),
                                       ((n - k) * 16 + 63) & ~(size_t)63);
        const size_t nwords = have / 64 + 1;
        masks(p, nwords, words);
        if (Bounded) {
            // Nothing begins past the end: the bytes there count as white space.
            for (size_t w = 0; w < nwords; ++w) {
                const size_t at = w * 64;
                if (at >= left) words[w] = ~0ull;
                else if (left - at < 64) words[w] |= ~0ull << (left - at);
            }
        }
        unsigned ns = 0, ne = 0;
        uint64_t before = 1; // the byte before the stretch, as white space
        const size_t start_words = have / 64;
        for (size_t w = 0; w < nwords; ++w) {
            const uint64_t sp = words[w], prev = (sp << 1) | before;
            before = sp >> 63;
            uint64_t s = 0;
            if (w < start_words) {
                s = ~sp & prev;
                if (!Bounded && left - w * 64 < 64) s &= ~0ull >> (64 - (left - w * 64)); // none at or after end
            }
            places(w < start_words, s, sp & ~prev, (unsigned)(w * 64), starts, ends, ns, ne);
        }
        const unsigned tokens = std::min(ns, ne);
        const size_t want = n - k;
        const unsigned count = tokens < want ? tokens : (unsigned)want;
        // After a token the fast conversion refuses, the rest of the stretch goes one token at a
        // time: a log of other forms ("%e", words) costs the fast attempt once a stretch only.
        // Tokens longer than 16 bytes ("%.18e", "%.17g") go to a loop of their own; a stretch
        // that begins with one goes there first (the others' loop would refuse it).
        unsigned i = count && ends[0] - starts[0] > 16 ? 0 : Token::run(p, starts, ends, count, limit, out + k);
        for (; i < count; ++i) {
            if (ends[S * i] - starts[S * i] > 16) {
                i = Token::longs(p, starts, ends, i, count, out + k);
                if (i == count) break;
            }
            if (!txt_token_number<Wide>(p + starts[S * i], ends[S * i] - starts[S * i], limit, out + k + i)) break;
        }
        k += i;
        if (i < count || (i == tokens && tokens < ns && k < n)) {
            // A token that is not one number alone ("1-2", "1,2" on a lenient stream) or one too
            // long for the stretch's masks: its first number read from its start, as
            // txt_read_float would, if it is an everyday one.
            p += starts[S * i];
            if (!txt_fast_number(p, limit, &p, out + k)) break;
            ++k;
            continue;
        }
        p += ends[S * (i - 1)]; // (p begins a token, so the stretch has at least one)
    }
    *from = Bounded && p > end ? end : p;
    return k;
}

// The scan loop compiled for each kind of scanner: the AVX2 one for processors that have AVX2
// (and, with it, BMI1/2 and POPCNT, which the bit lists and the token loop use), the SSE2 one for
// the others, the plain one byte by byte.
template <bool Bounded>
static size_t txt_scan_floats_plain(const unsigned char **from, const unsigned char *end, float *out, size_t n)
{
    return txt_scan_floats<Bounded, false, txt_token_plain>(from, end, out, n, txt_masks_plain, txt_places_apart{});
}

#ifdef __x86_64__
template <bool Bounded>
static size_t txt_scan_floats_sse2(const unsigned char **from, const unsigned char *end, float *out, size_t n)
{
    return txt_scan_floats<Bounded, true, txt_token_sse2>(from, end, out, n, txt_masks_sse2, txt_places_apart{});
}

template <bool Bounded>
[[gnu::target(TXT_AVX2_TARGET)]] static size_t
txt_scan_floats_avx2(const unsigned char **from, const unsigned char *end, float *out, size_t n)
{
    return txt_scan_floats<Bounded, true, txt_token_avx2>(from, end, out, n,
                                                          [](const unsigned char *p, size_t words, uint64_t *o) {
                                                              txt_masks_avx2(p, words, o);
                                                          },
                                                          txt_places_apart{});
}

// The AVX-512 one with its places inlined (flatten: the loop is inlined into it first, and only
// then can they be, at its processor level).
template <bool Bounded>
[[gnu::target(TXT_AVX512_TARGET), gnu::flatten]] static size_t
txt_scan_floats_avx512(const unsigned char **from, const unsigned char *end, float *out, size_t n)
{
    return txt_scan_floats<Bounded, true, txt_token_avx512>(from, end, out, n, txt_masks_avx512, txt_places_avx512{});
}
#endif

// ---------------------------------------------------------------------------------------------
// The kinds of scanner, one table entry each, and the one in use

typedef size_t (*txt_floats_fn)(const unsigned char **from, const unsigned char *end, float *out, size_t n);

struct txt_scanner {
    txt_scan kind;
    txt_mask_fn masks;    // the white-space mask words of 64 bytes each
    txt_floats_fn floats; // txt_read_floats' loop, up to the block's end (its guard after it)
    txt_floats_fn span;   // the loop over a part of a block, *end white space (txt_read_span)
    size_t (*count_lf)(const unsigned char *from, const unsigned char *to);
    bool wide;            // lone digits are read 32 at a time (txt_lone_digits)
};

static const txt_scanner txt_scanner_plain = {TXT_SCAN_PLAIN, txt_masks_plain, txt_scan_floats_plain<false>,
                                              txt_scan_floats_plain<true>, txt_count_lf_lanes, false};
#ifdef __x86_64__
static const txt_scanner txt_scanner_sse2 = {TXT_SCAN_SSE2, txt_masks_sse2, txt_scan_floats_sse2<false>,
                                             txt_scan_floats_sse2<true>, txt_count_lf_lanes, true};
static const txt_scanner txt_scanner_avx2 = {TXT_SCAN_AVX2, txt_masks_avx2, txt_scan_floats_avx2<false>,
                                             txt_scan_floats_avx2<true>, txt_count_lf_lanes, true};
static const txt_scanner txt_scanner_avx512 = {TXT_SCAN_AVX512, txt_masks_avx512, txt_scan_floats_avx512<false>,
                                               txt_scan_floats_avx512<true>, txt_count_lf_avx512, true};
#endif

static const txt_scanner *txt_scanner_of(txt_scan kind)
{
#ifdef __x86_64__
    if (kind == TXT_SCAN_AVX512) return &txt_scanner_avx512;
    if (kind == TXT_SCAN_AVX2) return &txt_scanner_avx2;
    if (kind == TXT_SCAN_SSE2) return &txt_scanner_sse2;
#endif
    return &txt_scanner_plain;
}

// The entry in use; null until txt_set_scan or the first scan chooses one.
static std::atomic<const txt_scanner *> txt_scanner_in_use{nullptr};

txt_scan txt_set_scan(txt_scan kind)
{
    // QUADREL_PLAIN=1 rules the vector scanners out of the automatic choice (a fault report).
    if (kind == TXT_SCAN_AUTO && env_plain()) kind = TXT_SCAN_PLAIN;
    if (kind == TXT_SCAN_AUTO || !txt_scan_available(kind)) kind = txt_widest_scan();
    txt_scanner_in_use.store(txt_scanner_of(kind), std::memory_order_relaxed);
    return kind;
}

static inline const txt_scanner *txt_scanner_now(void)
{
    const txt_scanner *sc = txt_scanner_in_use.load(std::memory_order_relaxed);
    if (sc) [[likely]]
        return sc;
    txt_set_scan(TXT_SCAN_AUTO);
    return txt_scanner_in_use.load(std::memory_order_relaxed);
}

txt_scan txt_get_scan(void) { return txt_scanner_now()->kind; }

// Before any scanner is chosen, the lanes count (choosing one is left to the first scan).
size_t txt_count_lf(const unsigned char *from, const unsigned char *to)
{
    const txt_scanner *sc = txt_scanner_in_use.load(std::memory_order_relaxed);
    return (sc ? sc->count_lf : txt_count_lf_lanes)(from, to);
}

// ---------------------------------------------------------------------------------------------
// The reads

size_t txt_read_floats(txt_stream *s, float *out, size_t n)
{
    const unsigned char *p = s->pos;
    size_t k = txt_scanner_now()->floats(&p, s->end, out, n);
    s->pos = (unsigned char *)p;
    return k;
}

size_t txt_read_cells(txt_stream *s, uint8_t *out, size_t n)
{
    const unsigned char *p = s->pos, *const end = s->end;
    const bool wide = txt_scanner_now()->wide;
    size_t k = 0;
    while (k < n) {
        while (p < end && txt_is_space(*p)) ++p;
        // A digit whose white space lies inside the block (the guard's zero byte after the end is
        // none): the number is that digit alone, as txt_read_floats reads it.
        if (p + 1 >= end || !txt_is_digit(*p) || !txt_is_space(p[1])) break;
        if (wide) {
            const size_t got = txt_lone_digits(&p, end, out + k, n - k);
            k += got;
            if (k == n) {
                p -= got > 0; // right after the last digit
                break;
            }
            if (got > 0) continue;
        }
        out[k++] = (uint8_t)(*p - '0');
        ++p;
    }
    s->pos = (unsigned char *)p;
    return k;
}

// txt_token_starts' loop, inlined once into a function built with the processor's population
// count and once into one without (std::popcount is then a library call; see
// bench/run-playback-bench, small frames of reals).
__attribute__((always_inline)) static inline size_t txt_token_starts_of(const unsigned char *from,
                                                                       const unsigned char *to, const uint64_t *want,
                                                                       size_t nwant, const unsigned char **at)
{
    const txt_mask_fn masks = txt_scanner_now()->masks;
    uint64_t words[TXT_STRETCH / 64];
    size_t count = 0, k = 0;
    uint64_t before = 1; // the byte before from, as white space
    for (const unsigned char *p = from; p < to; p += TXT_STRETCH) {
        const size_t left = (size_t)(to - p), nwords = std::min<size_t>((left + 63) / 64, TXT_STRETCH / 64);
        masks(p, nwords, words);
        for (size_t w = 0; w < nwords; ++w) {
            uint64_t sp = words[w];
            const size_t at_w = w * 64;
            if (left - at_w < 64) sp |= ~0ull << (left - at_w); // nothing begins at or past to
            uint64_t starts = ~sp & ((sp << 1) | before);
            before = sp >> 63;
            const size_t c = (size_t)std::popcount(starts);
            while (k < nwant && want[k] < count + c) {
                uint64_t b = starts;
                for (uint64_t skip = want[k] - count; skip > 0; --skip) b &= b - 1;
                at[k++] = p + at_w + (size_t)__builtin_ctzll(b);
            }
            count += c;
        }
    }
    for (; k < nwant; ++k) at[k] = nullptr;
    return count;
}

#ifdef __x86_64__
__attribute__((target("popcnt"))) static size_t txt_token_starts_popcnt(const unsigned char *from, const unsigned char *to,
                                                                      const uint64_t *want, size_t nwant,
                                                                      const unsigned char **at)
{
    return txt_token_starts_of(from, to, want, nwant, at);
}
#endif

size_t txt_token_starts(const unsigned char *from, const unsigned char *to, const uint64_t *want, size_t nwant,
                        const unsigned char **at)
{
#ifdef __x86_64__
    static const bool popcnt = __builtin_cpu_supports("popcnt");
    if (popcnt) return txt_token_starts_popcnt(from, to, want, nwant, at);
#endif
    return txt_token_starts_of(from, to, want, nwant, at);
}

size_t txt_read_span(const unsigned char *from, const unsigned char *to, float *out, size_t n,
                     const unsigned char **stop)
{
    size_t k = txt_scanner_now()->span(&from, to, out, n);
    *stop = from;
    return k;
}
