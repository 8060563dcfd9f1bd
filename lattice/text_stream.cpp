// text_stream.cpp: the buffered text stream of text_stream.h and its number scanner.
// Blocks come from the stream's source (text_source.h: read(2), a memory array, or decompressed),
// are cleaned once on arrival (CR removed, cut at 0x1A) and followed by zero guard bytes, so the
// scanner runs over memory without bounds tests, 8 bytes at a time.
#include "text_stream.h"

#include "fail.h"

#include <algorithm>
#include <cerrno>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <fast_float/fast_float.h>

// Zero bytes after the data: the scanner may load 8 bytes at any position up to end, and a zero
// byte ends every token (it is neither white space nor part of a number).
static const size_t txt_guard = 64;

// Significant digits kept of a number too long for the block: more than a float's correct
// rounding can depend on (at most 112 for binary32); the rest only counts as "nonzero dropped".
static const int txt_keep_digits = 120;

// Byte classes: white space (CR included, although refills have removed it already).
struct txt_classes {
    uint8_t space[256];
};
static constexpr txt_classes txt_make_classes(void)
{
    txt_classes t{};
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t.space[c] = 1;
    return t;
}
static constexpr txt_classes txt_class = txt_make_classes();

static inline bool txt_is_space(unsigned c) { return txt_class.space[c] != 0; }
static inline bool txt_is_digit(unsigned c) { return c - '0' < 10u; }

// ---------------------------------------------------------------------------------------------
// Opening, closing, refilling

static txt_stream *txt_make(const char *name, size_t block)
{
    if (block == 0) block = TXT_BLOCK;
    txt_stream *s = (txt_stream *)calloc(1, sizeof(txt_stream));
    if (!s) return NULL;
    s->name = strdup(name ? name : "<memory>");
    s->buf = (unsigned char *)malloc(block + txt_guard);
    if (!s->name || !s->buf) {
        free(s->name);
        free(s->buf);
        free(s);
        errno = ENOMEM;
        return NULL;
    }
    memset(s->buf, 0, txt_guard);
    s->fd = -1;
    txs_init_memory(&s->source, nullptr, 0);
    s->cap = block;
    s->pos = s->end = s->buf;
    s->mark = s->buf;
    s->line = 1;
    s->column = 1;
    return s;
}

txt_stream *txt_open_sized(const char *path, size_t block)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return NULL;
    return txt_open_fd(fd, path, block);
}

txt_stream *txt_open_fd(int fd, const char *name, size_t block)
{
    // A directory opens but cannot be read as text: refuse it here, like a missing file.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return NULL;
    }
    txt_stream *s = txt_make(name, block);
    if (!s) {
        int e = errno;
        close(fd);
        errno = e;
        return NULL;
    }
    s->fd = fd;
    txs_init_fd(&s->source, fd);
#ifdef POSIX_FADV_SEQUENTIAL
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return s;
}

txt_stream *txt_open(const char *path) { return txt_open_sized(path, TXT_BLOCK); }

txt_stream *txt_open_memory_sized(const void *data, size_t size, const char *name, size_t block)
{
    if (block == 0) block = std::max<size_t>(std::min<size_t>(size, TXT_BLOCK), 16);
    txt_stream *s = txt_make(name ? name : "<memory>", block);
    if (!s) return NULL;
    txs_init_memory(&s->source, data, size);
    return s;
}

txt_stream *txt_open_memory(const void *data, size_t size, const char *name)
{
    return txt_open_memory_sized(data, size, name, 0);
}

void txt_close(txt_stream *s)
{
    if (!s) return;
    txs_close(&s->source); // the decoder stops before its descriptor goes
    if (s->fd >= 0) close(s->fd);
    free(s->buf);
    free(s->name);
    free(s);
}

bool txt_set_name(txt_stream *s, const char *name)
{
    char *copy = strdup(name);
    if (!copy) return false;
    free(s->name);
    s->name = copy;
    return true;
}

// Line feeds in [from, to): 16 bytes at a time, counted in byte lanes (at most 255 rounds per
// lane before the lanes are summed).
static size_t txt_count_lf(const unsigned char *from, const unsigned char *to)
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

