// fz_ref.h: a slow, plain reference of the text rules and the value syntax, one character at a
// time over the whole cleaned text, for the fuzz targets to hold the real readers against.
//
// The text is cleaned once (CR bytes removed, everything from the first 0x1A on dropped); every
// look at the position just past the end sets the end-of-file indicator, as in the stream.
// Numbers are converted with the C library's strtof on exactly the span the syntax accepts.
// With lenient flags (text_stream.h's TXT_LENIENT_*) set, the lenient syntax as the stream's
// header states it: comments, separators, the words in any case and D exponents (a D in the
// span becomes an e for strtof).
//
//     fz_ref r = fz_ref_make(data, size);
//     float v; txt_result k = fz_ref_float(&r, &v);
#pragma once

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "text_stream.h"

struct fz_ref {
    std::string d; // cleaned text
    size_t pos = 0;
    bool eof = false;
    // fz_ref_where's count so far: line feeds before wpos, and the last one's index
    size_t wpos = 0;
    long wline = 1;
    size_t wlast = std::string::npos;
    unsigned lenient = 0; // TXT_LENIENT_* flags
};

inline fz_ref fz_ref_make(const uint8_t *data, size_t size)
{
    fz_ref r;
    r.d.reserve(size);
    for (size_t k = 0; k < size; ++k) {
        if (data[k] == 0x1A) break;
        if (data[k] != '\r') r.d.push_back((char)data[k]);
    }
    return r;
}

inline int fz_ref_peek(fz_ref *r)
{
    if (r->pos < r->d.size()) return (unsigned char)r->d[r->pos];
    r->eof = true;
    return -1;
}

inline bool fz_ref_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
inline bool fz_ref_digit(int c) { return c >= '0' && c <= '9'; }

inline bool fz_ref_separator(const fz_ref *r, int c)
{
    return (r->lenient & TXT_LENIENT_SEPARATORS) && (c == ',' || c == ';');
}

inline void fz_ref_skip(fz_ref *r)
{
    if (!r->lenient) {
        while (fz_ref_space(fz_ref_peek(r))) ++r->pos;
        return;
    }
    for (int c = fz_ref_peek(r); c >= 0; c = fz_ref_peek(r)) {
        if (c == '#') {
            while ((c = fz_ref_peek(r)) >= 0 && c != '\n') ++r->pos;
        } else if (fz_ref_space(c) || fz_ref_separator(r, c)) {
            ++r->pos;
        } else {
            return;
        }
    }
}

inline bool fz_ref_word_start(int c) { return c == 'i' || c == 'I' || c == 'n' || c == 'N'; }

// nan, inf, infinity in any case from the current letter; TXT_BAD at the first letter that
// cannot go on ("inf" followed by an i must become "infinity").
inline txt_result fz_ref_word(fz_ref *r, bool neg, float *out)
{
    int c = fz_ref_peek(r);
    bool inf = c == 'i' || c == 'I';
    std::string want = inf ? "inf" : "nan";
    for (size_t k = 0; k < want.size(); ++k) {
        if (c < 0 || tolower(c) != want[k]) return TXT_BAD;
        ++r->pos;
        c = fz_ref_peek(r);
        if (inf && k == 2 && (c == 'i' || c == 'I')) want = "infinity";
    }
    float v = inf ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
    *out = neg ? -v : v;
    return TXT_OK;
}

// Line and column (1-based) of the next unread character (counted on from the last call).
inline void fz_ref_where(fz_ref *r, long *line, long *column)
{
    if (r->pos < r->wpos) {
        r->wpos = 0;
        r->wline = 1;
        r->wlast = std::string::npos;
    }
    for (; r->wpos < r->pos; ++r->wpos)
        if (r->d[r->wpos] == '\n') {
            ++r->wline;
            r->wlast = r->wpos;
        }
    *line = r->wline;
    *column = r->wlast == std::string::npos ? (long)r->pos + 1 : (long)(r->pos - r->wlast);
}

