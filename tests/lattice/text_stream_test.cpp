// text_stream_test.cpp: the text stream: value syntax and what each read consumes, the
// end-of-file indicator, CR and Ctrl-Z handling, block-boundary straddling, enormous tokens,
// correct rounding against strtof, integers, characters and positions.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "read_error_stream.h"
#include "run_process.h"
#include "text_stream.h"

namespace {

uint32_t fbits(float v)
{
    uint32_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

// Block sizes every case runs with: the default (the whole input in one block) and tiny blocks
// that make every token straddle one or more boundaries.
const size_t block_sizes[] = {0, 1, 2, 3, 5, 8, 64};

// Column of the next unread byte, minus one: the bytes consumed so far on a one-line input.
long consumed(const txt_stream *s)
{
    long line, column;
    txt_where(s, &line, &column);
    return column - 1;
}

// ---------------------------------------------------------------------------------------------
// Value syntax: what one read gives, consumes and leaves.

struct float_case {
    std::string text;
    txt_result result;
    float value;   // when result is TXT_OK (compared bit for bit; NaN by its sign bit)
    long used;     // bytes consumed, white space before the number included
    int next;      // next unread character, -1 for none
    bool eof;      // end-of-file indicator after the read
};

const float inf = INFINITY;

const float_case float_cases[] = {
    // accepted forms
    {"1", TXT_OK, 1.0f, 1, -1, true},
    {"1 ", TXT_OK, 1.0f, 1, ' ', false},
    {"  \t\v\f42\n", TXT_OK, 42.0f, 7, '\n', false},
    {"-1.5x", TXT_OK, -1.5f, 4, 'x', false},
    {"+.5 ", TXT_OK, 0.5f, 3, ' ', false},
    {"5. ", TXT_OK, 5.0f, 2, ' ', false},
    {".5e1 ", TXT_OK, 5.0f, 4, ' ', false},
    {"1E+2 ", TXT_OK, 100.0f, 4, ' ', false},
    {"1e-2 ", TXT_OK, 0.01f, 4, ' ', false},
    {"007 ", TXT_OK, 7.0f, 3, ' ', false},
    {"-0 ", TXT_OK, -0.0f, 2, ' ', false},
    {"0.000000 ", TXT_OK, 0.0f, 8, ' ', false},
    {"0.123456\t", TXT_OK, 0.123456f, 8, '\t', false},
    {"12345.678901 ", TXT_OK, 12345.678901f, 12, ' ', false},
    {"123456789012345678901234567890 ", TXT_OK, 123456789012345678901234567890.0f, 30, ' ', false},
    {"1e0000000000000000000000001 ", TXT_OK, 10.0f, 27, ' ', false},
    // the number ends at the first character that cannot continue it
    {"1.5e5.3", TXT_OK, 150000.0f, 5, '.', false},
    {"1..2", TXT_OK, 1.0f, 2, '.', false},
    {"0x10", TXT_OK, 0.0f, 1, 'x', false},
    {"12abc", TXT_OK, 12.0f, 2, 'a', false},
    {"3-4", TXT_OK, 3.0f, 1, '-', false},
    {"1e5e5", TXT_OK, 100000.0f, 3, 'e', false},
    // INF and NAN: capitals, directly after a sign only
    {"-INF ", TXT_OK, -inf, 4, ' ', false},
    {"+INF", TXT_OK, inf, 4, -1, true},
    {"-INFINITY", TXT_OK, -inf, 4, 'I', false},
    {"-INF5", TXT_OK, -inf, 4, '5', false},
    {"-NAN ", TXT_OK, -NAN, 4, ' ', false},
    {"+NAN", TXT_OK, NAN, 4, -1, true},
    {"INF ", TXT_NONE, 0, 0, 'I', false},
    {"NAN ", TXT_NONE, 0, 0, 'N', false},
    {"-inf ", TXT_BAD, 0, 1, 'i', false},
    {"-IN ", TXT_BAD, 0, 3, ' ', false},
    {"+NA", TXT_BAD, 0, 3, -1, true},
    {"-IX", TXT_BAD, 0, 2, 'X', false},
    {"- INF", TXT_BAD, 0, 1, ' ', false},
    // started tokens that are not numbers: consumed, TXT_BAD
    {"-", TXT_BAD, 0, 1, -1, true},
    {"- ", TXT_BAD, 0, 1, ' ', false},
    {"+ ", TXT_BAD, 0, 1, ' ', false},
    {". ", TXT_BAD, 0, 1, ' ', false},
    {"-. ", TXT_BAD, 0, 2, ' ', false},
    {"+.e5", TXT_BAD, 0, 2, 'e', false},
    {"1e ", TXT_BAD, 0, 2, ' ', false},
    {"1e+ ", TXT_BAD, 0, 3, ' ', false},
    {"1ex", TXT_BAD, 0, 2, 'x', false},
    {"100ergs", TXT_BAD, 0, 4, 'r', false},
    {"1e", TXT_BAD, 0, 2, -1, true},
    {"--1", TXT_BAD, 0, 1, '-', false},
    {"+-1", TXT_BAD, 0, 1, '-', false},
    // text that cannot begin a number: nothing consumed, no end-of-file
    {"x", TXT_NONE, 0, 0, 'x', false},
    {"  ,1", TXT_NONE, 0, 2, ',', false},
    {std::string("\0" "1", 2), TXT_NONE, 0, 0, 0, false},
    {"e5", TXT_NONE, 0, 0, 'e', false},
    // no more data
    {"", TXT_NONE, 0, 0, -1, true},
    {"   \t\v ", TXT_NONE, 0, 6, -1, true},
    // range: overflow to an infinity, underflow to a zero, of the number's sign
    {"1e40 ", TXT_OK, inf, 4, ' ', false},
    {"-1e40 ", TXT_OK, -inf, 5, ' ', false},
    {"1e-50 ", TXT_OK, 0.0f, 5, ' ', false},
    {"-1e-50 ", TXT_OK, -0.0f, 6, ' ', false},
    {"1e99999999999999999999999999 ", TXT_OK, inf, 28, ' ', false},
    {"-1e-99999999999999999999999999 ", TXT_OK, -0.0f, 30, ' ', false},
    {"0e99999999999999999999 ", TXT_OK, 0.0f, 22, ' ', false},
    {"3.4028235e38 ", TXT_OK, 3.4028235e38f, 12, ' ', false},
    {"3.40282356e38 ", TXT_OK, 3.4028235e38f, 13, ' ', false},   // just below the overflow point
    {"3.40282357e38 ", TXT_OK, inf, 13, ' ', false},             // just above it
    {"1e-45 ", TXT_OK, 1e-45f, 5, ' ', false},                    // rounds up to the least subnormal
    {"7e-46 ", TXT_OK, 0.0f, 5, ' ', false},                      // below half of it
    {"1.1754943e-38 ", TXT_OK, 1.1754943e-38f, 13, ' ', false},
    // carriage returns are dropped wherever they stand, Ctrl-Z ends the data
    {"1\r2 ", TXT_OK, 12.0f, 2, ' ', false},
    {"-\r1.\r5\r\n", TXT_OK, -1.5f, 4, '\n', false},
    {"\r\r\r", TXT_NONE, 0, 0, -1, true},
    {"1\x1A" "2", TXT_OK, 1.0f, 1, -1, true},
    {"\x1A" "1", TXT_NONE, 0, 0, -1, true},
    {"  \x1A  5", TXT_NONE, 0, 2, -1, true},
};

void expect_float(const float_case &c, size_t block)
{
    SCOPED_TRACE("input \"" + c.text + "\", block " + std::to_string(block));
    txt_stream *s = txt_open_memory_sized(c.text.data(), c.text.size(), "case", block);
    ASSERT_NE(s, nullptr);
    float v = 1234.5f;
    txt_result r = txt_read_float(s, &v);
    EXPECT_EQ(r, c.result);
    if (c.result == TXT_OK) {
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(v));
            EXPECT_EQ(std::signbit(v), std::signbit(c.value));
        } else {
            EXPECT_EQ(fbits(v), fbits(c.value)) << v << " instead of " << c.value;
        }
    } else {
        EXPECT_EQ(fbits(v), fbits(1234.5f)) << "the output is written only by a conversion";
    }
    EXPECT_EQ(txt_eof(s), c.eof);
    EXPECT_EQ(consumed(s), c.used);
    EXPECT_EQ(txt_peek(s), c.next);
    EXPECT_FALSE(txt_error(s));
    txt_close(s);
}

