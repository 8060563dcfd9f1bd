// lenient_scan_test.cpp: the text stream's lenient syntax (txt_set_lenient): each text of a table
// read to its end by txt_read_float, in every block size from 1 byte (every token straddles a
// boundary) to the whole text, with and without the separators; the results, the values bit for
// bit and where each read left the stream must be the same in every block size. Then
// txt_lenient_would_read at the byte where the plain reading stops.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "case_name.h"
#include "text_stream.h"

namespace {

const float inf = std::numeric_limits<float>::infinity();
const float nan_ = std::numeric_limits<float>::quiet_NaN();

struct step {
    txt_result r;
    float v; // for TXT_OK
};

struct scan_case {
    const char *name;
    std::string text;
    unsigned flags;
    std::vector<step> steps; // every read up to the first TXT_NONE (included)
};

const unsigned NUM = TXT_LENIENT_NUMBERS, SEP = TXT_LENIENT_NUMBERS | TXT_LENIENT_SEPARATORS;

const scan_case cases[] = {
    {"words in any case, with and without a sign", "nan NaN -nan +INF inf Infinity -INFINITY iNfInItY", NUM,
     {{TXT_OK, nan_}, {TXT_OK, nan_}, {TXT_OK, -nan_}, {TXT_OK, inf}, {TXT_OK, inf}, {TXT_OK, inf}, {TXT_OK, -inf},
      {TXT_OK, inf}, {TXT_NONE, 0}}},
    {"a word that goes wrong is consumed up to the wrong letter", "nax 1", NUM,
     {{TXT_BAD, 0}, {TXT_NONE, 0}}},
    {"infinity committed after inf-i", "infix 2", NUM, {{TXT_BAD, 0}, {TXT_NONE, 0}}},
    {"inf followed by another word", "infnan", NUM, {{TXT_OK, inf}, {TXT_OK, nan_}, {TXT_NONE, 0}}},
    {"Fortran exponents", "1.0D+00 -2.5d-1 3D2 0.1000D+01 4e1 7.", NUM,
     {{TXT_OK, 1.0f}, {TXT_OK, -0.25f}, {TXT_OK, 300.0f}, {TXT_OK, 1.0f}, {TXT_OK, 40.0f}, {TXT_OK, 7.0f},
      {TXT_NONE, 0}}},
    {"a D without digits after it", "1D+ 5", NUM, {{TXT_BAD, 0}, {TXT_OK, 5.0f}, {TXT_NONE, 0}}},
    {"comments to the end of the line", "# header 1 2\n1 # one\n#\n2#two\n  # last", NUM,
     {{TXT_OK, 1.0f}, {TXT_OK, 2.0f}, {TXT_NONE, 0}}},
    {"commas and semicolons with the separators", "1,2;3 , ;4,\n5", SEP,
     {{TXT_OK, 1}, {TXT_OK, 2}, {TXT_OK, 3}, {TXT_OK, 4}, {TXT_OK, 5}, {TXT_NONE, 0}}},
    {"a comma without the separators stops", "1,2", NUM, {{TXT_OK, 1}, {TXT_NONE, 0}}},
    {"everyday numbers as in the plain syntax", "-1.5 +2e3 .25 1e-2 -INF +NAN 12345678901234567890", SEP,
     {{TXT_OK, -1.5f}, {TXT_OK, 2000.0f}, {TXT_OK, 0.25f}, {TXT_OK, 0.01f}, {TXT_OK, -inf}, {TXT_OK, nan_},
      {TXT_OK, 12345678901234567890.0f}, {TXT_NONE, 0}}},
    {"a lone sign and a lone point", "- . 3", SEP, {{TXT_BAD, 0}, {TXT_BAD, 0}, {TXT_OK, 3}, {TXT_NONE, 0}}},
};

void PrintTo(const scan_case &c, std::ostream *os) { *os << c.name; }

bool same(float a, float b)
{
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
    return memcmp(&a, &b, sizeof a) == 0;
}

class LenientScan : public testing::TestWithParam<scan_case> {};

TEST_P(LenientScan, EveryBlockSizeReadsTheSame)
{
    const scan_case &c = GetParam();
    std::vector<long> first_columns;
    for (size_t block = 1; block <= c.text.size() + 1; ++block) {
        SCOPED_TRACE("block " + std::to_string(block));
        txt_stream *s = txt_open_memory_sized(c.text.data(), c.text.size(), "t", block);
        ASSERT_NE(s, nullptr);
        txt_set_lenient(s, c.flags);
        std::vector<long> columns;
        for (size_t k = 0; k < c.steps.size(); ++k) {
            float v = 12345.0f;
            // Batches too: txt_read_floats takes what it can, txt_read_float the rest.
            size_t got = k % 2 ? txt_read_floats(s, &v, 1) : 0;
            txt_result r = got ? TXT_OK : txt_read_float(s, &v);
            EXPECT_EQ(r, c.steps[k].r) << "read " << k + 1;
            if (r == TXT_OK && c.steps[k].r == TXT_OK) {
                EXPECT_TRUE(same(v, c.steps[k].v)) << "read " << k + 1 << ": " << v;
            }
            if (r != TXT_OK) {
                EXPECT_EQ(v, 12345.0f) << "nothing stored on failure";
            }
            long line, column;
            txt_where(s, &line, &column);
            columns.push_back(line * 1000 + column);
        }
        if (first_columns.empty()) first_columns = columns;
        EXPECT_EQ(columns, first_columns) << "where the reads leave the stream";
        txt_close(s);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LenientScan, testing::ValuesIn(cases), case_name());

// Where the plain reading stops, whether the lenient one would read on.
struct would_case {
    const char *text;
    bool would;
};
const would_case would_cases[] = {
    {"1 # c", true},  {"1 , 2", true}, {"1;2", true},   {"1 nan", true},   {"1 Inf", true},  {"1 -nan", true},
    {"1.0D+00", true}, {"2.d-3", true}, {"1 D+00", false}, {"1.0Dx", false}, {"1 nab", false}, {"1 x", false},
    {"1 Nope", false},
};

TEST(LenientScan, WouldReadWherePlainStops)
{
    for (const would_case &w : would_cases) {
        SCOPED_TRACE(w.text);
        txt_stream *s = txt_open_memory(w.text, strlen(w.text), "t");
        float v;
        txt_result r;
        while ((r = txt_read_float(s, &v)) != TXT_NONE) {
        }
        EXPECT_FALSE(txt_eof(s)) << "the plain reading stops at text";
        EXPECT_EQ(txt_lenient_would_read(s), w.would);
        txt_close(s);
    }
}

} // namespace
