// colour_table_test.cpp: the colour-table file (field rules, out-of-step reading, the end of the
// file, 30 entries at most, the warning lines) and colour matching, plain and prepared.
#include "case_name.h"
#include "colour_table.h"
#include "text_stream.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

struct entry {
    float inf, sup;
    int cmp, color;
};

// Reads `text` as the colour-table file "color.txt" into a reset table; returns stderr.
std::string load(const std::string &text, size_t block = TXT_BLOCK)
{
    clr_reset();
    txt_stream *f = txt_open_memory_sized(text.data(), text.size(), "color.txt", block);
    testing::internal::CaptureStderr();
    clr_load_stream(f);
    std::string err = testing::internal::GetCapturedStderr();
    txt_close(f);
    return err;
}

int lines(const std::string &s)
{
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

void expect_entry(int k, const entry &want)
{
    SCOPED_TRACE("entry index " + std::to_string(k));
    EXPECT_EQ(COLORES[k].valueinf, want.inf);
    EXPECT_EQ(COLORES[k].valuesup, want.sup);
    EXPECT_EQ(COLORES[k].cmp, want.cmp);
    EXPECT_EQ(COLORES[k].color, want.color);
}

const entry reset = {0, 0, 0, 15};

struct load_case {
    const char *name;
    std::string text;
    std::vector<entry> want;  // entries 0.. in order; every later entry stays in the reset state
    int warnings;             // lines on standard error
};

const std::vector<load_case> load_cases = {
    {"half open", "[ 0 , 0.5 ) 1\n", {{0, 0.5f, 3, 1}}, 0},
    {"open closed", "( 0.5 , 2 ] 12\n", {{0.5f, 2, 4, 12}}, 0},
    {"closed negative exponent", "[ -1e3 , 0 ] 0\n", {{-1000, 0, 1, 0}}, 0},
    {"open open", "( 1 , 2 ) 7", {{1, 2, 2, 7}}, 0},
    {"no blanks", "[0,0.5)1", {{0, 0.5f, 3, 1}}, 0},
    {"unknown brackets keep kind 0", "{ 0 , 1 } 4\n", {{0, 1, 0, 4}}, 1},
    {"closing bracket first", "] 0 , 1 [ 4\n", {{0, 1, 0, 4}}, 1},
    {"empty file", "", {}, 0},
    {"only blanks and line ends", " \n\n\t \n", {}, 0},
    {"blanks after the last entry", "[0,1]2\n[1,2]3\n\n  \n", {{0, 1, 1, 2}, {1, 2, 1, 3}}, 0},
    {"several entries on a line", "[0,1)1(1,2]2 [2,3]3", {{0, 1, 3, 1}, {1, 2, 4, 2}, {2, 3, 1, 3}}, 0},
    {"an entry over several lines", "[\n0\n,\n\n1\n]\n7\n", {{0, 1, 1, 7}}, 0},
    {"separator of any kind", "[0;1]5", {{0, 1, 1, 5}}, 0},
    // The separator is required: the first digit of the upper bound stands in for it.
    {"missing separator", "[ 0 2.5 ) 1\n", {{0, 0.5f, 3, 1}}, 0},
    {"colour wraps to 16 bits", "[0,1]65537 [0,1]-1 [0,1]40000", {{0, 1, 1, 1}, {0, 1, 1, -1}, {0, 1, 1, -25536}}, 3},
    {"stored as read", "[5,-5]99", {{5, -5, 1, 99}}, 2},
    {"colour missing at the end", "[ 0 , 1 ]", {{0, 1, 1, 15}}, 1},
    {"upper bound missing at the end", "[ 0 , ", {{0, 0, 0, 15}}, 1},
    // 'a' converts nothing and is left; the next reads take it and what follows out of step.
    {"letter for a bound, out of step",
     "[ a , 1 ) 3\n[ 0 , 1 ] 5",
     {reset, reset, {1, 3, 0, 0}, {1, 5, 0, 15}}, 4},
    // A lone sign is consumed; the read goes on after it.
    {"lone sign for a bound", "[ - , 1 ] 3", {reset, {1, 3, 0, 15}}, 2},
    {"letter for the colour", "[0,1]x [1,2]3", {{0, 1, 1, 15}, reset, {1, 2, 1, 3}}, 2},
    {"carriage returns are dropped", "[0,1]2\r\n[1,\r2]3\r\n", {{0, 1, 1, 2}, {1, 2, 1, 3}}, 0},
    {"Ctrl-Z ends the file", "[0,1]2\n\x1a[1,2]3\n", {{0, 1, 1, 2}}, 0},
    {"infinities", "[-INF,+INF]3", {{-INFINITY, INFINITY, 1, 3}}, 0},
};

class ColourTableFile : public testing::TestWithParam<load_case> {};

TEST_P(ColourTableFile, ReadsAsTheFieldRulesSay)
{
    const load_case &c = GetParam();
    for (size_t block : {(size_t)TXT_BLOCK, (size_t)3}) {
        SCOPED_TRACE("block size " + std::to_string(block));
        std::string err = load(c.text, block);
        for (int k = 0; k < CLR_ENTRIES; ++k) expect_entry(k, k < (int)c.want.size() ? c.want[k] : reset);
        EXPECT_EQ(lines(err), c.warnings) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ColourTableFile, testing::ValuesIn(load_cases), case_name());

// Each warning line names the file, the line and the column, the entry, what was expected and
// what was found; the entries stand as read.
struct warning_case {
    const char *name;
    std::string text;
    std::string err;         // standard error, exactly
    std::vector<entry> want; // entries 0.. in order
};

const std::vector<warning_case> warning_cases = {
    {"what was expected and what was found", "[0,1]2\n[0,x]3\n",
     "quadrel: color.txt:2:4: entry 2: expected a number for the upper bound, found 'x'\n"
     "quadrel: color.txt:2:5: entry 3: expected a number for the lower bound, found ']'\n"
     "quadrel: color.txt:3:1: entry 4: expected the separator, found the end of the file\n",
     {{0, 1, 1, 2}, {0, 0, 0, 15}, {0, 0, 0, 15}, {3, 0, 0, 15}}},
    {"an incomplete number and the end of the file", "( 1e , 2 ) 3",
     "quadrel: color.txt:1:3: entry 1: expected a number for the lower bound, found an incomplete number\n"
     "quadrel: color.txt:1:13: entry 2: expected the closing bracket, found the end of the file\n",
     {reset, {2, 3, 0, 15}}},
};

class ColourTableWarning : public testing::TestWithParam<warning_case> {};

TEST_P(ColourTableWarning, NamesTheFileTheLineAndTheEntry)
{
    const warning_case &c = GetParam();
    EXPECT_EQ(load(c.text), c.err);
    for (size_t k = 0; k < c.want.size(); ++k) expect_entry((int)k, c.want[k]);
}

INSTANTIATE_TEST_SUITE_P(Cases, ColourTableWarning, testing::ValuesIn(warning_cases), case_name());

TEST(ColourTableFile, AtMostThirtyEntriesAndTheRestIsNotRead)
{
    std::string text;
    for (int k = 0; k < 31; ++k) text += "[" + std::to_string(k) + "," + std::to_string(k + 1) + ")" + std::to_string(k % 16) + "\n";
    text += "[ x";   // would give a warning if it were read as an entry
    clr_reset();
    txt_stream *f = txt_open_memory(text.data(), text.size(), "color.txt");
    testing::internal::CaptureStderr();
    clr_load_stream(f);
    // One line for what is past entry 30, counted but not read into the table: "[ x" gives no
    // line of its own.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quadrel: color.txt:31:1: entries 31 to 33 are ignored: the table holds at most 30 entries\n");
    txt_close(f);
    for (int k = 0; k < 30; ++k) expect_entry(k, {(float)k, (float)k + 1, 3, k % 16});
}

TEST(ColourTableFile, MissingFileEndsTheRunWithItsMessage)
{
    EXPECT_EXIT(clr_load("/nonexistent/colours.txt"), testing::ExitedWithCode(255),
                "")
        << "status -1";
}

// ---- matching ----

void set_table(const std::vector<entry> &t)
{
    clr_reset();
    for (size_t k = 0; k < t.size(); ++k)
        COLORES[k] = colorcell{t[k].inf, t[k].sup, (int16_t)t[k].cmp, (int16_t)t[k].color};
}

struct match_case {
    const char *name;
    std::vector<entry> table;
    float v;
    int want;
};

const float nan_f = std::numeric_limits<float>::quiet_NaN();

const std::vector<match_case> match_cases = {
    {"reset table gives 15", {}, 0.0f, 15},
    {"reset table gives 15 for NaN", {}, nan_f, 15},
    {"lower bound in kind 1", {{1, 2, 1, 3}}, 1.0f, 3},
    {"lower bound out of kind 2", {{1, 2, 2, 3}}, 1.0f, 15},
    {"lower bound in kind 3", {{1, 2, 3, 3}}, 1.0f, 3},
    {"lower bound out of kind 4", {{1, 2, 4, 3}}, 1.0f, 15},
    {"upper bound in kind 1", {{1, 2, 1, 3}}, 2.0f, 3},
    {"upper bound out of kind 2", {{1, 2, 2, 3}}, 2.0f, 15},
    {"upper bound out of kind 3", {{1, 2, 3, 3}}, 2.0f, 15},
    {"upper bound in kind 4", {{1, 2, 4, 3}}, 2.0f, 3},
    {"inside kind 2", {{1, 2, 2, 3}}, 1.5f, 3},
    {"kind 1 with equal bounds matches that value", {{1, 1, 1, 9}}, 1.0f, 9},
    {"kind 2 with equal bounds matches nothing", {{1, 1, 2, 9}}, 1.0f, 15},
    {"kind 3 with equal bounds matches nothing", {{1, 1, 3, 9}}, 1.0f, 15},
    {"kind 4 with equal bounds matches nothing", {{1, 1, 4, 9}}, 1.0f, 15},
    {"lower above upper matches nothing", {{2, 1, 1, 9}}, 1.5f, 15},
    {"kind 0 never matches", {{0, 10, 0, 9}}, 5.0f, 15},
    {"kind outside 0..4 never matches", {{0, 10, 5, 9}, {0, 10, -1, 8}}, 5.0f, 15},
    {"higher index wins", {{0, 10, 1, 4}, {4, 6, 1, 5}}, 5.0f, 5},
    {"higher index wins though wider", {{4, 6, 1, 5}, {0, 10, 1, 4}}, 5.0f, 4},
    {"no stop at the first match", {{0, 10, 1, 4}, {20, 30, 1, 5}, {0, 1, 1, 6}}, 5.0f, 4},
    {"colour outside 0..15 passed on", {{0, 1, 1, 99}}, 0.5f, 99},
    {"the smallest step above a bound", {{1, 2, 2, 3}}, std::nextafter(1.0f, 2.0f), 3},
    {"NaN matches nothing", {{-INFINITY, INFINITY, 1, 3}}, nan_f, 15},
    {"infinity at a closed bound", {{0, INFINITY, 1, 3}}, INFINITY, 3},
    {"infinity at an open bound", {{0, INFINITY, 3, 3}}, INFINITY, 15},
    {"minus zero equals zero", {{0, 1, 3, 3}}, -0.0f, 3},
    {"no tolerance", {{0.1f, 0.2f, 1, 3}}, std::nextafter(0.1f, 0.0f), 15},
};

class ColourMatch : public testing::TestWithParam<match_case> {};

TEST_P(ColourMatch, PlainAndPreparedAgree)
{
    const match_case &c = GetParam();
    set_table(c.table);
    EXPECT_EQ(clr_match(c.v), c.want);
    clr_prepared t;
    clr_prepare(&t);
    EXPECT_EQ(clr_match_prepared(&t, c.v), c.want);
    alignas(32) float v[8] = {c.v, c.v, c.v, c.v, c.v, c.v, c.v, c.v};
    alignas(32) int32_t out[8];
    clr_match_row(&t, v, out, 1);
    EXPECT_EQ(out[0], c.want);
#if defined(CLR_HAVE_AVX2)
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_EQ(clr_match_prepared_avx2(&t, c.v), c.want);
        clr_match_row_avx2(&t, v, out, 8);
        for (int k = 0; k < 8; ++k) EXPECT_EQ(out[k], c.want);
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Cases, ColourMatch, testing::ValuesIn(match_cases), case_name());

TEST(ColourMatch, LastEntryCounts)
{
    set_table({});
    COLORES[29] = colorcell{0, 1, 1, 7};
    COLORES[28] = colorcell{0, 1, 1, 6};
    EXPECT_EQ(clr_match(0.5f), 7);
    clr_prepared t;
    clr_prepare(&t);
    EXPECT_EQ(clr_match_prepared(&t, 0.5f), 7);
}

// The prepared scan against the plain rule on random tables and values drawn mostly from the
// bounds themselves (so that equality is hit often), with NaN, infinities and signed zeros.
TEST(ColourMatch, PreparedEqualsPlainOnRandomTables)
{
    std::mt19937 rng(12345);
    const float specials[] = {-std::numeric_limits<float>::denorm_min(), std::nextafter(1.0f, 2.0f), 0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.0f, INFINITY, -INFINITY, nan_f,
                              std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(),
                              std::numeric_limits<float>::lowest()};
    auto pick = [&](void) {
        uint32_t r = rng() % 4;
        if (r == 0) return specials[rng() % (sizeof specials / sizeof *specials)];
        if (r == 1) return (float)((int)(rng() % 9) - 4);
        return std::uniform_real_distribution<float>(-5.0f, 5.0f)(rng);
    };
    long checked = 0, matched = 0;
    for (int round = 0; round < 400; ++round) {
        clr_reset();
        int used = (int)(rng() % 31);
        for (int k = 0; k < used; ++k)
            COLORES[k] = colorcell{pick(), pick(), (int16_t)((int)(rng() % 7) - 1), (int16_t)(rng() % 40 - 10)};
        clr_prepared t;
        clr_prepare(&t);
        alignas(32) float v[504];
        alignas(32) int32_t row[504], row8[504];
        for (int n = 0; n < 500; ++n)
            v[n] = rng() % 2 ? pick() : (rng() % 2 ? COLORES[rng() % 30].valueinf : COLORES[rng() % 30].valuesup);
        clr_match_row(&t, v, row, 500);
        bool avx2 = false;
#if defined(CLR_HAVE_AVX2)
        avx2 = __builtin_cpu_supports("avx2");
        if (avx2) clr_match_row_avx2(&t, v, row8, 500);
#endif
        for (int n = 0; n < 500; ++n) {
            int16_t want = clr_match(v[n]);
            ASSERT_EQ(clr_match_prepared(&t, v[n]), want) << "v=" << v[n] << " round " << round;
            ASSERT_EQ(row[n], want) << "v=" << v[n] << " round " << round;
#if defined(CLR_HAVE_AVX2)
            if (avx2) {
                ASSERT_EQ(clr_match_prepared_avx2(&t, v[n]), want) << "v=" << v[n] << " round " << round;
                ASSERT_EQ(row8[n], want) << "v=" << v[n] << " round " << round;
            }
#endif
            ++checked;
            matched += want != 15;
        }
    }
    EXPECT_GT(matched, checked / 10) << "the random tables should match often enough to mean something";
}

// Rows made only of whole numbers (so that every group of eight takes the lookup) and rows
// with one odd value in each group (so that the same numbers take the scan), on tables whose
// bounds are whole numbers, halves, infinities or far apart: a lookup of at most 8 numbers, a
// larger one, and none (a span past the lookup's size), against the plain rule.
struct lookup_case {
    const char *name;
    float spread;        // bounds drawn from whole numbers and halves in [-spread, spread]
    bool infinite;       // some bounds at the infinities
    int want_lut;        // -1: no lookup; 0: a lookup of at most 8; 1: a larger one
};

const std::vector<lookup_case> lookup_cases = {
    {"small range", 2.0f, false, 0},
    {"wider range", 40.0f, false, 1},
    {"wider range with infinite bounds", 40.0f, true, 1},
    {"range past the lookup", 3000.0f, false, -1},
};

class ColourLookup : public testing::TestWithParam<lookup_case> {};

TEST_P(ColourLookup, WholeNumbersLookedUpAsThePlainRuleSays)
{
    const lookup_case &c = GetParam();
    std::mt19937 rng(777);
    long checked = 0, coloured = 0;
    for (int round = 0; round < 200; ++round) {
        clr_reset();
        const int used = 1 + (int)(rng() % 30);
        auto bound = [&](void) {
            if (c.infinite && rng() % 5 == 0) return rng() % 2 ? INFINITY : -INFINITY;
            const float r = std::uniform_real_distribution<float>(-c.spread, c.spread)(rng);
            return rng() % 3 ? std::round(r) : std::round(r * 2) / 2;
        };
        for (int k = 0; k < used; ++k) {
            float a = bound(), b = bound();
            if (a > b) std::swap(a, b);
            COLORES[k] = colorcell{a, b, (int16_t)(rng() % 5), (int16_t)(rng() % 16)};
        }
        // Entry 0 makes the span certain: the whole spread, or one number for the small lookup.
        COLORES[0] = c.want_lut == 0 ? colorcell{0.0f, 1.0f, 1, 4} : colorcell{-c.spread, c.spread, 1, 4};
        clr_prepared t;
        clr_prepare(&t);
        if (c.want_lut < 0) {
            ASSERT_EQ(t.lut_size, 0);
        } else if (c.want_lut == 0) {
            ASSERT_TRUE(t.lut_size > 0 && t.lut_size <= 8) << t.lut_size;
        } else {
            ASSERT_GT(t.lut_size, 8);
        }
        enum { N = 512 };
        alignas(32) float v[N];
        alignas(32) int32_t row[N], row8[N];
        const int reach = (int)c.spread + 3;
        for (int n = 0; n < N; ++n) {
            v[n] = (float)((int)(rng() % (2 * reach + 1)) - reach);
            if (rng() % 16 == 0) v[n] = -0.0f;
        }
        // The second half: one value in each group of eight that no lookup takes.
        const float odd[] = {nan_f, INFINITY, -INFINITY, 0.5f, -0.25f, 1e30f};
        for (int n = N / 2; n < N; n += 8) v[n + (int)(rng() % 8)] = odd[rng() % 6];
        clr_match_row(&t, v, row, N);
#if defined(CLR_HAVE_AVX2)
        const bool avx2 = __builtin_cpu_supports("avx2");
        if (avx2) clr_match_row_avx2(&t, v, row8, N);
#endif
        for (int n = 0; n < N; ++n) {
            const int16_t want = clr_match(v[n]);
            ASSERT_EQ(row[n], want) << "v=" << v[n] << " round " << round;
#if defined(CLR_HAVE_AVX2)
            if (avx2) {
                ASSERT_EQ(row8[n], want) << "v=" << v[n] << " round " << round;
            }
#endif
            ++checked;
            coloured += want != 15;
        }
    }
    EXPECT_GT(coloured, checked / 10) << "the tables should colour often enough to mean something";
}

INSTANTIATE_TEST_SUITE_P(Cases, ColourLookup, testing::ValuesIn(lookup_cases), case_name());

TEST(ColourLookup, EntriesThatCannotMatchAreLeftOut)
{
    set_table({{0, 1, 0, 3}, {1, 2, 1, 4}, {2, 2, 2, 5}, {3, INFINITY, 3, 6}, {nan_f, 4, 1, 7}, {5, 6, 4, 8}});
    clr_prepared t;
    clr_prepare(&t);
    // Kind 0, an open interval of one value and a NaN bound match nothing; [3, inf) stays.
    EXPECT_EQ(t.active, 3);
    EXPECT_EQ(t.color[1], 4);
    EXPECT_EQ(t.color[2], 6);
    EXPECT_EQ(t.color[3], 8);
    clr_reset();
    clr_prepare(&t);
    EXPECT_EQ(t.active, 0);
    EXPECT_EQ(clr_match_prepared(&t, 0.0f), 15);
}

} // namespace