TEST(StreamFloat, ValueSyntaxTable)
{
    for (const float_case &c : float_cases)
        for (size_t block : block_sizes) expect_float(c, block);
}

// A read after the end keeps the indicator and finds nothing.
TEST(StreamFloat, EndOfFileStaysSet)
{
    for (size_t block : block_sizes) {
        const char text[] = "1 2";
        txt_stream *s = txt_open_memory_sized(text, 3, "t", block);
        float v = 0;
        EXPECT_EQ(txt_read_float(s, &v), TXT_OK);
        EXPECT_FALSE(txt_eof(s));
        EXPECT_EQ(txt_read_float(s, &v), TXT_OK);
        EXPECT_EQ(v, 2.0f);
        EXPECT_TRUE(txt_eof(s)) << "the look-ahead after the last digit found no data";
        EXPECT_EQ(txt_read_float(s, &v), TXT_NONE);
        EXPECT_TRUE(txt_eof(s));
        EXPECT_EQ(txt_read_char(s), -1);
        EXPECT_TRUE(txt_eof(s));
        txt_close(s);
    }
}

TEST(StreamSpace, SkipSpaceSetsEofOnlyAtTheEnd)
{
    struct {
        std::string text;
        bool eof;
        int next;
    } cases[] = {
        {"", true, -1},        {"   ", true, -1},   {" \n\t x", false, 'x'},
        {"x", false, 'x'},     {"\r\n\r\n", true, -1}, {"  \x1A  y", true, -1},
    };
    for (auto &c : cases)
        for (size_t block : block_sizes) {
            SCOPED_TRACE(c.text);
            txt_stream *s = txt_open_memory_sized(c.text.data(), c.text.size(), "t", block);
            txt_skip_space(s);
            EXPECT_EQ(txt_eof(s), c.eof);
            EXPECT_EQ(txt_peek(s), c.next);
            txt_close(s);
        }
}

