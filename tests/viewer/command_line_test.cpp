// command_line_test.cpp: the decimal conversion with 16-bit wrap-around and the right-to-left
// pass over arguments that let the run go on (the ones that end it are process-level cases in
// playback_test.cpp).
#include "backends.h"
#include "command_line.h"
#include "grilla.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A text as it stands after an option's letter and the signed 16-bit value cmd_number must give
// for it.
struct number_case {
    const char *text;
    int want;
};

// Conversion skips leading white space, takes one sign at most and stops at the first character
// that is no digit; with no digit read, as in "+-3", the result is 0. Results are taken modulo
// 65536 into -32768..32767: 65636 gives 100, and 40000 gives 40000 - 65536 = -25536. The long row
// of nines is one less than a power of ten that 65536 divides, so it gives -1 and its negative 1;
// clamping to a 64-bit minimum first would give 0 for the latter.
const std::vector<number_case> number_cases = {
    {"", 0},          {"120", 120},     {"65636", 100},   {"40000", -25536}, {"-40000", 25536},
    {"+7", 7},        {"-5", -5},       {"12abc", 12},    {" \t\n\v\f\r42", 42}, {"abc", 0},
    {"+-3", 0},       {"- 3", 0},       {"32767", 32767}, {"32768", -32768}, {"65536", 0},
    {"99999999999999999999", -1},       {"-99999999999999999999", 1},     {"123456789", -13035},
    {"007", 7},       {"1e3", 1},       {"0x10", 0},      {"-0", 0},
};

TEST(CommandLineNumber, StandardConversionWithWrapAround)
{
    // The quotes make empty text and white space visible in a failure message.
    for (const number_case &c : number_cases) EXPECT_EQ(cmd_number(c.text), c.want) << '"' << c.text << '"';
}

// Arguments without the program name, then every setting expected after the pass, including those
// the arguments leave at their starting values.
struct apply_case {
    std::vector<std::string> args;
    int limx, limy, escala, vergrilla, stepbystep, tstep;
    std::string filecolor, filelog;
    const char *driver;     // the row --driver names, nullptr when none is
    const char *snapshots;
};

// The pass runs from the right, so the leftmost of two equal options is applied last and stays:
// -x120 -x80 ends at 120. -s and -t share stepbystep, but only -t sets tstep to 1: with -s3 -t5,
// -t5 stores 5 and 1, then -s3 replaces the 5 and leaves the 1.
const std::vector<apply_case> apply_cases = {
    {{}, 100, 100, 1, 0, -1, -1, "color.txt", "salidaF.drw", nullptr, nullptr},
    {{"-x120", "-x80"}, 120, 100, 1, 0, -1, -1, "color.txt", "salidaF.drw", nullptr, nullptr},
    {{"-x120", "-y7", "-e4", "-v"}, 120, 7, 4, 1, -1, -1, "color.txt", "salidaF.drw", nullptr, nullptr},
    {{"-s3", "-t5"}, 100, 100, 1, 0, 3, 1, "color.txt", "salidaF.drw", nullptr, nullptr},
    {{"-t5", "-s3"}, 100, 100, 1, 0, 5, 1, "color.txt", "salidaF.drw", nullptr, nullptr},
    {{"-x"}, 0, 100, 1, 0, -1, -1, "color.txt", "salidaF.drw", nullptr, nullptr},
    {{"-x12abc", "-y+7", "-e-5"}, 12, 7, -5, 0, -1, -1, "color.txt", "salidaF.drw", nullptr, nullptr},
    {{"-x65636", "-y40000"}, 100, -25536, 1, 0, -1, -1, "color.txt", "salidaF.drw", nullptr, nullptr},
    {{"-voff"}, 100, 100, 1, 1, -1, -1, "color.txt", "salidaF.drw", nullptr, nullptr},
    {{"-f"}, 100, 100, 1, 0, -1, -1, "color.txt", "", nullptr, nullptr},
    {{"-fdata file.drw", "-c my colours "}, 100, 100, 1, 0, -1, -1, " my colours ", "data file.drw", nullptr, nullptr},
    {{"-fa", "-fb", "-cx", "-cy"}, 100, 100, 1, 0, -1, -1, "x", "a", nullptr, nullptr},
    {{"-t"}, 100, 100, 1, 0, 0, 1, "color.txt", "salidaF.drw", nullptr, nullptr},
    {{"--driver=headless"}, 100, 100, 1, 0, -1, -1, "color.txt", "salidaF.drw", "headless", nullptr},
    {{"--driver=window", "--driver=headless"}, 100, 100, 1, 0, -1, -1, "color.txt", "salidaF.drw", "window", nullptr},
    {{"--driver=terminal", "--driver=window"}, 100, 100, 1, 0, -1, -1, "color.txt", "salidaF.drw", "terminal", nullptr},
    {{"--snapshots=a", "-x5", "--snapshots=b"}, 5, 100, 1, 0, -1, -1, "color.txt", "salidaF.drw", nullptr, "a"},
};

