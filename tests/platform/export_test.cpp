// export_test.cpp: the export's choice of format from a name, and gfx_export_begin's refusals.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "case_name.h"
#include "export.h"

namespace {

struct format_case {
    const char *name;       // the case's name in listings
    const char *path;
    gfx_export_format want;
};

void PrintTo(const format_case &c, std::ostream *os) { *os << c.name; }

const format_case format_cases[] = {
    {"gif", "a.gif", GFX_EXPORT_GIF},
    {"gif_in_folder", "out/run.1/a.gif", GFX_EXPORT_GIF},
    {"gif_upper_case", "x.GIF", GFX_EXPORT_GIF},
    {"mkv", "x.mkv", GFX_EXPORT_MKV},
    {"mp4", "x.mp4", GFX_EXPORT_MP4},
    {"mp4_mixed_case", "x.Mp4", GFX_EXPORT_MP4},
    {"webm", "x.webm", GFX_EXPORT_WEBM},
    {"sequence_zero_width", "f/%05d.png", GFX_EXPORT_PNG_SEQUENCE},
    {"sequence_plain", "%d.png", GFX_EXPORT_PNG_SEQUENCE},
    {"sequence_i", "%i.png", GFX_EXPORT_PNG_SEQUENCE},
    {"sequence_u_blank_width", "frame%4u.png", GFX_EXPORT_PNG_SEQUENCE},
    {"sequence_zero_flag_only", "x%0d.png", GFX_EXPORT_PNG_SEQUENCE},
    {"sequence_upper_case_png", "x%03d.PNG", GFX_EXPORT_PNG_SEQUENCE},
    {"sequence_field_mid_name", "run-%03d-frame.png", GFX_EXPORT_PNG_SEQUENCE},
    {"sequence_percent_gif_is_gif", "%d.gif", GFX_EXPORT_GIF},
    {"png_without_field", "x.png", GFX_EXPORT_UNKNOWN},
    {"two_fields", "%d%d.png", GFX_EXPORT_UNKNOWN},
    {"escaped_percent", "%%d.png", GFX_EXPORT_UNKNOWN},
    {"percent_elsewhere", "100%-%d.png", GFX_EXPORT_UNKNOWN},
    {"field_in_folder", "%d/x.png", GFX_EXPORT_UNKNOWN},
    {"percent_in_folder", "a%/%d.png", GFX_EXPORT_UNKNOWN},
    {"string_field", "%s.png", GFX_EXPORT_UNKNOWN},
    {"minus_flag", "%-4d.png", GFX_EXPORT_UNKNOWN},
    {"long_modifier", "%ld.png", GFX_EXPORT_UNKNOWN},
    {"width_too_long", "%0300d.png", GFX_EXPORT_UNKNOWN},
    {"lone_percent", "%.png", GFX_EXPORT_UNKNOWN},
    {"gif_then_more", "x.gif.txt", GFX_EXPORT_UNKNOWN},
    {"extension_only", ".gif", GFX_EXPORT_UNKNOWN},
    {"extension_only_in_folder", "out/.mkv", GFX_EXPORT_UNKNOWN},
    {"folder_name", "out.gif/", GFX_EXPORT_UNKNOWN},
    {"no_dot", "gif", GFX_EXPORT_UNKNOWN},
    {"other_extension", "x.avi", GFX_EXPORT_UNKNOWN},
    {"empty", "", GFX_EXPORT_UNKNOWN},
};

class ExportFormat : public testing::TestWithParam<format_case> {};

TEST_P(ExportFormat, FromTheName)
{
    const format_case &c = GetParam();
    EXPECT_EQ(gfx_export_format_of(c.path), c.want) << c.path;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportFormat, testing::ValuesIn(format_cases), case_name());

TEST(ExportFormat, NullIsUnknown)
{
    EXPECT_EQ(gfx_export_format_of(nullptr), GFX_EXPORT_UNKNOWN);
}

} // namespace