// ---------------------------------------------------------------------------------------------
// Sequences: every token read across block boundaries gives what one block gives.

// Reads floats until no more convert; records result, bits and the position after each read.
std::vector<std::string> read_all(const std::string &text, size_t block)
{
    std::vector<std::string> log;
    txt_stream *s = txt_open_memory_sized(text.data(), text.size(), "seq", block);
    for (int guard = 0; guard < 100000; ++guard) {
        float v = 0;
        txt_result r = txt_read_float(s, &v);
        long line, col;
        txt_where(s, &line, &col);
        char item[96];
        snprintf(item, sizeof item, "%d %08x %ld:%ld %d", (int)r, r == TXT_OK ? fbits(v) : 0u, line, col,
                 (int)txt_eof(s));
        log.push_back(item);
        if (r == TXT_NONE) break;
    }
    txt_close(s);
    return log;
}

TEST(StreamFloat, BlockBoundariesDoNotChangeAnything)
{
    std::mt19937 rng(7);
    const char *pieces[] = {"0.5", "-12.25", "1e3", "+.75", "-", ".", "1e", "3.4e38", "-INF", "+NAN",
                            "123456789.123456789", "0.000001", "7", "\r", "\n", " ", "\t", "1e-40", "99999999"};
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        text += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        text += (rng() % 5 == 0) ? "\r\n" : " ";
    }
    text += "x tail";
    std::vector<std::string> want = read_all(text, 0);
    ASSERT_GT(want.size(), 2000u);
    for (size_t block : {1, 2, 3, 7, 16, 100, 4096}) {
        SCOPED_TRACE("block " + std::to_string(block));
        EXPECT_EQ(read_all(text, block), want);
    }
}

// The batch read gives exactly what single reads give, and leaves every value it does not take
// (and the end-of-file indicator) to them.
TEST(StreamFloat, BatchReadMatchesSingleReads)
{
    std::mt19937 rng(3);
    const char *pieces[] = {"0.5", "-12.25", "1e3", "+.75", "-", ".", "1e", "-INF", "+NAN", "7", "0",
                            "123456789.123456789", "1e-40", "3", "\r\n", "12345678901234567890123"};
    std::string text;
    for (int i = 0; i < 4000; ++i) {
        text += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        text += (rng() % 3 == 0) ? "\n" : " ";
    }
    text += "1,2 42"; // a comma stops reading; "42" would end at the end of the data
    std::vector<std::string> want = read_all(text, 0);
    ASSERT_GT(want.size(), 3000u);
    for (size_t block : {size_t(0), size_t(5), size_t(100), size_t(4096)}) {
        SCOPED_TRACE("block " + std::to_string(block));
        txt_stream *s = txt_open_memory_sized(text.data(), text.size(), "seq", block);
        std::vector<std::string> got;
        float batch[64];
        for (int guard = 0; guard < 100000; ++guard) {
            size_t n = 1 + rng() % 64;
            size_t k = txt_read_floats(s, batch, n);
            ASSERT_LE(k, n);
            for (size_t i = 0; i < k; ++i) {
                char item[96];
                snprintf(item, sizeof item, "%d %08x", (int)TXT_OK, fbits(batch[i]));
                got.push_back(item);
            }
            if (k > 0) {
                EXPECT_FALSE(txt_eof(s)) << "a batch never reaches the end of the data";
            }
            if (k == n) continue;
            float v = 0;
            txt_result r = txt_read_float(s, &v);
            char item[96];
            snprintf(item, sizeof item, "%d %08x", (int)r, r == TXT_OK ? fbits(v) : 0u);
            got.push_back(item);
            if (r == TXT_NONE) break;
        }
        txt_close(s);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], want[i].substr(0, got[i].size())) << "read " << i;
    }
}