// Advances (line, column) over the bytes [from, to).
static void txt_count(long *line, long *column, const unsigned char *from, const unsigned char *to)
{
    if (from >= to) return;
    const unsigned char *last = (const unsigned char *)memrchr(from, '\n', (size_t)(to - from));
    if (!last) {
        *column += (long)(to - from);
        return;
    }
    *line += (long)txt_count_lf(from, last + 1);
    *column = (long)(to - last);
}

uint64_t txt_tell(const txt_stream *s)
{
    uint64_t unread = (uint64_t)(s->end - s->pos);
    return s->taken > unread ? s->taken - unread : 0;
}

void txt_where(const txt_stream *s, long *line, long *column)
{
    long l = s->line, c = s->column;
    txt_count(&l, &c, s->mark, s->pos);
    *line = l;
    *column = c;
}

void (*txt_on_interrupt)(void) = nullptr;
bool (*txt_on_wait)(int ms) = nullptr;

bool txt_follow(txt_stream *s)
{
    return txs_follow(&s->source, s->name);
}

// Cleans the n bytes just read into the block: cut at a Ctrl-Z (the data ends there: nothing
// after it is ever read), carriage returns removed wherever they stand. Returns the bytes left.
static size_t txt_clean(txt_stream *s, size_t n)
{
    if (unsigned char *z = (unsigned char *)memchr(s->buf, 0x1A, n)) {
        n = (size_t)(z - s->buf);
        s->at_end = true;
    }
    // Looked for first: most files have none.
    if (unsigned char *cr = (unsigned char *)memchr(s->buf, '\r', n)) {
        unsigned char *w = cr, *r = cr + 1, *stop = s->buf + n;
        while (r < stop) {
            unsigned char *next = (unsigned char *)memchr(r, '\r', (size_t)(stop - r));
            size_t len = (size_t)((next ? next : stop) - r);
            memmove(w, r, len);
            w += len;
            r += len + (next ? 1 : 0);
        }
        n = (size_t)(w - s->buf);
    }
    return n;
}

// Replaces the (fully consumed) block with the next one. Returns false when no data is left;
// the caller decides whether that sets the end-of-file indicator. A followed stream waits for
// data unless wait is false; then false with at_end clear means that none has come yet.
static bool txt_refill(txt_stream *s, bool wait = true)
{
    txt_count(&s->line, &s->column, s->mark, s->end);
    s->pos = s->end = s->buf;
    s->mark = s->buf;
    while (!s->at_end) {
        long r = txs_read(&s->source, &s->buf, s->cap, txt_guard, wait);
        s->pos = s->end = s->buf; // the source may have handed over another block
        s->mark = s->buf;
        if (r == TXS_NOTHING_YET) {
            memset(s->end, 0, txt_guard);
            return false;
        }
        if (s->source.restarted) {
            // A followed file read anew: its bytes are counted from its start.
            s->source.restarted = false;
            fail_warn(txt_name(s), 0, 0, s->source.restart_kind == 2
                                             ? "the file was replaced; reading the new one from its start"
                                             : "the file became shorter than what was read; reading it again from its start");
            s->line = 1;
            s->column = 1;
            s->taken = 0;
        }
        if (r < 0) {
            s->error = true;
            s->error_number = s->source.error_number;
            s->at_end = true;
            r = 0;
        } else if (r == 0 || s->source.drained) {
            s->at_end = true; // a memory array's end is known at once: no empty read needed
        }
        s->block_start = s->taken;
        s->taken += (size_t)r;
        size_t n = txt_clean(s, (size_t)r);
        s->end = s->buf + n;
        memset(s->end, 0, txt_guard);
        if (n > 0) return true;
    }
    memset(s->end, 0, txt_guard);
    return false;
}

// At the end of the block: refills, or marks the end of data. True when a byte is available.
static bool txt_more(txt_stream *s)
{
    if (s->pos < s->end) return true;
    if (txt_refill(s)) return true;
    if (!s->error) s->eof = true;
    return false;
}

// txt_more for skipping white space: a followed stream takes only the data that has come, so
// that what is complete is returned without waiting for what follows it.
static bool txt_more_now(txt_stream *s)
{
    if (s->pos < s->end) return true;
    if (!s->source.follow) return txt_more(s);
    if (txt_refill(s, false)) return true;
    if (s->at_end && !s->error) s->eof = true;
    return false;
}

