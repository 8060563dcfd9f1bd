// text_number.cpp: the number syntax of text_stream.h and its conversion to float, one number
// at a time (txt_read_float, txt_read_int); the many-at-a-time reads are the boundary scanner's
// (text_scan.cpp), which gives the same values and consumes the same bytes.
//
// The grammar every path below reads, and the only one:
//     space   = ' ' | '\t' | '\n' | '\v' | '\f' | '\r'
//     number  = [ '+' | '-' ] ( mantissa [ ( 'e' | 'E' ) [ '+' | '-' ] digit { digit } ] | "INF" | "NAN" )
//     mantissa = digit { digit } [ '.' { digit } ] | '.' digit { digit }
// A number ends at the first byte that cannot continue it. A lenient stream also reads nan, inf,
// infinity in any case, a 'd' or 'D' exponent, '#' comments and (with separators) ',' and ';'.
//
// The paths, from the slowest, which is the definition, to the fastest, each giving the same
// values and consuming the same bytes: txt_read_float_slow (byte by byte across refills),
// txt_read_float_general (one block), txt_fast_number (an everyday number inside the block), and
// in txt_read_floats the boundary scanner with txt_token_number (a token whose start and end are
// known) and, on AVX2 processors, before it txt_fixed_tokens (whole tokens of up to 16 bytes, two
// and four at a time, with no branch on their form), on AVX-512 ones txt_fixed_tokens512 (the
// same, eight at a time); for tokens of 17 to 32 bytes ("%.18e", "%.17g") txt_long_tokens with
// txt_long_value. Each conversion short of fast_float says in its comment why it is correctly
// rounded. Beside them txt_read_cells reads one form only, a lone digit with white
// space after it inside the block (a number that is that digit's value, exactly), into bytes,
// and stops before any other text for those paths to read.
#include "text_number_inline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fast_float/fast_float.h>

// Significant digits kept of a number too long for the block: more than a float's correct
// rounding can depend on (at most 112 for binary32); the rest only counts as "nonzero dropped".
static const int txt_keep_digits = 120;

// Hands each digit from c on to take, one at a time and across refills, and returns the
// character after them (-1 at the end of the data). The digit loop of the byte-by-byte reads.
template <class Take> static inline int txt_take_digits(txt_stream *s, int c, Take take)
{
    while (c >= 0 && txt_is_digit((unsigned)c)) {
        take(c);
        ++s->pos;
        c = txt_peek(s);
    }
    return c;
}

txt_result txt_read_int(txt_stream *s, int64_t *out)
{
    txt_skip_to_data(s);
    int c = txt_peek(s);
    bool neg = false, sign = false;
    if (c == '+' || c == '-') {
        neg = c == '-';
        sign = true;
        ++s->pos;
        c = txt_peek(s);
    }
    if (c < 0 || !txt_is_digit((unsigned)c)) return sign ? TXT_BAD : TXT_NONE;
    uint64_t v = 0; // wraps: the value is kept modulo 2^64
    txt_take_digits(s, c, [&](int d) { v = v * 10 + (uint64_t)(d - '0'); });
    if (neg) v = 0 - v;
    *out = (int64_t)v;
    return TXT_OK;
}

// ---------------------------------------------------------------------------------------------
// Conversion

float txt_convert(const char *first, const char *last, bool big_exponent_positive)
{
    float v = 0.0f;
    fast_float::from_chars_result r = fast_float::from_chars(first, last, v);
    if (r.ec == std::errc::result_out_of_range)
        v = big_exponent_positive ? std::numeric_limits<float>::infinity() : 0.0f;
    return v;
}

// ---------------------------------------------------------------------------------------------
// Number scanning