inline txt_result fz_ref_float(fz_ref *r, float *out)
{
    fz_ref_skip(r);
    int c = fz_ref_peek(r);
    if (c < 0) return TXT_NONE;
    const bool lenient = r->lenient != 0;
    if (lenient && fz_ref_word_start(c)) return fz_ref_word(r, false, out);
    size_t start = r->pos;
    bool started = false, neg = false;
    if (c == '+' || c == '-') {
        started = true;
        neg = c == '-';
        ++r->pos;
        c = fz_ref_peek(r);
        if (lenient && fz_ref_word_start(c)) return fz_ref_word(r, neg, out);
        if (c == 'I' || c == 'N') {
            const char *word = c == 'I' ? "INF" : "NAN";
            for (int k = 0; k < 3; ++k) {
                if (c != word[k]) return TXT_BAD;
                ++r->pos;
                c = fz_ref_peek(r);
            }
            float v = word[0] == 'I' ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
            *out = neg ? -v : v;
            return TXT_OK;
        }
    }
    int digits = 0;
    while (fz_ref_digit(c)) {
        ++digits;
        ++r->pos;
        c = fz_ref_peek(r);
    }
    if (c == '.') {
        started = true;
        ++r->pos;
        c = fz_ref_peek(r);
        while (fz_ref_digit(c)) {
            ++digits;
            ++r->pos;
            c = fz_ref_peek(r);
        }
    }
    if (digits == 0) return started ? TXT_BAD : TXT_NONE;
    if (c == 'e' || c == 'E' || (lenient && (c == 'd' || c == 'D'))) {
        ++r->pos;
        c = fz_ref_peek(r);
        if (c == '+' || c == '-') {
            ++r->pos;
            c = fz_ref_peek(r);
        }
        if (!fz_ref_digit(c)) return TXT_BAD;
        while (fz_ref_digit(c)) {
            ++r->pos;
            c = fz_ref_peek(r);
        }
    }
    std::string span = r->d.substr(start, r->pos - start);
    for (char &ch : span)
        if (ch == 'd' || ch == 'D') ch = 'e';
    *out = strtof(span.c_str(), nullptr); // correctly rounded; overflow +-inf, underflow +-0
    return TXT_OK;
}

inline txt_result fz_ref_int(fz_ref *r, int64_t *out)
{
    fz_ref_skip(r);
    int c = fz_ref_peek(r);
    bool sign = false, neg = false;
    if (c == '+' || c == '-') {
        sign = true;
        neg = c == '-';
        ++r->pos;
        c = fz_ref_peek(r);
    }
    if (!fz_ref_digit(c)) return sign ? TXT_BAD : TXT_NONE;
    uint64_t v = 0;
    while (fz_ref_digit(c)) {
        v = v * 10 + (uint64_t)(c - '0');
        ++r->pos;
        c = fz_ref_peek(r);
    }
    *out = (int64_t)(neg ? 0 - v : v);
    return TXT_OK;
}

inline int fz_ref_char(fz_ref *r)
{
    fz_ref_skip(r);
    int c = fz_ref_peek(r);
    if (c >= 0) ++r->pos;
    return c;
}

// Bit-exact float equality, every NaN of one sign counting as the same value.
inline bool fz_same_float(float a, float b)
{
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
    uint32_t x, y;
    memcpy(&x, &a, 4);
    memcpy(&y, &b, 4);
    return x == y;
}

// A failed property: prints what was expected and aborts, so that the fuzzer keeps the input.
[[noreturn]] inline void fz_fail(const char *what)
{
    fprintf(stderr, "fuzz property failed: %s\n", what);
    fflush(stderr);
    abort();
}
#define FZ_CHECK(cond, what)                                                                       \
    do {                                                                                           \
        if (!(cond)) fz_fail(what);                                                                \
    } while (0)