int txt_peek(txt_stream *s)
{
    return txt_more(s) ? *s->pos : -1;
}

void txt_describe_stop(txt_stream *s, txt_stop *out)
{
    out->offset = 0;
    if (s->error) {
        out->kind = TXT_STOP_ERROR;
        if (s->source.reason[0]) {
            snprintf(out->text, sizeof out->text, "%s", s->source.reason);
            out->offset = s->source.fault_offset;
        } else {
            snprintf(out->text, sizeof out->text, "%s", strerror(s->error_number));
            out->offset = txt_tell(s);
        }
        return;
    }
    int c = txt_peek(s);
    if (c < 0) {
        out->kind = TXT_STOP_END;
        snprintf(out->text, sizeof out->text, "the end of the file");
        return;
    }
    out->kind = TXT_STOP_BYTE;
    // Blanks, control bytes and bytes above ASCII go as hex: as a character they would be lost
    // or garble the line.
    if (c > 0x20 && c < 0x7F) snprintf(out->text, sizeof out->text, "'%c'", c);
    else snprintf(out->text, sizeof out->text, "byte 0x%02X", (unsigned)c);
}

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

// Lenient white space: blanks, '#' to the end of the line, and with TXT_LENIENT_SEPARATORS ','
// and ';'. Returns the line ends passed (the one ending a comment included).
[[gnu::noinline]] static size_t txt_skip_lenient(txt_stream *s)
{
    const bool separators = (s->lenient & TXT_LENIENT_SEPARATORS) != 0;
    size_t lf = 0;
    bool comment = false;
    for (;;) {
        unsigned char *p = s->pos;
        for (; p < s->end; ++p) {
            unsigned c = *p;
            if (c == '\n') {
                comment = false;
                ++lf;
            } else if (!comment && !txt_is_space(c)) {
                if (c == '#') comment = true;
                else if (!(separators && (c == ',' || c == ';'))) break;
            }
        }
        s->pos = p;
        if (p < s->end) return lf;
        if (!(comment ? txt_more(s) : txt_more_now(s))) return lf; // a comment is skipped whole
    }
}

void txt_skip_space(txt_stream *s)
{
    if (s->lenient) [[unlikely]] {
        txt_skip_lenient(s);
        return;
    }
    for (;;) {
        unsigned char *p = s->pos;
        while (txt_is_space(*p)) ++p;
        s->pos = p;
        if (p < s->end) return;
        if (!txt_more_now(s)) return;
    }
}

size_t txt_skip_space_lines(txt_stream *s)
{
    if (s->lenient) return txt_skip_lenient(s);
    size_t lf = 0;
    for (;;) {
        unsigned char *p = s->pos;
        while (txt_is_space(*p)) lf += *p++ == '\n';
        s->pos = p;
        if (p < s->end) return lf;
        if (!txt_more_now(s)) return lf;
    }
}

// Skips white space up to a byte that is not white space, waiting for it on a followed stream
// (whose txt_skip_space stops where the data that has come ends). False at the end of the data.
static bool txt_skip_to_data(txt_stream *s)
{
    for (;;) {
        txt_skip_space(s);
        if (s->pos < s->end) return true;
        if (!txt_more(s)) return false;
    }
}