// Slow path, one character at a time with refills: numbers that straddle a block boundary,
// numbers longer than a block, INF and NAN. It keeps the first significant digits, a sticky
// digit for any nonzero digit dropped after them, and the decimal exponent, in bounded memory.
// Lenient words, at their first letter: nan, inf or infinity in any case, taken letter by letter
// (so that a block boundary anywhere gives the same result). A letter that cannot go on gives
// TXT_BAD, the word consumed up to it; after "inf" an 'i' commits to "infinity".
static txt_result txt_read_word(txt_stream *s, bool neg, float *out)
{
    int c = txt_peek(s);
    const bool inf = (c | 0x20) == 'i';
    auto take = [&](const char *letters) {
        for (; *letters; ++letters) {
            if (c < 0 || (c | 0x20) != *letters) return false;
            ++s->pos;
            c = txt_peek(s); // the last one is the look-ahead that ends the word
        }
        return true;
    };
    if (!take(inf ? "inf" : "nan")) return TXT_BAD;
    if (inf && c >= 0 && (c | 0x20) == 'i' && !take("inity")) return TXT_BAD;
    float v = inf ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
    *out = neg ? -v : v;
    return TXT_OK;
}

static inline bool txt_is_word_start(int c) { return c >= 0 && ((c | 0x20) == 'i' || (c | 0x20) == 'n'); }

static txt_result txt_read_float_slow(txt_stream *s, float *out)
{
    char digits[txt_keep_digits + 2 + 32];
    int kept = 0;
    bool sticky = false, nonzero = false, any = false, neg = false;
    int64_t point = 0; // decimal exponent of the first significant digit: value = 0.d1d2... * 10^point

    int c = txt_peek(s);
    bool sign = c == '+' || c == '-';
    if (sign) {
        neg = c == '-';
        ++s->pos;
        c = txt_peek(s);
        if (s->lenient && txt_is_word_start(c)) return txt_read_word(s, neg, out);
        if (c == 'I' || c == 'N') {
            const char *word = c == 'I' ? "INF" : "NAN";
            for (int k = 0; k < 3; ++k) {
                if (c != word[k]) return TXT_BAD;
                ++s->pos;
                if (k < 2) c = txt_peek(s);
            }
            txt_peek(s); // the look-ahead that ends the number
            float v = word[0] == 'I' ? std::numeric_limits<float>::infinity()
                                     : std::numeric_limits<float>::quiet_NaN();
            *out = neg ? -v : v;
            return TXT_OK;
        }
    }
    auto take = [&](int d, bool integer_part) {
        any = true;
        if (!nonzero) {
            if (d == '0') {
                if (!integer_part) --point; // 0.00ddd: each zero moves the first digit down
                return;
            }
            nonzero = true;
        }
        if (integer_part) ++point;
        if (kept < txt_keep_digits) digits[kept++] = (char)d;
        else if (d != '0') sticky = true;
    };
    bool started = sign;
    c = txt_take_digits(s, c, [&](int d) { take(d, true); });
    if (c == '.') {
        started = true;
        ++s->pos;
        c = txt_take_digits(s, txt_peek(s), [&](int d) { take(d, false); });
    }
    if (!any) return started ? TXT_BAD : TXT_NONE;
    int64_t exponent = 0;
    if (c == 'e' || c == 'E' || (s->lenient && (c == 'd' || c == 'D'))) {
        ++s->pos;
        c = txt_peek(s);
        bool eneg = false;
        if (c == '+' || c == '-') {
            eneg = c == '-';
            ++s->pos;
            c = txt_peek(s);
        }
        if (c < 0 || !txt_is_digit((unsigned)c)) return TXT_BAD;
        txt_take_digits(s, c, [&](int d) {
            if (exponent < (int64_t(1) << 40)) exponent = exponent * 10 + (d - '0'); // saturates
        });
        if (eneg) exponent = -exponent;
    }
    float v = 0.0f;
    if (nonzero) {
        if (sticky) digits[kept++] = '1';
        // digits as an integer D: value = D * 10^(point - kept + exponent); beyond +-10^6 the
        // result is an infinity or a zero whatever D is (D has at most 121 digits).
        int64_t e = point - kept + exponent;
        e = std::clamp<int64_t>(e, -1000000, 1000000);
        int n = snprintf(digits + kept, 32, "e%lld", (long long)e);
        v = txt_convert(digits, digits + kept + n, e > 0);
    }
    *out = neg ? -v : v;
    return TXT_OK;
}

