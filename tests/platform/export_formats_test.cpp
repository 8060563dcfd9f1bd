// export_formats_test.cpp: the table of export formats: the names each row takes, what it tells
// of its quality, the writer it names, and the list of names the messages and the help give,
// built from the rows.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ostream>
#include <set>
#include <string>

#include "case_name.h"
#include "export.h"
#include "export_internal.h"

namespace {

// ---- the names' list ----

struct names_case {
    const char *name;
    const char *file;
    const char *want;
};

void PrintTo(const names_case &c, std::ostream *os) { *os << c.name; }

const names_case names_cases[] = {
    {"help", "FILE", "FILE.gif, FILE.mkv, FILE.mp4, FILE.webm or a %d pattern ending in .png"},
    {"unknown_format_message", "", ".gif, .mkv, .mp4, .webm or a %d pattern ending in .png"},
};

class ExportNames : public testing::TestWithParam<names_case> {};

TEST_P(ExportNames, FromTheRows)
{
    const names_case &c = GetParam();
    EXPECT_EQ(gfx_export_names(c.file), c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportNames, testing::ValuesIn(names_cases), case_name());

// ---- what a row tells ----

struct kind_case {
    const char *name;
    const char *path;
    const char *ending;
    const xp_family *family;
    const xp_codec *codec;
    bool sequence;
    int quality_max, quality_default;
    const char *quality_span;
};

void PrintTo(const kind_case &c, std::ostream *os) { *os << c.name; }

const kind_case kind_cases[] = {
    {"gif", "run.gif", ".gif", &xp_gif, nullptr, false, -1, -1, nullptr},
    {"png_sequence", "out/f%04d.png", ".png", &xp_png_sequence, nullptr, true, -1, -1, nullptr},
    {"mkv", "run.MKV", ".mkv", &xp_video, &xp_codec_ffv1, false, -1, -1, nullptr},
    {"mp4", "run.mp4", ".mp4", &xp_video, &xp_codec_x264, false, 51, 18,
     "x264's CRF for .mp4 is 0 to 51 (0 to 63 is for .webm)"},
    {"webm", "run.webm", ".webm", &xp_video, &xp_codec_vp9, false, 63, 30, "VP9's CRF for .webm is 0 to 63"},
};

class ExportKind : public testing::TestWithParam<kind_case> {};

TEST_P(ExportKind, TheRowOfTheName)
{
    const kind_case &c = GetParam();
    const gfx_export_kind *k = gfx_export_find(c.path);
    ASSERT_NE(k, nullptr) << c.path;
    EXPECT_STREQ(k->ending, c.ending);
    EXPECT_EQ(k->family, c.family);
    EXPECT_EQ(k->codec, c.codec);
    EXPECT_EQ(k->sequence, c.sequence);
    EXPECT_EQ(k->quality_max, c.quality_max);
    EXPECT_EQ(k->quality_default, c.quality_default);
    if (c.quality_span) EXPECT_STREQ(k->quality_span, c.quality_span);
    else EXPECT_EQ(k->quality_span, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportKind, testing::ValuesIn(kind_cases), case_name());

// Every row takes a name of its own ending (in upper case too), and only its own row does: the
// endings are distinct; a quality's default lies in its range, and a range is said; every row
// has its writer, and a video's its encoder (no other row has one).
TEST(ExportKind, EveryRowTakesItsOwnNames)
{
    ASSERT_EQ(gfx_export_kind_count, sizeof kind_cases / sizeof kind_cases[0]);
    std::set<std::string> endings;
    for (size_t i = 0; i < gfx_export_kind_count; ++i) {
        const gfx_export_kind *k = &gfx_export_kinds[i];
        EXPECT_TRUE(endings.insert(k->ending).second) << k->ending;
        EXPECT_NE(k->family, nullptr) << k->ending;
        EXPECT_EQ(k->codec != nullptr, k->family == &xp_video) << k->ending;
        std::string name = std::string(k->sequence ? "dir/frame%03d" : "dir/run") + k->ending;
        EXPECT_EQ(gfx_export_find(name.c_str()), k) << name;
        for (char &ch : name) ch = (char)toupper((unsigned char)ch);
        if (k->sequence) name.replace(name.find("%03D"), 4, "%03d");
        EXPECT_EQ(gfx_export_find(name.c_str()), k) << name;
        if (k->sequence) {
            std::string plain = std::string("dir/frame") + k->ending;
            EXPECT_EQ(gfx_export_find(plain.c_str()), nullptr) << plain;
        }
        if (k->quality_max >= 0) {
            EXPECT_GE(k->quality_default, 0) << k->ending;
            EXPECT_LE(k->quality_default, k->quality_max) << k->ending;
            EXPECT_NE(k->quality_span, nullptr) << k->ending;
        } else {
            EXPECT_EQ(k->quality_default, -1) << k->ending;
        }
    }
}

TEST(ExportKind, NoRowForOtherNames)
{
    for (const char *name : {"run.avi", "run", ".gif", "", "run.gif/"}) EXPECT_EQ(gfx_export_find(name), nullptr) << name;
    EXPECT_EQ(gfx_export_find(nullptr), nullptr);
}

} // namespace
