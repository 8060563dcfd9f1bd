// text_stream_fuzz.cpp: fuzz target for the text stream and its number scanner.
// The input's first byte picks a memory or a file stream and its block size (tiny blocks make
// every token straddle a block boundary), the next four seed the sequence of reads; the rest is
// the text. After every read (txt_read_floats included) the result, the value (bit for bit, against strtof on the span the
// syntax accepts), the end-of-file indicator and the position must equal the reference's.
// Built with FZ_LENIENT 1 (lenient_fuzz.cpp) the stream and the reference read the lenient syntax
// instead, bit 0x40 of the first byte choosing commas and semicolons as separators too.
// Each input is read once with each boundary scanner (plain, SSE2, AVX2 where the processor has it;
// each with its own token conversion). A full batch must end right after its last value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "fz_hooks.h"
#include "fz_ref.h"
#include "text_stream.h"

#ifndef FZ_LENIENT
#define FZ_LENIENT 0
#endif

static const size_t fz_blocks[16] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 64, 100, 4096, 0};

static uint32_t fz_next(uint32_t *x)
{
    *x ^= *x << 13;
    *x ^= *x >> 17;
    *x ^= *x << 5;
    return *x;
}

// FZ_TRACE=1 in the environment prints every read and both positions (replaying a failure).
static bool fz_trace = getenv("FZ_TRACE") != nullptr;

static void fz_same_place(txt_stream *s, fz_ref *r, uint32_t op)
{
    long l1, c1, l2, c2;
    txt_where(s, &l1, &c1);
    fz_ref_where(r, &l2, &c2);
    if (fz_trace)
        fprintf(stderr, "op %u: stream %ld:%ld eof %d, reference %ld:%ld eof %d\n", op, l1, c1, (int)txt_eof(s), l2,
                c2, (int)r->eof);
    FZ_CHECK(l1 == l2 && c1 == c2, "position differs from the reference");
    FZ_CHECK(txt_eof(s) == r->eof, "end-of-file indicator differs from the reference");
    FZ_CHECK(!txt_error(s), "read error on a good stream");
}

static int fz_one(const uint8_t *data, size_t size)
{
    uint8_t mode = size > 0 ? data[0] : 0;
    uint32_t seed = 0x9E3779B9u;
    if (size >= 5) memcpy(&seed, data + 1, 4);
    if (seed == 0) seed = 1;
    const uint8_t *text = size >= 5 ? data + 5 : data + (size > 0 ? 1 : 0);
    size_t len = size >= 5 ? size - 5 : (size > 0 ? size - 1 : 0);
    size_t block = fz_blocks[mode & 15];
    bool from_file = (mode & 0x80) != 0;
    const unsigned flags = FZ_LENIENT ? TXT_LENIENT_NUMBERS | ((mode & 0x40) ? TXT_LENIENT_SEPARATORS : 0) : 0;
    if (txs_sniff(text, len) != TXS_PLAIN) return 0; // compressed: the decoding target's inputs

    txt_stream *s = nullptr;
    if (from_file) {
        if (!fz_open_file_stream(text, len, block, &s) || !s) return 0;
    } else {
        s = txt_open_memory_sized(text, len, "fuzz", block);
    }
    FZ_CHECK(s, "stream not opened");

    if (flags) txt_set_lenient(s, flags);
    fz_ref r = fz_ref_make(text, len);
    r.lenient = flags;
    size_t ops = 2 * len + 24;
    for (size_t k = 0; k < ops; ++k) {
        uint32_t op = fz_next(&seed) % 20;
        if (op < 3) {
            // The batch read: as many calls of txt_read_float as it says it made, no more.
            float batch[8];
            size_t want = 1 + fz_next(&seed) % 8;
            size_t got = txt_read_floats(s, batch, want);
            FZ_CHECK(got <= want, "txt_read_floats read more than asked");
            for (size_t k = 0; k < got; ++k) {
                float b;
                FZ_CHECK(fz_ref_float(&r, &b) == TXT_OK, "txt_read_floats took what is not a number");
                FZ_CHECK(fz_same_float(batch[k], b), "txt_read_floats value differs from strtof");
            }
            // Where it stops it may already have skipped some of the white space (and lenient
            // separators) before the value it leaves (up to the end of its block; txt_read_float
            // skips the rest, comments too): follow it.
            long l1, c1, l2, c2;
            txt_where(s, &l1, &c1);
            if (got == want) {
                // A full batch ends right after its last value, as that many single reads do.
                fz_ref_where(&r, &l2, &c2);
                FZ_CHECK(l1 == l2 && c1 == c2, "txt_read_floats ended a full batch elsewhere than single reads");
            }
            for (fz_ref t = r;; ++t.pos) {
                fz_ref_where(&t, &l2, &c2);
                if (l1 == l2 && c1 == c2) {
                    if (t.pos == t.d.size()) t.eof = r.eof || txt_eof(s); // looked at the end or not: both fine
                    r = t;
                    break;
                }
                const int c = t.pos < t.d.size() ? (unsigned char)t.d[t.pos] : -1;
                if (c < 0 || !(fz_ref_space(c) || fz_ref_separator(&t, c))) break;
            }
        } else if (op < 12) {
            float a = 12345.0f, b = 12345.0f;
            txt_result x = txt_read_float(s, &a), y = fz_ref_float(&r, &b);
            FZ_CHECK(x == y, "txt_read_float result differs from the reference");
            if (x == TXT_OK) FZ_CHECK(fz_same_float(a, b), "txt_read_float value differs from strtof");
            else FZ_CHECK(a == 12345.0f, "txt_read_float stored a value on failure");
        } else if (op < 15) {
            int64_t a = 77, b = 77;
            txt_result x = txt_read_int(s, &a), y = fz_ref_int(&r, &b);
            FZ_CHECK(x == y, "txt_read_int result differs from the reference");
            FZ_CHECK(a == b, "txt_read_int value differs from the reference");
        } else if (op < 17) {
            FZ_CHECK(txt_read_char(s) == fz_ref_char(&r), "txt_read_char differs from the reference");
        } else if (op < 18) {
            txt_skip_space(s);
            fz_ref_skip(&r);
        } else {
            FZ_CHECK(txt_peek(s) == fz_ref_peek(&r), "txt_peek differs from the reference");
        }
        fz_same_place(s, &r, op);
        if (r.eof && r.pos == r.d.size() && k + 4 < ops) ops = k + 4; // a few reads past the end
    }
    txt_close(s);
    return 0;
}

// Every input is read with each boundary scanner the processor has (plain, SSE2, AVX2, AVX-512), each run
// against the reference: the paths agree value for value, stop for stop.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (txt_scan kind : {TXT_SCAN_PLAIN, TXT_SCAN_SSE2, TXT_SCAN_AVX2, TXT_SCAN_AVX512}) {
        if (txt_set_scan(kind) != kind) continue;
        fz_one(data, size);
    }
    txt_set_scan(TXT_SCAN_AUTO);
    return 0;
}