// The general path: any token, any place, with every rule of the value syntax and the
// end-of-file indicator.
static txt_result txt_read_float_general(txt_stream *s, float *out)
{
    const unsigned char *p = s->pos;
    while (txt_is_space(*p)) ++p;
    if (p == s->end) {
        s->pos = (unsigned char *)p;
        if (!txt_skip_to_data(s)) return TXT_NONE;
        p = s->pos;
    }
    const unsigned char *start = p;
    bool neg = false;
    if (*p == '-' || *p == '+') {
        neg = *p == '-';
        ++p;
        if (*p == 'I' || *p == 'N') {
            s->pos = (unsigned char *)start;
            return txt_read_float_slow(s, out);
        }
    }
    const unsigned char *digits = p;
    uint64_t w = 0;
    int count = 0, frac = 0;
    bool big = false;
    p = txt_scan_mantissa(p, &w, &count, &frac, &big);
    bool ok = count > 0;
    int64_t exponent = 0;
    if (ok && (*p | 0x20) == 'e') p = txt_scan_exponent(p, &exponent, &ok); // "1e", "1e+": ok turns false
    // p is the look-ahead that ended the token. At the end of the block the token may go on in
    // the next one: read it again, from its start, on the slow path.
    if (p == s->end) {
        if (!s->at_end) {
            s->pos = (unsigned char *)start;
            return txt_read_float_slow(s, out);
        }
        if (!s->error) s->eof = true;
    }
    s->pos = (unsigned char *)p;
    if (!ok) return p != start ? TXT_BAD : TXT_NONE; // a sign, a point or an exponent was consumed
    float v;
    if (big || !txt_fast_value(w, exponent - frac, &v))
        v = txt_convert((const char *)digits, (const char *)p, exponent > 0);
    *out = neg ? -v : v;
    return TXT_OK;
}

// The lenient syntax: comments and separators skipped, words, D exponents. Everyday numbers
// go the fast way; anything else, one byte at a time on the slow path.
[[gnu::noinline]] static txt_result txt_read_float_lenient(txt_stream *s, float *out)
{
    if (!txt_skip_to_data(s)) return TXT_NONE; // comments and separators too
    const unsigned char *p = s->pos;
    if (txt_is_word_start(*p)) return txt_read_word(s, false, out);
    float v;
    if (txt_fast_number(p, s->end, &p, &v)) {
        s->pos = (unsigned char *)p;
        *out = v;
        return TXT_OK;
    }
    return txt_read_float_slow(s, out);
}

bool txt_lenient_would_read(txt_stream *s)
{
    if (!txt_more(s)) return false;
    const unsigned char *p = s->pos;
    int c = *p;
    if (c == '#' || c == ',' || c == ';') return true;
    // A D exponent cut off a number by the plain reading: digits or a point before, digits after.
    if ((c | 0x20) == 'd' && p > s->buf && (txt_is_digit(p[-1]) || p[-1] == '.')) {
        const unsigned char *q = p + 1;
        q += *q == '+' || *q == '-';
        return txt_is_digit(*q) || (q >= s->end && !s->at_end);
    }
    // A word, or a sign and a word (the plain reading took a lone sign before it).
    if ((c == '+' || c == '-') && p + 1 < s->end) c = *++p;
    if (!txt_is_word_start(c)) return false;
    const char *word = (c | 0x20) == 'i' ? "inf" : "nan";
    for (int k = 0; k < 3; ++k, ++p) {
        if (p >= s->end) return !s->at_end; // the word goes on in the next block
        if ((*p | 0x20) != word[k]) return false;
    }
    return true;
}

txt_result txt_read_float(txt_stream *s, float *out)
{
    if (s->lenient) [[unlikely]]
        return txt_read_float_lenient(s, out);
    const unsigned char *p = s->pos;
    while (txt_is_space(*p)) ++p;
    if (p < s->end && txt_fast_number(p, s->end, &p, out)) {
        s->pos = (unsigned char *)p;
        return TXT_OK;
    }
    return txt_read_float_general(s, out);
}