// Random bytes from the alphabet that matters (digits, signs, points, exponents, INF/NAN
// letters, white space, CR, Ctrl-Z, NUL, others): every read makes progress or reports the end,
// and the guard bytes after the data are never taken for data.
TEST(StreamFloat, RandomBytesAlwaysTerminate)
{
    std::mt19937 rng(17);
    const char alphabet[] = "0123456789+-.eEINFA \t\n\r\x1A\x00x,";
    for (int round = 0; round < 400; ++round) {
        std::string text;
        size_t len = rng() % 200;
        for (size_t i = 0; i < len; ++i) text += alphabet[rng() % (sizeof alphabet - 1)];
        for (size_t block : {size_t(0), size_t(1), size_t(6)}) {
            txt_stream *s = txt_open_memory_sized(text.data(), text.size(), "fuzz", block);
            int reads = 0;
            for (;;) {
                float v;
                long l0, c0, l1, c1;
                txt_where(s, &l0, &c0);
                txt_result r = txt_read_float(s, &v);
                txt_where(s, &l1, &c1);
                ASSERT_LT(++reads, 1000);
                if (r == TXT_NONE) break;
                ASSERT_TRUE(l1 > l0 || c1 > c0) << "a read that converts or fails consumes something";
            }
            // After a TXT_NONE: either the end (indicator set) or a byte that cannot begin a number.
            int c = txt_peek(s);
            if (c < 0) {
                EXPECT_TRUE(txt_eof(s));
            } else {
                EXPECT_TRUE(strchr("+-.0123456789", c) == nullptr || c == 0);
            }
            txt_close(s);
        }
    }
}

// The same through a real file larger than the block.
TEST(StreamFile, FileLargerThanTheBlock)
{
    std::string dir = proc_temp_dir("stream-file");
    std::string text;
    std::vector<float> want;
    for (int i = 0; i < 20000; ++i) {
        char item[32];
        snprintf(item, sizeof item, "%d.%03d%s", i, i % 1000, i % 10 == 9 ? "\r\n" : "\t");
        text += item;
        want.push_back(strtof(item, nullptr));
    }
    proc_write_file(dir + "/big.drw", text);
    for (size_t block : {0, 1, 13, 4096}) {
        txt_stream *s = txt_open_sized((dir + "/big.drw").c_str(), block);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(txt_name(s), (dir + "/big.drw").c_str());
        size_t k = 0;
        float v;
        while (txt_read_float(s, &v) == TXT_OK) {
            ASSERT_LT(k, want.size());
            ASSERT_EQ(fbits(v), fbits(want[k])) << "value " << k << ", block " << block;
            ++k;
        }
        EXPECT_EQ(k, want.size());
        EXPECT_TRUE(txt_eof(s));
        long line, col;
        txt_where(s, &line, &col);
        EXPECT_EQ(line, 2001);
        EXPECT_EQ(col, 1);
        txt_close(s);
    }
    proc_remove_tree(dir);
}