TEST(CommandLineApply, SettingsFromTheRightToTheLeft)
{
    for (const apply_case &c : apply_cases) {
        std::string joined;
        for (const std::string &a : c.args) joined += "[" + a + "] ";
        SCOPED_TRACE(joined);
        // cmd_apply writes these globals, so without a reset a case that omits -x would see the
        // LIMX of the case before.
        LIMX = 100, LIMY = 100, ESCALA = 1, VERGRILLA = 0;
        const char *filecolor = "color.txt", *filelog = "salidaF.drw";
        // Starting at -1 tells an option not given from a bare -t, which stores 0.
        int16_t stepbystep = -1, tstep = -1;
        cmd_options opt = {nullptr, nullptr};
        std::vector<char *> argv = {(char *)"quadrel"};
        // The pointers refer to strings in the static table, which outlive the checks below.
        for (const std::string &a : c.args) argv.push_back((char *)a.c_str());
        cmd_apply((int)argv.size(), argv.data(), &filecolor, &filelog, &stepbystep, &tstep, &opt);
        EXPECT_EQ(LIMX, c.limx);
        EXPECT_EQ(LIMY, c.limy);
        EXPECT_EQ(ESCALA, c.escala);
        EXPECT_EQ(VERGRILLA, c.vergrilla);
        EXPECT_EQ(stepbystep, c.stepbystep);
        EXPECT_EQ(tstep, c.tstep);
        EXPECT_EQ(std::string(filecolor), c.filecolor);
        EXPECT_EQ(std::string(filelog), c.filelog);
        EXPECT_STREQ(opt.driver ? opt.driver->name : nullptr, c.driver);
        EXPECT_EQ(std::string(opt.snapshots ? opt.snapshots : "(none)"), std::string(c.snapshots ? c.snapshots : "(none)"));
    }
    // Later tests in the same process find the starting values again.
    LIMX = 100, LIMY = 100, ESCALA = 1, VERGRILLA = 0;
}

// --quality takes digits from 0 to 63 (the export checks its encoder's range); the leftmost
// of two wins, and the value is kept as written for messages.
struct quality_case {
    std::vector<std::string> args;
    int quality;
    const char *text;
};

// -1 with null text means no option was given. "018" is read as decimal 18 while its text keeps
// the zero.
const std::vector<quality_case> quality_cases = {
    {{}, -1, nullptr},
    {{"--quality=0"}, 0, "0"},
    {{"--quality=63"}, 63, "63"},
    {{"--quality=018"}, 18, "018"},
    {{"--quality=5", "--quality=40"}, 5, "5"},
    {{"--quality=51", "--export=a.mp4", "-x3"}, 51, "51"},
};

TEST(CommandLineApply, QualityFromTheRightToTheLeft)
{
    for (const quality_case &c : quality_cases) {
        std::string joined;
        for (const std::string &a : c.args) joined += "[" + a + "] ";
        SCOPED_TRACE(joined);
        const char *filecolor = "color.txt", *filelog = "salidaF.drw";
        int16_t stepbystep = -1, tstep = -1;
        cmd_options opt = {nullptr, nullptr};
        std::vector<char *> argv = {(char *)"quadrel"};
        for (const std::string &a : c.args) argv.push_back((char *)a.c_str());
        cmd_apply((int)argv.size(), argv.data(), &filecolor, &filelog, &stepbystep, &tstep, &opt);
        EXPECT_EQ(opt.quality, c.quality);
        EXPECT_EQ(std::string(opt.quality_text ? opt.quality_text : "(none)"), c.text ? c.text : "(none)");
    }
    // The case with -x3 changes LIMX, which the loop itself does not reset.
    LIMX = 100, LIMY = 100, ESCALA = 1, VERGRILLA = 0;
}

} // namespace