int txt_read_char(txt_stream *s)
{
    if (!txt_skip_to_data(s)) return -1;
    return *s->pos++;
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

// Converts the unsigned decimal text [first, last), already checked against the value syntax,
// to the nearest float.
static float txt_convert(const char *first, const char *last, bool big_exponent_positive)
{
    float v = 0.0f;
    fast_float::from_chars_result r = fast_float::from_chars(first, last, v);
    if (r.ec == std::errc::result_out_of_range)
        v = big_exponent_positive ? std::numeric_limits<float>::infinity() : 0.0f;
    return v;
}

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

size_t txt_read_floats(txt_stream *s, float *out, size_t n)
{
    const unsigned char *p = s->pos, *end = s->end;
    size_t k = 0;
    while (k < n) {
        // Runs of lone digits (the cell states of many lattices) in a loop of their own, which
        // needs few registers; the guard's zero bytes end a run at the end of the block.
        for (;;) {
            while (txt_is_space(*p)) ++p;
            const unsigned c0 = *p;
            if (c0 - '0' >= 10u || !txt_is_space(p[1])) break;
            out[k] = (float)(int)(c0 - '0');
            ++p;
            if (++k == n) goto done;
        }
        if (p >= end || !txt_fast_number(p, end, &p, out + k)) break;
        ++k;
    }
done:
    s->pos = (unsigned char *)p;
    return k;
}

// Going back to a place read before (txt_resume_here, txt_seek): a frame index of the drawlog
// keeps these, so that a frame read again is read exactly as it was the first time.

static uint32_t txt_saturate(long v)
{
    return v < 0 ? 0u : (uint64_t)v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

txt_resume txt_resume_here(const txt_stream *s)
{
    long line, column;
    txt_where(s, &line, &column);
    txt_resume r;
    r.block = s->block_start;
    r.skip = (uint32_t)(s->pos - s->buf);
    r.line = txt_saturate(line);
    r.column = txt_saturate(column);
    return r;
}

bool txt_keep_restart_points(txt_stream *s)
{
    return txs_keep_points(&s->source);
}

bool txt_share_restart_points(txt_stream *s, txt_stream *from)
{
    return txs_share_points(&s->source, &from->source);
}

uint64_t txt_restart_before(txt_stream *s, uint64_t offset)
{
    return txs_point_before(&s->source, offset);
}

bool txt_can_seek(const txt_stream *s)
{
    if (s->source.follow) return false;
    if (s->fd < 0) return !s->source.dec;   // a compressed array is decoded once only
    struct stat st;
    return fstat(s->fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool txt_seek(txt_stream *s, const txt_resume *at)
{
    if (!txt_can_seek(s)) return false;
    txt_source *src = &s->source;
    s->pos = s->end = s->buf;
    s->mark = s->buf;
    memset(s->end, 0, txt_guard);
    s->at_end = s->eof = s->error = false;
    s->error_number = 0;
    s->block_start = at->block;
    if (s->fd < 0) {
        // An array not looked at yet: compressed, only its start is a place of its text.
        if (!src->sniffed && at->block != 0 && txs_sniff(src->mem, src->mem_left) != TXS_PLAIN) return false;
        // The array's start is where its handed-on bytes began.
        const unsigned char *base = src->mem - s->taken;
        const size_t size = src->mem_left + (size_t)s->taken;
        if (at->block > size) return false;
        src->mem = base + at->block;
        src->mem_left = size - (size_t)at->block;
        src->drained = src->mem_left == 0;
        s->taken = at->block;
    } else if (src->sniffed && src->format == TXS_PLAIN && !src->dec) {
        if (lseek(s->fd, (off_t)at->block, SEEK_SET) < 0) return false;
        src->pre_pos = src->pre_len;
        src->file_offset = at->block;
        src->drained = false;
        src->error_number = 0;
        s->taken = at->block;
    } else {
        // Compressed data (or a file not read yet): decoded again from the last restart point
        // before the block (its start when none is kept), and the bytes before the block
        // dropped; the block's rest is cleaned as a block of its own.
        uint64_t from = 0;
        if (!txs_restart_at(src, at->block, &from)) return false;
        s->taken = from;
        while (s->taken < at->block || at->block == 0) {
            long r = txs_read(src, &s->buf, s->cap, txt_guard);
            if (r <= 0) {
                s->pos = s->end = s->buf;
                s->mark = s->buf;
                if (r == 0 && s->taken == at->block) break;   // the data ends right there
                return false;
            }
            if (s->taken + (uint64_t)r > at->block) {
                const size_t drop = (size_t)(at->block - s->taken);
                memmove(s->buf, s->buf + drop, (size_t)r - drop);
                s->taken += (uint64_t)r;
                const size_t n = txt_clean(s, (size_t)r - drop);
                s->pos = s->buf;
                s->mark = s->buf;
                s->end = s->buf + n;
                memset(s->end, 0, txt_guard);
                break;
            }
            s->taken += (uint64_t)r;
        }
        s->block_start = at->block;
    }
    for (uint32_t left = at->skip; left > 0;) {
        if (s->pos == s->end && !txt_refill(s)) return false;
        const size_t take = std::min<size_t>(left, (size_t)(s->end - s->pos));
        s->pos += take;
        left -= (uint32_t)take;
    }
    s->mark = s->pos;
    s->line = at->line;
    s->column = at->column;
    return true;
}