// txt_tell counts the bytes up to the next unread character, through every block boundary, for
// a file, an array and a pipe alike (the progress line of a recorded run reads it).
TEST(StreamTell, CountsTheBytesReadSoFar)
{
    const std::string text = "1.5 -2e3\t77\n\n0.25  9";
    const size_t ends[] = {3, 8, 11, 17, 20}; // the offset just after each number
    std::string dir = proc_temp_dir("stream-tell");
    proc_write_file(dir + "/t.drw", text);
    for (int source = 0; source < 3; ++source) {
        for (size_t block : block_sizes) {
            int fds[2] = {-1, -1};
            txt_stream *s = nullptr;
            if (source == 0) {
                s = txt_open_memory_sized(text.data(), text.size(), "t", block);
            } else if (source == 1) {
                s = txt_open_sized((dir + "/t.drw").c_str(), block);
            } else {
                ASSERT_EQ(pipe(fds), 0);
                ASSERT_EQ(write(fds[1], text.data(), text.size()), (ssize_t)text.size());
                close(fds[1]);
                s = txt_open_sized(("/proc/self/fd/" + std::to_string(fds[0])).c_str(), block);
            }
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(txt_tell(s), 0u);
            float v;
            for (size_t k = 0; k < sizeof ends / sizeof ends[0]; ++k) {
                ASSERT_EQ(txt_read_float(s, &v), TXT_OK);
                EXPECT_EQ(txt_tell(s), ends[k]) << "source " << source << ", block " << block << ", number " << k;
            }
            EXPECT_EQ(txt_read_float(s, &v), TXT_NONE);
            EXPECT_EQ(txt_tell(s), text.size());
            txt_close(s);
            if (fds[0] >= 0) close(fds[0]);
        }
    }
    proc_remove_tree(dir);
}

