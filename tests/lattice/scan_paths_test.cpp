// scan_paths_test.cpp: the batch read (txt_read_floats) with each boundary scanner (plain, SSE2,
// AVX2 and AVX-512 where the processor has them) gives, value for value and place for place, what
// single reads give, and its whole-token fast paths round exactly at their edges: runs of 8 digits on either
// side of the point, points halfway between two floats written in at most 16 digits or in 17 to 32
// bytes, and neighbours one unit in the last digit away (against glibc's strtof).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "grilla.h"
#include "text_block.h"
#include "text_stream.h"

namespace {

uint32_t fbits(float v)
{
    uint32_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

// The scanners this processor can run.
std::vector<txt_scan> scanners(void)
{
    std::vector<txt_scan> kinds;
    for (txt_scan k : {TXT_SCAN_PLAIN, TXT_SCAN_SSE2, TXT_SCAN_AVX2, TXT_SCAN_AVX512}) {
        txt_scan prev = txt_get_scan();
        if (txt_set_scan(k) == k) kinds.push_back(k);
        txt_set_scan(prev);
    }
    return kinds;
}

// One read as the logs below keep it: the result and the value's bits.
std::string read_item(txt_result r, float v)
{
    char item[96];
    snprintf(item, sizeof item, "%d %08x", (int)r, r == TXT_OK ? fbits(v) : 0u);
    return item;
}

// Every read of the text as "result bits", by single reads only.
std::vector<std::string> single_reads(const std::string &text, size_t block)
{
    std::vector<std::string> log;
    txt_stream *s = txt_open_memory_sized(text.data(), text.size(), "seq", block);
    for (int guard = 0; guard < 1000000; ++guard) {
        float v = 0;
        txt_result r = txt_read_float(s, &v);
        log.push_back(read_item(r, v));
        if (r == TXT_NONE) break;
    }
    txt_close(s);
    return log;
}

// The same reads by batches of random sizes, each one's leftover read singly, on scanner kind.
std::vector<std::string> batch_reads(const std::string &text, size_t block, txt_scan kind, unsigned seed)
{
    txt_scan prev = txt_get_scan();
    txt_set_scan(kind);
    std::mt19937 rng(seed);
    std::vector<std::string> log;
    txt_stream *s = txt_open_memory_sized(text.data(), text.size(), "seq", block);
    std::vector<float> batch(700);
    for (int guard = 0; guard < 1000000; ++guard) {
        size_t n = 1 + rng() % batch.size();
        size_t k = txt_read_floats(s, batch.data(), n);
        EXPECT_LE(k, n);
        for (size_t i = 0; i < k; ++i) log.push_back(read_item(TXT_OK, batch[i]));
        if (k == n) continue;
        float v = 0;
        txt_result r = txt_read_float(s, &v);
        log.push_back(read_item(r, v));
        if (r == TXT_NONE) break;
    }
    txt_close(s);
    txt_set_scan(prev);
    return log;
}

TEST(ScanPaths, SetScanTellsTheKindInUse)
{
    txt_scan prev = txt_get_scan();
    EXPECT_EQ(txt_set_scan(TXT_SCAN_PLAIN), TXT_SCAN_PLAIN);
    EXPECT_EQ(txt_get_scan(), TXT_SCAN_PLAIN);
    txt_scan widest = txt_set_scan(TXT_SCAN_AUTO);
    EXPECT_NE(widest, TXT_SCAN_AUTO);
#ifdef __x86_64__
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                        __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2");
    EXPECT_EQ(widest, avx512 ? TXT_SCAN_AVX512 : avx2 ? TXT_SCAN_AVX2 : TXT_SCAN_SSE2);
#endif
    txt_set_scan(prev);
}

// Texts whose tokens meet the 64-byte windows and stretches of the scanner everywhere: long runs
// of blanks, tokens of 63 to 70 bytes, odd tokens ("1-2", "1.2.3", NUL bytes), CR, Ctrl-Z.
TEST(ScanPaths, EveryScannerReadsAsSingleReadsDo)
{
    std::mt19937 rng(12);
    const char *pieces[] = {"0.5", "-12.345678", "99.999999", "+.75", "-", ".", "1e", "1e3", "-INF", "+NAN", "7",
                            "0", "3", "12345678.12345678", "123456789.5", "1.123456789", "1-2", "1.2.3", "5.",
                            "-0.000000", "\r\n", "blanks", "16777217", "1e-40", "x"};
    std::vector<std::string> tokens(std::begin(pieces), std::end(pieces));
    tokens[21] = std::string(70, ' ');
    tokens.push_back(std::string(63, '1'));
    tokens.push_back("0." + std::string(66, '5'));
    tokens.push_back(std::string("1\0002", 3));
    for (int round = 0; round < 12; ++round) {
        std::string text;
        const int count = round < 10 ? 3000 : 300;
        for (int i = 0; i < count; ++i) {
            const std::string &t = tokens[rng() % (round < 6 ? tokens.size() - 4 : tokens.size())];
            if (t == "x" && round % 2 == 0) continue; // half the rounds read to the end
            text += t;
            text += "\t \n"[rng() % 3];
        }
        if (round == 11) text += "\x1A 5";
        for (size_t block : {size_t(0), size_t(7), size_t(64), size_t(1000)}) {
            const std::vector<std::string> want = single_reads(text, block);
            for (txt_scan kind : scanners()) {
                SCOPED_TRACE("round " + std::to_string(round) + " block " + std::to_string(block) + " scanner " +
                             std::to_string((int)kind));
                EXPECT_EQ(batch_reads(text, block, kind, (unsigned)round), want);
            }
        }
    }
}

// Runs of lone digits each followed by one byte of white space (read 32 at a time where the
// processor allows), broken now and then by what ends such a run: a longer number, two blanks, a
// sign, a point, a carriage return, a NUL byte, a letter.
TEST(ScanPaths, LoneDigitRunsReadAsSingleReadsDo)
{
    std::mt19937 rng(31);
    const char *breaks[] = {"12", " ", "-", "5.5", "\r", "NUL", "x", "+", "7e1", "\n\n"};
    for (int round = 0; round < 10; ++round) {
        std::string text;
        const unsigned every = 20 + 37 * (unsigned)round; // tokens between breaks, on average
        for (int i = 0; i < 6000; ++i) {
            if (rng() % every == 0) {
                const unsigned b = rng() % (sizeof breaks / sizeof breaks[0]);
                if (b == 5) text += '\0';
                else if (b == 6 && round % 2 == 0) text += "0"; // half the rounds read to the end
                else text += breaks[b];
            } else {
                text += (char)('0' + rng() % 10);
            }
            text += " \n\t\f"[rng() % 4];
        }
        for (size_t block : {size_t(0), size_t(7), size_t(64), size_t(1000)}) {
            const std::vector<std::string> want = single_reads(text, block);
            for (txt_scan kind : scanners()) {
                SCOPED_TRACE("round " + std::to_string(round) + " block " + std::to_string(block) + " scanner " +
                             std::to_string((int)kind));
                EXPECT_EQ(batch_reads(text, block, kind, (unsigned)round), want);
            }
        }
    }
}

// Every value of the text read by batches, on each scanner, against strtof.
// Every text, each followed by a line end, or (spread) by a run of 1 to 40 bytes of white space.
void expect_strtof(const std::vector<std::string> &texts, bool spread = false)
{
    std::string text;
    std::mt19937 rng(5);
    for (const std::string &t : texts) text += t + (spread ? std::string(1 + rng() % 40, " \t\n"[rng() % 3]) : "\n");
    for (txt_scan kind : scanners()) {
        txt_scan prev = txt_get_scan();
        txt_set_scan(kind);
        txt_stream *s = txt_open_memory(text.data(), text.size(), "edges");
        std::vector<float> got(texts.size());
        // The first read fills the block; the batch takes the rest from it.
        ASSERT_EQ(txt_read_float(s, &got[0]), TXT_OK);
        size_t k = 1 + txt_read_floats(s, got.data() + 1, got.size() - 1);
        txt_close(s);
        txt_set_scan(prev);
        ASSERT_EQ(k, texts.size()) << "scanner " << (int)kind << " stopped at " << texts[k];
        for (size_t i = 0; i < texts.size(); ++i)
            ASSERT_EQ(fbits(got[i]), fbits(strtof(texts[i].c_str(), nullptr))) << texts[i] << " scanner " << (int)kind;
    }
}

// The decimal text of x with `frac` digits after the point, and its two neighbours one unit in
// the last digit away.
void add_with_neighbours(std::vector<std::string> *out, long double x, int frac)
{
    const long double unit = std::pow(10.0L, -frac);
    for (long double v : {x, x - unit, x + unit}) {
        char t[64];
        snprintf(t, sizeof t, "%.*Lf", frac, v);
        out->push_back(t);
        out->push_back(std::string("-") + t);
    }
}

// Points halfway between two floats that have at most 8 digits after the point and 16 in all:
// from 2^16 on, the floats' halves are multiples of 2^-8 or coarser, which 8 decimals hold.
TEST(ScanPaths, HalfwayPointsInShortDecimals)
{
    std::vector<std::string> texts;
    std::mt19937 rng(8);
    for (int e = 16; e <= 36; ++e) {
        const long double half = std::ldexp(1.0L, e - 24); // half the spacing of floats in [2^e, 2^(e+1))
        for (int j = 0; j < 40; ++j) {
            const uint64_t odd = 2 * (rng() % (uint64_t(1) << 23)) + 1;
            const long double mid = std::ldexp(1.0L, e) + (long double)odd * half;
            const int frac = e - 24 >= 0 ? 0 : 24 - e;
            if (frac > 8) continue;
            char t[64];
            snprintf(t, sizeof t, "%.*Lf", frac, mid);
            if (strlen(t) > 17) continue; // more than 16 digits: not this path's
            add_with_neighbours(&texts, mid, frac);
        }
    }
    ASSERT_GT(texts.size(), 1000u);
    expect_strtof(texts);
}

// The path's limits: 8 digits on each side (taken), 9 on either (left to the general reading),
// integers about 2^24 and 2^27, the smallest and largest 8-digit fractions, zeros with signs.
TEST(ScanPaths, TokenFastPathEdges)
{
    std::vector<std::string> texts = {"99999999.99999999", "00000000.00000001", "0.00000001", "12345678.87654321",
                                      "123456789.5",       "1.123456789",       "16777216",   "16777217",
                                      "16777218",          "16777217.0",        "16777216.5", "134217727",
                                      "134217728.00000001", "-0.0",             "+0",         "-0",
                                      ".5",                "5.",                "+.00000001", "-99999999.",
                                      "3.4028235",         "0.99999994",        "1.00000006", "0.1"};
    std::mt19937_64 rng(44);
    for (int i = 0; i < 20000; ++i) {
        // "%f"-like values with 1 to 8 digits on either side of the point.
        const int whole = 1 + (int)(rng() % 8), frac = (int)(rng() % 9);
        std::string t = rng() % 2 ? "-" : "";
        for (int k = 0; k < whole; ++k) t += (char)('0' + rng() % 10);
        if (frac) t += '.';
        for (int k = 0; k < frac; ++k) t += (char)('0' + rng() % 10);
        texts.push_back(t);
    }
    expect_strtof(texts);
}

// Tokens of up to 16 bytes with the point anywhere (the AVX2 loop converts them whole): up to 15
// digits before or after it, 16-digit integers about 2^53, signs and zeros; then random ones.
TEST(ScanPaths, TokenFastPathLongSplits)
{
    std::vector<std::string> texts = {"1234567890.12345", "123456789012345.", ".123456789012345", "-1234567.8901234",
                                      "+12345678901.234", "9007199254740991", "9007199254740992", "9007199254740993",
                                      "9999999999999999", "-999999999999999", "-.00000000000001", "0.00000000000001",
                                      "000000000000000.", "-000000000000000", "+.5",              "0",
                                      "340282346638528.", "1.00000005960464", "0.99999997019767", "16777217.0000000",
                                      "33554435.0000000", "1.0000000596046",  "1.00000011920929", "5"};
    std::mt19937_64 rng(61);
    for (int i = 0; i < 20000; ++i) { // all in the first block
        // 1 to 16 bytes: a sign or none, digits, a point or none anywhere among them.
        const int len = 1 + (int)(rng() % 16);
        std::string t;
        const int sign = (int)(rng() % 3);
        if (sign && len > 1) t += sign == 1 ? "-" : "+";
        const int digits = len - (int)t.size();
        const int point = rng() % 4 ? (int)(rng() % (unsigned)(digits + 1)) : -1;
        for (int k = 0; k < digits; ++k) t += k == point && digits > 1 ? '.' : (char)('0' + rng() % 10);
        if (t.find_first_of("0123456789") == std::string::npos) t += '1';
        texts.push_back(t);
    }
    expect_strtof(texts);
}

// The same tokens with their white space runs long and short, so that four tokens in a row lie
// now within 64 bytes, now further apart, the 64-byte groups of the AVX-512 loop meeting both.
TEST(ScanPaths, TokensFarApartAndClose)
{
    std::vector<std::string> texts = {"1234567890.12345", ".123456789012345", "-.5", "+7", "5.", "0",
                                      "-0.000000", "9007199254740993", "12345678.87654321"};
    std::mt19937_64 rng(62);
    for (int i = 0; i < 6000; ++i) { // all in the first block
        const int len = 1 + (int)(rng() % 16);
        std::string t = rng() % 2 ? "-" : "";
        const int point = (int)(rng() % (unsigned)(len + 1));
        for (int k = 0; k < len; ++k) t += k == point && len > 1 ? '.' : (char)('0' + rng() % 10);
        texts.push_back(t);
    }
    expect_strtof(texts, true);
}

// Points halfway between two floats written with 9 to 15 digits before the point (the floats of
// 2^33 to 2^49, whose halves are integers), with zeros after it up to 16 bytes, and neighbours one
// unit in the last digit away.
TEST(ScanPaths, HalfwayPointsWithLongWholeParts)
{
    std::vector<std::string> texts;
    std::mt19937 rng(9);
    for (int e = 33; e <= 49; ++e) {
        const long double half = std::ldexp(1.0L, e - 24);
        for (int j = 0; j < 40; ++j) {
            const uint64_t odd = 2 * (rng() % (uint64_t(1) << 23)) + 1;
            const long double mid = std::ldexp(1.0L, e) + (long double)odd * half;
            char whole[64];
            snprintf(whole, sizeof whole, "%.0Lf", mid);
            const int frac = 14 - (int)strlen(whole); // with the sign and the point: 16 bytes
            add_with_neighbours(&texts, mid, frac < 0 ? 0 : frac);
        }
    }
    ASSERT_GT(texts.size(), 3000u);
    expect_strtof(texts);
}

// Tokens of 17 to 32 bytes (the long-token conversion): "%.18e" and "%.17g" of doubles across the
// whole float range and past its ends, denormals, many leading zeros, points anywhere, 19 and
// more digits, and the long tokens that are not one number ("1.2345678901234567e", a second
// point, five exponent digits, 33 bytes; apart, those with a byte where the reading stops), read by
// batches as single reads read them, in blocks that cut them anywhere.
TEST(ScanPaths, LongTokensReadAsSingleReadsDo)
{
    std::mt19937_64 rng(90);
    std::vector<std::string> odd = {"1.2345678901234567e",      "1.2345678901234567e+",    "-1.2345678901234567e-",
                                    "1.23456789012345678.9",    "--1.2345678901234567",
                                    "1.234567890123456789e+00001", "1.234567890123456789e+0001",
                                    "12345678901234567890123456789012", "123456789012345678901234567890123",
                                    "0.000000000000000000000000000000", "-00000000000000000000", ".00000000000000001234",
                                    "1234567890123456.", "+.123456789012345678", "1.2345678901234567E-07",
                                    "1.2345678901234567e-0", "1.2345678901234567e+1-5", "1.2345678901234567e-1.5",
                                    "1.2345678901234567e+-5", "1.234567890123456-1e5"};
    std::vector<std::string> tokens;
    char t[64];
    for (int i = 0; i < 4000; ++i) {
        const double mag = std::pow(10.0, (double)(int)(rng() % 100) - 55.0) * (1.0 + (double)(rng() % 1000000) / 1e6);
        const double v = rng() % 2 ? -mag : mag;
        switch (rng() % 6) {
        case 0: snprintf(t, sizeof t, "%.18e", v); break;
        case 1: snprintf(t, sizeof t, "%.17g", v); break;
        case 2: snprintf(t, sizeof t, "%.*f", (int)(rng() % 30), v); break;
        case 3: snprintf(t, sizeof t, "%.*e", 10 + (int)(rng() % 16), v); break;
        case 4: snprintf(t, sizeof t, "%.*E", 14 + (int)(rng() % 4), v); break;
        default: {
            std::string z = rng() % 2 ? "0." : "";
            z += std::string(rng() % 20, '0');
            for (int k = (int)(rng() % 12); k >= 0; --k) z += (char)('0' + rng() % 10);
            snprintf(t, sizeof t, "%s", z.c_str());
        }
        }
        tokens.push_back(rng() % 40 ? t : odd[rng() % odd.size()]);
    }
    std::string text;
    for (const std::string &tok : tokens) text += tok + " \t\n"[rng() % 3];
    for (size_t block : {size_t(0), size_t(7), size_t(64), size_t(1000)}) {
        const std::vector<std::string> want = single_reads(text, block);
        ASSERT_GT(want.size(), tokens.size()); // read to the end (the odd ones give two reads or more)
        for (txt_scan kind : scanners()) {
            SCOPED_TRACE("block " + std::to_string(block) + " scanner " + std::to_string((int)kind));
            EXPECT_EQ(batch_reads(text, block, kind, (unsigned)block), want);
        }
    }
    // Long tokens with a byte that stops the reading: a letter, a control byte, a 'd' exponent,
    // a second exponent, a byte just past the digits (':' and '<' are '0' + 10 and + 12).
    for (const char *stop : {"1.234567890123456x89", "1.2345678901234567\x01", "1.2345678901234567d5",
                             "1.2345678901234567e1e1", "1.2345678901234567e+:", "1.2345678901234567e-1<",
                             "1.23456789012345:67", "1.2345678901234567e"}) {
        const std::string text2 = std::string("0.5 ") + stop + " 2.5\n";
        const std::vector<std::string> want = single_reads(text2, 0);
        for (txt_scan kind : scanners()) {
            SCOPED_TRACE(std::string(stop) + " scanner " + std::to_string((int)kind));
            EXPECT_EQ(batch_reads(text2, 0, kind, 1), want);
        }
    }
}

// Long tokens against strtof where the rounding is closest: points halfway between two floats
// written with 18 to 29 significant digits (those past the 18th deciding the side) and exactly
// (integers: ties), each with its neighbours one unit in the last digit away; the float range's
// ends, denormals and zeros in "%.18e"; many leading zeros.
TEST(ScanPaths, LongTokensRoundAtHalfwayPointsAndRangeEnds)
{
    std::vector<std::string> texts = {
        "3.402823466385288598e+38", "3.402823567797336616e+38", "3.402823567797336615e+38", "3.402823567797336617e+38",
        "3.402823669209384635e+38", "1.175494350822287508e-38", "1.175494210692441075e-38", "1.401298464324817071e-45",
        "7.006492321624085355e-46", "7.006492321624085354e-46", "7.006492321624085356e-46", "2.101947696487225606e-45",
        "1.000000000000000000e-50", "9.999999999999999999e+38", "0.000000000000000000e+00", "-0.000000000000000000e+00",
        "1.677721700000000000e+07", "1.677721700000000001e+07", "1.677721699999999999e+07", "1.677721900000000000e+07",
        "0.00000000000000000000000000001234567", "0.000000000000000000000000000000000000000000001401298",
        "100000000000000000000000000000", "0.1000000000000000055511151231257827", "16777217.00000000000000000001",
        "16777216.99999999999999999999", "5.877471754111437539e-39", "1.000000000000000000e+00"};
    std::mt19937 rng(91);
    for (int e = -126; e <= 127; e += 1) {
        for (int j = 0; j < 6; ++j) {
            // A halfway point of the floats in [2^e, 2^(e+1)): 2^e + odd * 2^(e-24).
            const uint64_t odd = 2 * (rng() % (uint64_t(1) << 23)) + 1;
            const long double mid = std::ldexp(1.0L, e) + std::ldexp((long double)odd, e - 24);
            const int digits = 17 + (int)(rng() % 13); // after the first: 18 to 30 in all
            char t[96];
            snprintf(t, sizeof t, "%.*Le", digits, mid);
            std::string s = t;
            texts.push_back(s);
            texts.push_back("-" + s);
            // One unit in the last digit each way (the digit string as an integer, plus or minus one).
            const size_t epos = s.find('e');
            std::string mant = s.substr(0, epos), exp = s.substr(epos);
            for (int step : {-1, 1}) {
                std::string m = mant;
                for (size_t k = m.size(); k-- > 0;) {
                    if (m[k] == '.') continue;
                    if (step > 0 ? m[k] < '9' : m[k] > '0') {
                        m[k] = (char)(m[k] + step);
                        break;
                    }
                    m[k] = step > 0 ? '0' : '9';
                }
                texts.push_back(m + exp);
            }
        }
    }
    for (int i = 0; i < 200; ++i) { // ties: odd integers from 2^24 to 2^25, written exactly
        char t[64];
        snprintf(t, sizeof t, "%.18e", (double)((1u << 24) + 2 * (rng() % (1u << 23)) + 1));
        texts.push_back(t);
    }
    ASSERT_GT(texts.size(), 6000u);
    for (size_t from = 0; from < texts.size(); from += 1500) { // each part in the first block
        const std::vector<std::string> part(texts.begin() + (long)from,
                                            texts.begin() + (long)std::min(texts.size(), from + 1500));
        expect_strtof(part);
        expect_strtof(part, true);
    }
}

// Every position the batch read leaves, by the same batches on each scanner, is the plain
// scanner's; a full batch ends right after its last value, where that many single reads end.
TEST(ScanPaths, BatchesStopWhereThePlainScannerDoes)
{
    std::mt19937 rng(77);
    const char *pieces[] = {"0.5",  "-12.345678", "7",  "3",    "0",  "1", "2", "1e3", "-", "-INF", "12345678.12345678",
                            "1234567890.12345", "1-2", "+.75", "5."};
    const std::string long_run(70, '9'); // longer than the 64 bytes past a stretch
    for (int round = 0; round < 8; ++round) {
        std::string text;
        for (int i = 0; i < 4000; ++i) {
            // Long runs of lone digits in some rounds (read 32 at a time), mixed tokens in others.
            const unsigned pick = round % 2 ? rng() % 16 : (rng() % 128 ? 2 + rng() % 5 : rng() % 16);
            text += pick == 15 ? long_run : pieces[pick];
            text += " \t\n"[rng() % 3];
            if (round % 2 && rng() % 50 == 0) text += "  ";
        }
        const size_t block = round < 2 ? 0 : round < 4 ? 13 * (size_t)round : 1000 + 77 * (size_t)round;
        std::vector<uint64_t> singles; // the position after each single read
        {
            txt_stream *s = txt_open_memory_sized(text.data(), text.size(), "seq", block);
            float v;
            while (txt_read_float(s, &v) != TXT_NONE) singles.push_back(txt_tell(s));
            txt_close(s);
        }
        std::vector<std::vector<uint64_t>> places;
        for (txt_scan kind : scanners()) {
            txt_scan prev = txt_get_scan();
            txt_set_scan(kind);
            std::mt19937 sizes((unsigned)round);
            std::vector<uint64_t> at;
            txt_stream *s = txt_open_memory_sized(text.data(), text.size(), "seq", block);
            std::vector<float> batch(300);
            size_t done = 0;
            for (int guard = 0; guard < 100000; ++guard) {
                const size_t n = sizes() % 2 ? 32 * (1 + sizes() % 8) : 1 + sizes() % batch.size();
                const size_t k = txt_read_floats(s, batch.data(), n);
                done += k;
                at.push_back(txt_tell(s));
                if (k == n && done > 0) {
                    ASSERT_LE(done, singles.size());
                    EXPECT_EQ(txt_tell(s), singles[done - 1]) << "full batch of " << n << ", scanner " << (int)kind;
                }
                if (k == n) continue;
                float v;
                const txt_result r = txt_read_float(s, &v);
                if (r == TXT_NONE) break;
                done += 1;
                at.push_back(txt_tell(s));
            }
            txt_close(s);
            txt_set_scan(prev);
            places.push_back(at);
        }
        for (size_t i = 1; i < places.size(); ++i) EXPECT_EQ(places[i], places[0]) << "round " << round;
    }
}

} // namespace

namespace {

// Every frame of the text, flattened, as "bits" strings, then the stop: "end" or "text".
// From memory, or (from_file) from a file of the text.
std::vector<std::string> read_frames(const std::string &text, int16_t rows, int16_t cols, size_t block,
                                     bool from_file = false)
{
    std::vector<std::string> log;
    txt_stream *s = nullptr;
    char path[] = "/tmp/quadrel-frames-XXXXXX";
    if (from_file) {
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
        close(fd);
        s = txt_open_sized(path, block);
        unlink(path);
    } else {
        s = txt_open_memory_sized(text.data(), text.size(), "frames.drw", block);
    }
    while (matrix *m = mtx_read_datos(s, rows, cols)) {
        std::string frame;
        for (int i = 1; i <= rows; ++i)
            for (int j = 1; j <= cols; ++j) frame += std::to_string(fbits(mtx_get(m, (uint16_t)i, (uint16_t)j))) + " ";
        log.push_back(frame);
        mtx_drop(m);
    }
    long line, column;
    txt_where(s, &line, &column);
    log.push_back(std::string(txt_eof(s) ? "end " : "text ") + std::to_string(line) + ":" + std::to_string(column));
    txt_close(s);
    return log;
}

// Lines and columns after every batch, with every scanner (each counts line feeds its own way at
// every refill): the place after the last number read, counted here byte by byte. Lines of 1 to
// 160 bytes, runs of empty lines, blocks that cut them anywhere.
TEST(ScanPaths, LinesAndColumnsAfterBatches)
{
    std::mt19937 rng(31);
    std::string text;
    std::vector<size_t> token_ends;
    for (int i = 0; i < 5000; ++i) {
        text += rng() % 4 ? "-12.5" : "7";
        token_ends.push_back(text.size());
        const unsigned kind = rng() % 10;
        text += kind < 6 ? std::string(1 + rng() % 3, ' ') : kind < 9 ? std::string(1 + rng() % 3, '\n')
                                                                      : std::string(1 + rng() % 150, ' ') + "\n";
    }
    for (size_t block : {size_t(0), size_t(100), size_t(1000), size_t(4096)}) {
        for (txt_scan kind : scanners()) {
            SCOPED_TRACE("block " + std::to_string(block) + " scanner " + std::to_string((int)kind));
            txt_scan prev = txt_get_scan();
            txt_set_scan(kind);
            txt_stream *s = txt_open_memory_sized(text.data(), text.size(), "lines", block);
            std::vector<float> batch(64);
            size_t read = 0;
            while (read < token_ends.size()) {
                const size_t want = 1 + rng() % batch.size();
                size_t k = txt_read_floats(s, batch.data(), want);
                read += k;
                // A batch that stops short has taken the white space after its last number too.
                if (k < want) {
                    float v;
                    ASSERT_EQ(txt_read_float(s, &v), read < token_ends.size() ? TXT_OK : TXT_NONE);
                    if (read++ == token_ends.size()) break;
                }
                const size_t at = token_ends[read - 1];
                const size_t last_lf = text.rfind('\n', at - 1);
                const long want_line = 1 + (long)std::count(text.begin(), text.begin() + (long)at, '\n');
                const long want_column = last_lf == std::string::npos ? (long)at + 1 : (long)(at - last_lf);
                long line, column;
                txt_where(s, &line, &column);
                ASSERT_EQ(line, want_line) << "after " << read << " numbers";
                ASSERT_EQ(column, want_column) << "after " << read << " numbers";
            }
            txt_close(s);
            txt_set_scan(prev);
        }
    }
}

// Frames read on several threads, in parts as small as 16 bytes, the next block read ahead, are
// the frames one thread reads, from memory and from a file: with lone signs (the value before
// stands), odd tokens, carriage returns, a Ctrl-Z, a frame cut by the end, text that stops the log;
// and the reading ends at the same line and column.
// A part of a block is read (txt_read_span) while other threads write the bytes around it: no
// scanner may look at a byte before the part's start, nor at more than 127 bytes past its end.
// Each part is placed between two pages that cannot be read, and read as the same bytes in an
// ordinary array are read.
TEST(ScanPaths, SpansReadNothingBeforeTheirStartNorPast127BytesAfterTheirEnd)
{
    const size_t page = (size_t)sysconf(_SC_PAGESIZE), data = 4 * page;
    unsigned char *map = (unsigned char *)mmap(nullptr, data + 2 * page, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map, page, PROT_NONE), 0);
    ASSERT_EQ(mprotect(map + page + data, page, PROT_NONE), 0);
    unsigned char *first = map + page, *after = map + page + data; // the readable bytes
    const char *tokens[] = {"-12.345678", "7", "0.5", "3", "1", "99.999999", "-", "1e3", "1-2", "-INF", "3.25e-2",
                            "123456789012345678901234567890", "0.000001", "x"};
    std::mt19937 rng(128);
    std::vector<float> got(data), want(data);
    for (txt_scan kind : scanners()) {
        txt_set_scan(kind);
        for (int round = 0; round < 3000; ++round) {
            std::string text;
            const size_t len = 1 + rng() % (data - 200);
            while (text.size() < len) {
                text += round % 3 == 0 ? tokens[3 + rng() % 2] : tokens[rng() % (sizeof tokens / sizeof tokens[0])];
                text += " \n\t"[rng() % 3];
            }
            text.resize(len);
            text.back() = ' ';
            // The part ends 128 bytes before the unreadable page, or at its start it begins right
            // after the first one; the bytes past its end are digits, which must not count, or
            // white space, which must not be skipped beyond the end.
            const bool at_start = round % 2;
            unsigned char *from = at_start ? first : after - 128 - len, *to = from + len - 1;
            memset(first, round % 4 < 2 ? '7' : ' ', data);
            memcpy(from, text.data(), len);
            std::vector<unsigned char> plain(text.begin(), text.end());
            plain.resize(len + 256, ' ');
            const size_t n = rng() % 4 ? data : 1 + rng() % 40;
            const unsigned char *stop, *plain_stop;
            const size_t k = txt_read_span(from, to, got.data(), n, &stop);
            const size_t pk = txt_read_span(plain.data(), plain.data() + len - 1, want.data(), n, &plain_stop);
            ASSERT_EQ(k, pk) << "scanner " << kind << " round " << round;
            ASSERT_EQ(stop - from, plain_stop - plain.data()) << "scanner " << kind << " round " << round;
            for (size_t i = 0; i < k; ++i) ASSERT_EQ(fbits(got[i]), fbits(want[i])) << i;
        }
    }
    txt_set_scan(TXT_SCAN_AUTO);
    munmap(map, data + 2 * page);
}

TEST(ScanPaths, ThreadedFramesAreOneThreadsFrames)
{
    std::mt19937 rng(21);
    const char *pieces[] = {"-12.345678", "7", "0.5", "99.999999", "-", "+", "1e3", "1-2", "-INF", ".", "3.25e-2", "\r\n", "4\r5"};
    for (int round = 0; round < 8; ++round) {
        std::string text;
        for (int i = 0; i < 20000; ++i) {
            text += round < 4 && i % 7 ? "-1.5" : pieces[rng() % (sizeof pieces / sizeof pieces[0])];
            text += " \n\t"[rng() % 3];
        }
        if (round == 5)
            for (char &c : text)
                if (c == '\n') c = ' ';
        if (round % 2) text += "5 6 x 7"; // text no number can begin ends the log
        if (round == 6) text.insert(text.size() / 2, "\x1A");
        for (size_t block : {size_t(0), size_t(4096)}) {
            drw_set_parallel(0, 0, 1);
            const std::vector<std::string> want = read_frames(text, 30, 40, block);
            ASSERT_GT(want.size(), round == 6 ? 5u : 10u);
            for (int threads : {2, 3, 8}) {
                SCOPED_TRACE("round " + std::to_string(round) + " block " + std::to_string(block) + " threads " +
                             std::to_string(threads));
                drw_set_parallel(1, 16, threads);
                EXPECT_EQ(read_frames(text, 30, 40, block), want);
                if (block) {
                    EXPECT_EQ(read_frames(text, 30, 40, block, true), want);
                }
            }
            drw_set_parallel(0, 0, 0);
        }
    }
}


// Blocks that grow for a large frame (from 256 bytes to 128 parts of 16 or 64 bytes) read as one
// thread reads with the block it was opened with: numbers cut at every part and block edge, a
// word or a lone sign in the second block, the end of the log inside a block, carriage returns
// and a Ctrl-Z there; from memory and from a file.
TEST(ScanPaths, GrownBlocksReadAsOneThread)
{
    std::string cut;
    for (int i = 0; i < 6000; ++i) cut += std::to_string(-123456 + i * 37) + "." + std::to_string(1000 + i % 9000) + " ";
    std::string good;
    for (int i = 0; i < 6000; ++i) good += std::to_string(i % 97) + ".25\n";
    std::string signs; // a lone sign every 19 numbers: after frames that end inside a piece too
    for (int i = 0; i < 6000; ++i) signs += std::to_string(i % 89) + (i % 19 == 7 ? ".5 - " : ".5\t");
    struct Case {
        const char *name;
        std::string text;
    } cases[] = {
        {"numbers cut at the edges", cut},
        {"a word in the second block", good.substr(0, 3000) + "x " + good},
        {"a lone sign in the second block", good.substr(0, 3001) + " - " + good},
        {"lone signs all along", signs},
        {"the end inside a block", good.substr(0, good.size() - 1500) + "1.2"},
        {"carriage returns and a Ctrl-Z", good.substr(0, 2500) + "4\r5 \r\n" + good.substr(0, 4000) + "\x1A" + good},
    };
    for (const Case &c : cases) {
        drw_set_parallel(0, 0, 1);
        const std::vector<std::string> want = read_frames(c.text, 10, 30, 256);
        ASSERT_GE(want.size(), 2u) << c.name; // a frame at least, and the place reading ended
        // Parts of 64 bytes make blocks of 8 KiB, whose pieces read ahead hold numbers of their
        // own on 8 threads too.
        for (size_t part : {16, 64})
            for (int threads : {2, 3, 8})
                for (bool from_file : {false, true}) {
                    SCOPED_TRACE(std::string(c.name) + " part " + std::to_string(part) + " threads " +
                                 std::to_string(threads) + (from_file ? " file" : " memory"));
                    drw_set_parallel(1, part, threads);
                    EXPECT_EQ(read_frames(c.text, 10, 30, 256, from_file), want);
                }
        drw_set_parallel(0, 0, 0);
    }
}

// A block grows at the next refill that reads, and only on a plain file or memory array: the
// numbers and the places stay those of the block it was opened with.
TEST(ScanPaths, GrowBlockKeepsNumbersAndPlaces)
{
    std::string text;
    for (int i = 0; i < 3000; ++i) text += std::to_string(i) + (i % 11 ? " " : "\n");
    txt_stream *plain = txt_open_memory_sized(text.data(), text.size(), "a", 64);
    txt_stream *grown = txt_open_memory_sized(text.data(), text.size(), "a", 64);
    ASSERT_TRUE(plain && grown);
    EXPECT_TRUE(txt_grow_block(grown, 1024));
    EXPECT_FALSE(txt_grow_block(grown, 512)); // never smaller than asked before
    for (int i = 0; i < 3000; ++i) {
        float a = -1, b = -1;
        ASSERT_EQ(txt_read_float(plain, &a), TXT_OK);
        ASSERT_EQ(txt_read_float(grown, &b), TXT_OK);
        ASSERT_EQ(a, b);
        long la, ca, lb, cb;
        txt_where(plain, &la, &ca);
        txt_where(grown, &lb, &cb);
        ASSERT_EQ(la, lb);
        ASSERT_EQ(ca, cb);
    }
    EXPECT_EQ(txt_view_block(grown).size, 1024u);
    EXPECT_EQ(txt_view_block(plain).size, 64u);
    txt_close(plain);
    txt_close(grown);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "1 2 3 ", 6), 6);
    close(fds[1]);
    txt_stream *piped = txt_open_fd(fds[0], "pipe", 4);
    ASSERT_TRUE(piped);
    float v;
    ASSERT_EQ(txt_read_float(piped, &v), TXT_OK);
    EXPECT_FALSE(txt_grow_block(piped, 1024)); // a pipe keeps its block
    txt_close(piped);
}

} // namespace