TEST(StreamFile, OpenFailures)
{
    errno = 0;
    EXPECT_EQ(txt_open("/nonexistent/dir/file.drw"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    std::string dir = proc_temp_dir("stream-open");
    errno = 0;
    EXPECT_EQ(txt_open(dir.c_str()), nullptr) << "a directory is not a readable text file";
    EXPECT_EQ(errno, EISDIR);
    proc_remove_tree(dir);
    txt_close(nullptr); // accepted
}

// Read errors set the error indicator, not the end-of-file one, and are the reason given for stopping.
TEST(StreamFile, ReadErrorIsNotEndOfFile)
{
    std::string dir = proc_temp_dir("stream-err");
    txt_stream *s = open_read_error_stream(dir, dir + "/f", "1 2 3");
    ASSERT_NE(s, nullptr);
    float v = 0;
    EXPECT_EQ(txt_read_float(s, &v), TXT_NONE);
    EXPECT_TRUE(txt_error(s));
    EXPECT_FALSE(txt_eof(s));
    EXPECT_EQ(txt_error_number(s), EISDIR);
    // Why reading stopped is the error's own text, and asking does not make it an end of file.
    txt_stop why;
    txt_describe_stop(s, &why);
    EXPECT_EQ(why.kind, TXT_STOP_ERROR);
    EXPECT_STREQ(why.text, strerror(EISDIR));
    EXPECT_FALSE(txt_eof(s));
    txt_close(s);
    proc_remove_tree(dir);
}

// ---------------------------------------------------------------------------------------------
// Enormous tokens: bounded memory, still correctly rounded.

struct huge_case {
    std::string name;
    std::string text;
    float value;
};

std::vector<huge_case> huge_cases()
{
    const size_t n = 1000000;
    std::string zeros(n, '0');
    return {
        {"one and a million zeros, scaled back", "1" + zeros + "e-1000000 ", 1.0f},
        {"a million leading zeros after the point", "0." + zeros + "1e1000001 ", 1.0f},
        {"a million nines", std::string(n, '9') + " ", inf},
        {"a million nines negative", "-" + std::string(n, '9') + " ", -inf},
        {"tie broken far away, upwards", "16777217." + zeros + "1 ", 16777218.0f},
        {"exact tie rounds to even", "16777217." + zeros + " ", 16777216.0f},
        {"tie broken far away in the integer part", "16777217" + zeros + "1e-1000001 ", 16777218.0f},
        {"a million zeros", "-0." + zeros + " ", -0.0f},
        {"tiny after many digits", "0." + zeros + "1 ", 0.0f},
    };
}

TEST(StreamHuge, MillionDigitTokens)
{
    for (const huge_case &c : huge_cases())
        for (size_t block : {size_t(0), size_t(4096), size_t(1) << 16}) {
            SCOPED_TRACE(c.name + ", block " + std::to_string(block));
            txt_stream *s = txt_open_memory_sized(c.text.data(), c.text.size(), "huge", block);
            float v = 0;
            EXPECT_EQ(txt_read_float(s, &v), TXT_OK);
            EXPECT_EQ(fbits(v), fbits(c.value)) << v;
            EXPECT_EQ(txt_peek(s), ' ');
            EXPECT_EQ(consumed(s), (long)c.text.size() - 1);
            txt_close(s);
        }
}

TEST(StreamHuge, MillionDigitTokenInAFile)
{
    std::string dir = proc_temp_dir("stream-huge");
    std::string text = "0.5 16777217." + std::string(3000000, '0') + "1\n-2.5";
    proc_write_file(dir + "/h.drw", text);
    txt_stream *s = txt_open((dir + "/h.drw").c_str());
    float v = 0;
    EXPECT_EQ(txt_read_float(s, &v), TXT_OK);
    EXPECT_EQ(v, 0.5f);
    EXPECT_EQ(txt_read_float(s, &v), TXT_OK);
    EXPECT_EQ(v, 16777218.0f);
    EXPECT_EQ(txt_read_float(s, &v), TXT_OK);
    EXPECT_EQ(v, -2.5f);
    EXPECT_TRUE(txt_eof(s));
    txt_close(s);
    proc_remove_tree(dir);
}

// ---------------------------------------------------------------------------------------------
// Correct rounding: random decimals and halfway points against glibc's strtof.

float read_one(const std::string &text, size_t block)
{
    txt_stream *s = txt_open_memory_sized(text.data(), text.size(), "r", block);
    float v = NAN;
    txt_result r = txt_read_float(s, &v);
    EXPECT_EQ(r, TXT_OK) << text;
    EXPECT_TRUE(txt_eof(s)) << text;
    txt_close(s);
    return v;
}

TEST(StreamRounding, RandomDecimalsMatchStrtof)
{
    std::mt19937_64 rng(2026);
    int checked = 0;
    for (int i = 0; i < 6000; ++i) {
        std::string t;
        if (rng() % 2) t += (rng() % 2) ? '-' : '+';
        int digits = 1 + (int)(rng() % (i % 3 == 0 ? 40 : 12));
        int point = (int)(rng() % (digits + 1));
        for (int k = 0; k < digits; ++k) {
            if (k == point && rng() % 3) t += '.';
            t += (char)('0' + rng() % 10);
        }
        if (rng() % 2) t += "e" + std::to_string((int)(rng() % 90) - 50);
        float want = strtof(t.c_str(), nullptr);
        for (size_t block : {size_t(0), size_t(3)}) {
            float got = read_one(t, block);
            ASSERT_EQ(fbits(got), fbits(want)) << t << " block " << block;
        }
        ++checked;
    }
    EXPECT_EQ(checked, 6000);
}

// "%f"-style values, the drawlog's everyday form, over a wide range of magnitudes.
TEST(StreamRounding, FixedPointValuesMatchStrtof)
{
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> mant(0.0, 1.0);
    for (int i = 0; i < 5000; ++i) {
        double x = mant(rng) * std::pow(10.0, (int)(rng() % 16) - 3);
        char t[64];
        snprintf(t, sizeof t, "%.*f", (int)(rng() % 10), (rng() % 2) ? -x : x);
        float want = strtof(t, nullptr);
        ASSERT_EQ(fbits(read_one(t, 0)), fbits(want)) << t;
    }
}

// Exact halfway points between neighbouring floats, and numbers a hair on either side.
TEST(StreamRounding, HalfwayCases)
{
    std::mt19937 rng(5);
    int checked = 0;
    for (int i = 0; i < 3000; ++i) {
        uint32_t b = rng() % 0x7F7FFFFFu; // positive finite floats, subnormals included
        float lo;
        memcpy(&lo, &b, sizeof lo);
        float hi = std::nextafter(lo, inf);
        double mid = ((double)lo + (double)hi) / 2; // exact in double
        char exact[256];
        snprintf(exact, sizeof exact, "%.160e", mid); // glibc prints the exact decimal
        std::string s = exact;
        size_t e = s.find('e');
        std::string mant = s.substr(0, e), ex = s.substr(e);
        while (mant.back() == '0') mant.pop_back();
        std::string below = mant, above = mant + "000000001" + ex;
        // "below": decrease the last digit of the exact form.
        for (size_t k = below.size(); k-- > 0;) {
            if (below[k] == '.') continue;
            if (below[k] > '0') {
                --below[k];
                break;
            }
            below[k] = '9';
        }
        below += "9999" + ex;
        for (const std::string &t : {mant + ex, below, above}) {
            float want = strtof(t.c_str(), nullptr);
            ASSERT_EQ(fbits(read_one(t, 0)), fbits(want)) << t;
            ASSERT_EQ(fbits(read_one(t, 7)), fbits(want)) << t << " (block 7)";
            ++checked;
        }
    }
    EXPECT_EQ(checked, 9000);
}

// Halfway points near 2^24..2^25 written as short decimals: the fast paths' hard spot.
TEST(StreamRounding, ShortHalfwayIntegers)
{
    for (uint32_t k = 0; k < 2000; ++k) {
        uint64_t n = (uint64_t(1) << 24) + 2 * k + 1; // odd: halfway between two floats
        for (const std::string &t : {std::to_string(n), std::to_string(n) + ".0000001",
                                     std::to_string(n - 1) + ".9999999", std::to_string(n) + "e-20",
                                     std::to_string(n) + "e15"}) {
            float want = strtof(t.c_str(), nullptr);
            ASSERT_EQ(fbits(read_one(t, 0)), fbits(want)) << t;
        }
    }
}

// Short decimals (at most 16 digits) that are not halfway points, yet whose nearest double is
// one: rounding through double rounds them twice, the wrong way.
TEST(StreamRounding, NearHalfwayShortDecimals)
{
    std::mt19937 rng(11);
    int hazards = 0;
    for (int i = 0; i < 200000 && hazards < 2000; ++i) {
        uint32_t b = 0x35800000u + rng() % (0x5F000000u - 0x35800000u); // about 1e-6 .. 1e19
        float lo;
        memcpy(&lo, &b, sizeof lo);
        double mid = ((double)lo + (double)std::nextafter(lo, inf)) / 2;
        for (int prec : {14, 15}) {
            char t[64];
            snprintf(t, sizeof t, "%.*e", prec, mid);
            float want = strtof(t, nullptr);
            if (strtod(t, nullptr) != mid || (float)mid == want) continue;
            ++hazards; // through double this one comes out wrong
            ASSERT_EQ(fbits(read_one(t, 0)), fbits(want)) << t;
            ASSERT_EQ(fbits(read_one(t, 5)), fbits(want)) << t << " (block 5)";
        }
    }
    EXPECT_EQ(hazards, 2000) << "the search found too few near-halfway decimals";
}

// ---------------------------------------------------------------------------------------------
// Integers and characters

TEST(StreamInt, Table)
{
    struct {
        std::string text;
        txt_result result;
        int64_t value;
        int next;
        bool eof;
    } cases[] = {
        {"42", TXT_OK, 42, -1, true},
        {"  -1 ", TXT_OK, -1, ' ', false},
        {"+7\n", TXT_OK, 7, '\n', false},
        {"65535 ", TXT_OK, 65535, ' ', false},
        {"18446744073709551617 ", TXT_OK, 1, ' ', false}, // 2^64 + 1, modulo 2^64
        {"-18446744073709551615 ", TXT_OK, 1, ' ', false},
        {"1.5", TXT_OK, 1, '.', false},
        {"1\r0 ", TXT_OK, 10, ' ', false},
        {"-", TXT_BAD, 0, -1, true},
        {"- 5", TXT_BAD, 0, ' ', false},
        {"x", TXT_NONE, 0, 'x', false},
        {".5", TXT_NONE, 0, '.', false},
        {"", TXT_NONE, 0, -1, true},
        {"\x1A" "12", TXT_NONE, 0, -1, true},
    };
    for (auto &c : cases)
        for (size_t block : block_sizes) {
            SCOPED_TRACE(c.text + ", block " + std::to_string(block));
            txt_stream *s = txt_open_memory_sized(c.text.data(), c.text.size(), "int", block);
            int64_t v = -777;
            EXPECT_EQ(txt_read_int(s, &v), c.result);
            EXPECT_EQ(v, c.result == TXT_OK ? c.value : -777);
            EXPECT_EQ(txt_peek(s), c.next);
            EXPECT_EQ(txt_eof(s), c.eof);
            txt_close(s);
        }
}

// The colour table's "%1s %f %1s %f %1s %d" fields, read one by one.
TEST(StreamChar, ColourTableFields)
{
    for (size_t block : block_sizes) {
        std::string text = "[0,0.5)1\n  ( 0.5 , 2 ] 12";
        txt_stream *s = txt_open_memory_sized(text.data(), text.size(), "color.txt", block);
        float a = 0, b = 0;
        int64_t c = 0;
        EXPECT_EQ(txt_read_char(s), '[');
        EXPECT_EQ(txt_read_float(s, &a), TXT_OK);
        EXPECT_EQ(txt_read_char(s), ',');
        EXPECT_EQ(txt_read_float(s, &b), TXT_OK);
        EXPECT_EQ(txt_read_char(s), ')');
        EXPECT_EQ(txt_read_int(s, &c), TXT_OK);
        EXPECT_EQ(a, 0.0f);
        EXPECT_EQ(b, 0.5f);
        EXPECT_EQ(c, 1);
        EXPECT_EQ(txt_read_char(s), '(');
        EXPECT_EQ(txt_read_float(s, &a), TXT_OK);
        EXPECT_EQ(txt_read_char(s), ',');
        EXPECT_EQ(txt_read_float(s, &b), TXT_OK);
        EXPECT_EQ(txt_read_char(s), ']');
        EXPECT_EQ(txt_read_int(s, &c), TXT_OK);
        EXPECT_EQ(c, 12);
        EXPECT_TRUE(txt_eof(s));
        EXPECT_EQ(txt_read_char(s), -1);
        txt_close(s);
    }
}

// ---------------------------------------------------------------------------------------------
// Why reading stopped, for the readers' warning lines

TEST(StreamStop, DescribesTheNextByteOrTheEnd)
{
    struct {
        std::string text;
        int reads; // floats read before asking
        txt_stop_kind kind;
        const char *said;
        int next; // what is still unread afterwards: nothing is consumed
        bool eof;
    } cases[] = {
        {"x", 0, TXT_STOP_BYTE, "'x'", 'x', false},
        {"!", 0, TXT_STOP_BYTE, "'!'", '!', false},        // 0x21, the first shown as itself
        {"~", 0, TXT_STOP_BYTE, "'~'", '~', false},        // 0x7E, the last
        {" 1", 0, TXT_STOP_BYTE, "byte 0x20", ' ', false}, // blanks are not skipped
        {"\x7F", 0, TXT_STOP_BYTE, "byte 0x7F", 0x7F, false},
        {std::string("\0", 1), 0, TXT_STOP_BYTE, "byte 0x00", 0, false},
        {"\t", 0, TXT_STOP_BYTE, "byte 0x09", '\t', false},
        {"\xE9", 0, TXT_STOP_BYTE, "byte 0xE9", 0xE9, false},
        {"\xFF", 0, TXT_STOP_BYTE, "byte 0xFF", 0xFF, false},
        {"1 2,3", 2, TXT_STOP_BYTE, "','", ',', false},
        {"-x", 1, TXT_STOP_BYTE, "'x'", 'x', false},
        {"\r\r#", 0, TXT_STOP_BYTE, "'#'", '#', false},
        {"", 0, TXT_STOP_END, "the end of the file", -1, true},
        {"1 2", 2, TXT_STOP_END, "the end of the file", -1, true},
        {"5\x1A" "x", 1, TXT_STOP_END, "the end of the file", -1, true},
        {"\r", 0, TXT_STOP_END, "the end of the file", -1, true},
    };
    for (auto &c : cases)
        for (size_t block : block_sizes) {
            SCOPED_TRACE("input \"" + c.text + "\", block " + std::to_string(block));
            txt_stream *s = txt_open_memory_sized(c.text.data(), c.text.size(), "stop", block);
            float v;
            for (int k = 0; k < c.reads; ++k) txt_read_float(s, &v);
            long line0, column0, line1, column1;
            txt_where(s, &line0, &column0);
            txt_stop why;
            txt_describe_stop(s, &why);
            txt_where(s, &line1, &column1);
            EXPECT_EQ(why.kind, c.kind);
            EXPECT_STREQ(why.text, c.said);
            EXPECT_EQ(txt_eof(s), c.eof);
            EXPECT_EQ(txt_peek(s), c.next);
            EXPECT_EQ(line1, line0);
            EXPECT_EQ(column1, column0);
            txt_close(s);
        }
}

// ---------------------------------------------------------------------------------------------
// Positions for messages

TEST(StreamWhere, LineAndColumn)
{
    struct {
        std::string text;
        int reads; // floats read before asking
        long line, column;
    } cases[] = {
        {"1 2 3", 0, 1, 1},        {"1 2 3", 2, 1, 4},         {"1\n2\n  x", 2, 2, 2},
        {"1\n2\n  x", 3, 3, 3},    {"1\r\n2\r\n  x", 3, 3, 3}, {"\n\n\n\n5 6", 1, 5, 2},
        {"1 2\n", 3, 2, 1},
    };
    for (auto &c : cases)
        for (size_t block : block_sizes) {
            SCOPED_TRACE(c.text + ", block " + std::to_string(block));
            txt_stream *s = txt_open_memory_sized(c.text.data(), c.text.size(), "w", block);
            float v;
            for (int k = 0; k < c.reads; ++k) txt_read_float(s, &v);
            long line = 0, column = 0;
            txt_where(s, &line, &column);
            EXPECT_EQ(line, c.line);
            EXPECT_EQ(column, c.column);
            txt_close(s);
        }
}

} // namespace
