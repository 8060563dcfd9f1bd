// screen_size_test.cpp: --screen=WxH. The value's syntax and limits (in process), the warning
// line and status 255 for every malformed or out-of-range value and the refusal of a screen
// that cannot be had (as a process), the snapshots'
// size with the banner and messages where they are on the usual screen, a 1000 x 1000 lattice
// seen whole, the line that says how much of a lattice the screen cuts off (and its absence when
// the lattice fits), and the export (GIF, PNG sequence, --crop) at the chosen size.
#include "command_line.h"
#include "graphics.h"
#include "grilla.h"
#include "case_name.h"
#include "png_read.h"
#include "run_process.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const std::string examples = QUADREL_EXAMPLES;

// The tiny example in a folder of its own.
std::string tiny_dir(const std::string &tag)
{
    std::string dir = proc_temp_dir(tag);
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_write_file(dir + "/salidaF.drw", proc_read_file(examples + "/tiny.drw"));
    return dir;
}

// ---- the value ----

struct value_case {
    const char *text;
    bool ok;
    int32_t width, height;
};

const value_case value_cases[] = {
    {"640x480", true, 640, 480},     {"8192x8192", true, 8192, 8192}, {"1024x1024", true, 1024, 1024},
    {"8192x480", true, 8192, 480},   {"640x8192", true, 640, 8192},   {"0800x0600", true, 800, 600},
    {"639x480", false, 0, 0},        {"640x479", false, 0, 0},        {"8193x480", false, 0, 0},
    {"640x8193", false, 0, 0},       {"100x100", false, 0, 0},        {"9000x480", false, 0, 0},
    {"x", false, 0, 0},              {"", false, 0, 0},               {"640", false, 0, 0},
    {"640x", false, 0, 0},           {"x480", false, 0, 0},           {"640X480", false, 0, 0},
    {"640x480x2", false, 0, 0},      {"+640x480", false, 0, 0},       {"640x-480", false, 0, 0},
    {" 640x480", false, 0, 0},       {"640 x480", false, 0, 0},       {"640x480 ", false, 0, 0},
    {"640.0x480", false, 0, 0},      {"99999999999999999999x480", false, 0, 0},
};

TEST(CommandLineScreen, DigitsAnXAndDigitsWithinTheLimits)
{
    for (const value_case &c : value_cases) {
        int32_t w = -7, h = -7;
        EXPECT_EQ(cmd_screen(c.text, &w, &h), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(w, c.ok ? c.width : -7) << '"' << c.text << "\": a refused value leaves the result alone";
        EXPECT_EQ(h, c.ok ? c.height : -7) << '"' << c.text << '"';
    }
}

TEST(CommandLineScreen, TheLeftmostOfTwoWinsAndNoneIsZero)
{
    struct apply_case {
        std::vector<std::string> args;
        int32_t width, height;
    };
    const apply_case cases[] = {
        {{}, 0, 0},
        {{"--screen=1024x768"}, 1024, 768},
        {{"--screen=1024x768", "--screen=800x600"}, 1024, 768},
        {{"--screen=800x600", "-x5", "--driver=headless"}, 800, 600},
    };
    for (const apply_case &c : cases) {
        const char *filecolor = "color.txt", *filelog = "salidaF.drw";
        int16_t stepbystep = -1, tstep = -1;
        cmd_options opt = {nullptr, nullptr};
        std::vector<char *> argv = {(char *)"quadrel"};
        for (const std::string &a : c.args) argv.push_back((char *)a.c_str());
        cmd_apply((int)argv.size(), argv.data(), &filecolor, &filelog, &stepbystep, &tstep, &opt);
        EXPECT_EQ(opt.screen_width, c.width) << c.args.size();
        EXPECT_EQ(opt.screen_height, c.height) << c.args.size();
    }
    LIMX = 100, LIMY = 100, ESCALA = 1, VERGRILLA = 0;
}

// ---- refused as a process ----

struct refusal_case {
    const char *name;
    std::vector<std::string> args;
    std::string out;
};

std::string warning(const std::string &arg)
{
    return "Warning... invalid parameter " + arg + "! \n";
}

refusal_case malformed(const char *name, const std::string &arg)
{
    return {name, {arg}, warning(arg)};
}

const std::vector<refusal_case> refusal_cases = {
    malformed("too small", "--screen=100x100"),
    malformed("x alone", "--screen=x"),
    malformed("too wide", "--screen=9000x480"),
    malformed("one column below", "--screen=639x480"),
    malformed("one row below", "--screen=640x479"),
    malformed("one column above", "--screen=8193x480"),
    malformed("one row above", "--screen=640x8193"),
    malformed("empty", "--screen="),
    malformed("without value", "--screen"),
    malformed("capital X", "--screen=640X480"),
    malformed("three parts", "--screen=640x480x2"),
    malformed("sign", "--screen=+640x480"),
    malformed("blank", "--screen=640 x480"),
    malformed("no height", "--screen=640x"),
    malformed("misspelt", "--screens=640x480"),
    {"the rightmost bad argument is named", {"--screen=1x1", "--screen=2x2"}, warning("--screen=2x2")},
    {"a good screen does not save a bad one", {"--screen=1x1", "--screen=1024x768"}, warning("--screen=1x1")},
};

class ScreenOptionRefusal : public testing::TestWithParam<refusal_case> {};

void PrintTo(const refusal_case &c, std::ostream *os) { *os << c.name; }

TEST_P(ScreenOptionRefusal, WarningLineAndStatus255)
{
    const refusal_case &c = GetParam();
    std::string dir = proc_temp_dir("viewer-screen-refusal");
    std::vector<std::string> argv = {QUADREL_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    proc_options o;
    o.cwd = dir;
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    proc_result r = proc_run(argv, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(proc_list_dir(dir).empty());
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScreenOptionRefusal, testing::ValuesIn(refusal_cases), case_name());

// A screen that cannot be had: the option named with the reason, status 255, before anything is
// read. The address space is limited below the largest screen's 64 MiB (not under a sanitizer,
// whose shadow memory needs far more).
TEST(ScreenOption, NoMemoryForTheScreenEndsTheRunBeforeItBegins)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit is not for sanitized builds";
#endif
    std::string dir = tiny_dir("viewer-screen-memory");
    proc_options o;
    o.cwd = dir;
    o.as_limit_mb = 48;
    proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4", "--driver=headless", "--screen=8192x8192"}, o);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quadrel: --screen=8192x8192: cannot hold a screen of this size: Cannot allocate memory\n");
    // The same run with room for it plays.
    o.as_limit_mb = 0;
    r = proc_run({QUADREL_BIN, "-x3", "-y4", "--driver=headless", "--screen=8192x8192"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    proc_remove_tree(dir);
}

// ---- playing on a larger screen ----

// A PNG's size from its header, without decoding the picture (an 8192 x 8192 one is large).
bool png_size(const std::string &path, uint32_t *width, uint32_t *height)
{
    std::string b = proc_read_file(path);
    if (b.size() < 24 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || b.compare(12, 4, "IHDR") != 0) return false;
    auto be32 = [&](size_t at) {
        return (uint32_t)(uint8_t)b[at] << 24 | (uint32_t)(uint8_t)b[at + 1] << 16 | (uint32_t)(uint8_t)b[at + 2] << 8 |
               (uint32_t)(uint8_t)b[at + 3];
    };
    *width = be32(16);
    *height = be32(20);
    return true;
}

struct size_case {
    const char *name;
    std::vector<std::string> args;
    uint32_t width, height;
};

const size_case size_cases[] = {
    {"default", {}, 640, 480},
    {"smallest", {"--screen=640x480"}, 640, 480},
    {"wider and taller", {"--screen=1000x700"}, 1000, 700},
    {"wide", {"--screen=8192x480"}, 8192, 480},
    {"largest", {"--screen=8192x8192"}, 8192, 8192},
};

class ScreenSnapshots : public testing::TestWithParam<size_case> {};

void PrintTo(const size_case &c, std::ostream *os) { *os << c.name; }

// Every snapshot has the screen's size; the closing message stands where it stands on the usual
// screen (read back from the snapshot where that is small enough to decode).
TEST_P(ScreenSnapshots, HaveTheScreensSize)
{
    const size_case &c = GetParam();
    std::string dir = tiny_dir("viewer-screen-snapshots");
    std::vector<std::string> argv = {QUADREL_BIN, "-x3", "-y4", "-s1", "--snapshots=snap"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    proc_options o;
    o.cwd = dir;
    o.input = "ab";
    proc_result r = proc_run(argv, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    std::vector<std::string> names = proc_list_dir(dir + "/snap");
    EXPECT_EQ(names.size(), 5u);   // the three frames' pauses, the closing message, the end
    for (const std::string &n : names) {
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(png_size(dir + "/snap/" + n, &w, &h)) << n;
        EXPECT_EQ(w, c.width) << n;
        EXPECT_EQ(h, c.height) << n;
    }
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScreenSnapshots, testing::ValuesIn(size_cases), case_name());

// On a larger screen the top-left 640 x 480 is the usual screen, pixel for pixel (the frame, the
// banner, the closing message), and everything beyond it is background.
TEST(ScreenSnapshots, TheUsualScreenStandsInTheTopLeftCorner)
{
    std::string dir = tiny_dir("viewer-screen-corner");
    proc_options o;
    o.cwd = dir;
    proc_result usual = proc_run({QUADREL_BIN, "-x3", "-y4", "-e20", "--snapshots=usual"}, o);
    proc_result big = proc_run({QUADREL_BIN, "-x3", "-y4", "-e20", "--snapshots=big", "--screen=900x640"}, o);
    ASSERT_EQ(usual.status, 0) << usual.err;
    ASSERT_EQ(big.status, 0) << big.err;
    EXPECT_EQ(big.err, "");
    for (const char *n : {"0001.png", "0002.png"}) {
        png_picture u = png_read_rgb(dir + "/usual/" + n), b = png_read_rgb(dir + "/big/" + n);
        ASSERT_TRUE(u.ok && b.ok) << n;
        ASSERT_EQ(b.width, 900);
        ASSERT_EQ(b.height, 640);
        long differ = 0, beyond = 0, red = 0;
        for (int y = 0; y < b.height; ++y)
            for (int x = 0; x < b.width; ++x) {
                uint32_t p = b.rgb[(size_t)y * b.width + x];
                if (x < 640 && y < 480) differ += p != u.rgb[(size_t)y * 640 + x];
                else beyond += p != 0;
            }
        for (int y = 450; y < 458; ++y)
            for (int x = 165; x < 165 + 35 * 8; ++x) red += b.rgb[(size_t)y * b.width + x] == gfx_palette_rgb(12);
        EXPECT_EQ(differ, 0) << n;
        EXPECT_EQ(beyond, 0) << n;
        EXPECT_GT(red, 0) << n << ": the closing message";
    }
    proc_remove_tree(dir);
}

// A drawlog of `frames` frames of rows x cols values, cell (i, j) of frame f being (i + 2j + f) % 4.
std::string lattice_log(int rows, int cols, int frames)
{
    std::string s;
    s.reserve((size_t)rows * cols * 2 * frames);
    for (int f = 0; f < frames; ++f)
        for (int i = 1; i <= rows; ++i) {
            for (int j = 1; j <= cols; ++j) {
                s += (char)('0' + (i + 2 * j + f) % 4);
                s += j == cols ? '\n' : ' ';
            }
        }
    return s;
}

const char *const four_colours = "[0,1)1\n[1,2)14\n[2,3)10\n[3,4]12\n";
const int four_colour_of[4] = {1, 14, 10, 12};

// A 1000 x 1000 lattice at -e1 is seen whole on a 1024 x 1024 screen; on the usual screen it is
// cut at the edge, and the line says so.
TEST(ScreenLattice, AThousandByAThousandIsSeenWholeOnTenTwentyFour)
{
    std::string dir = proc_temp_dir("viewer-screen-lattice");
    proc_write_file(dir + "/color.txt", four_colours);
    proc_write_file(dir + "/salidaF.drw", lattice_log(1000, 1000, 1));
    struct run_case {
        std::vector<std::string> screen;
        int width, height;
        std::string err;
    };
    const run_case runs[] = {
        {{"--screen=1024x1024"}, 1024, 1024, ""},
        {{}, 640, 480,
         "quadrel: salidaF.drw: the lattice's blocks reach past the 640 x 480 screen (rows cut: 521 of 1000, "
         "columns cut: 361 of 1000); to see it whole use --screen=1001x1001\n"},
    };
    for (const run_case &c : runs) {
        SCOPED_TRACE(c.width);
        proc_remove_tree(dir + "/snap");
        std::vector<std::string> argv = {QUADREL_BIN, "-x1000", "-y1000", "-e1", "--snapshots=snap"};
        argv.insert(argv.end(), c.screen.begin(), c.screen.end());
        proc_options o;
        o.cwd = dir;
        proc_result r = proc_run(argv, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        png_picture p = png_read_rgb(dir + "/snap/0002.png");
        ASSERT_TRUE(p.ok);
        ASSERT_EQ(p.width, c.width);
        ASSERT_EQ(p.height, c.height);
        // Every cell on the screen has its colour, up to the screen's edges.
        long wrong = 0, seen = 0;
        for (int i = 1; i <= 1000 && i < p.height; ++i)
            for (int j = 1; j <= 1000 && j < p.width; ++j) {
                if (i >= 420 && i < 460 && j >= 160 && j < 450) continue;   // the banner and message
                ++seen;
                wrong += p.rgb[(size_t)i * p.width + j] != gfx_palette_rgb(four_colour_of[(i + 2 * j) % 4]);
            }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(seen, c.width == 1024 ? 1000L * 1000 - 40 * 290 : 479L * 639 - 40 * 290);
    }
    proc_remove_tree(dir);
}

// ---- the line about a lattice cut off ----

struct cut_case {
    const char *name;
    std::vector<std::string> args;   // -x and -y first: the drawlog is made to fit them
    std::string err;                 // after "quadrel: salidaF.drw: " when not empty
    std::string before = "";         // standard error's lines before it, whole
};

const std::string reach = "the lattice's blocks reach past the ";

const std::vector<cut_case> cut_cases = {
    {"fits at e4", {"-x100", "-y100", "-e4"}, ""},
    {"fits at e3 with gaps", {"-x100", "-y100", "-e3", "-v"}, ""},
    {"fits to the last pixel", {"-x1000", "-y1000", "-e1", "--screen=1001x1001"}, ""},
    {"nothing drawn at e0", {"-x100", "-y100", "-e0"}, "", "quadrel: -e0: cells of side 0 draw nothing; -e1 is the smallest\n"},
    {"five rows at e5", {"-x100", "-y100", "-e5"},
     reach + "640 x 480 screen (rows cut: 5 of 100); to see it whole use --screen=640x505 or -e4"},
    {"gaps cut five rows at e4", {"-x100", "-y100", "-e4", "-v"},
     reach + "640 x 480 screen (rows cut: 5 of 100); to see it whole use --screen=640x504 or -e3"},
    {"a thousand by a thousand", {"-x1000", "-y1000", "-e1"},
     reach + "640 x 480 screen (rows cut: 521 of 1000, columns cut: 361 of 1000); to see it whole use --screen=1001x1001"},
    {"one column short", {"-x1000", "-y1000", "-e1", "--screen=1000x1001"},
     reach + "1000 x 1001 screen (columns cut: 1 of 1000); to see it whole use --screen=1001x1001"},
    {"a wide screen too low", {"-x1000", "-y1000", "-e1", "--screen=8192x480"},
     reach + "8192 x 480 screen (rows cut: 521 of 1000); to see it whole use --screen=1001x1001"},
    {"columns only", {"-x10", "-y700", "-e1"},
     reach + "640 x 480 screen (columns cut: 61 of 700); to see it whole use --screen=701x480"},
    {"a smaller e on the largest screen", {"-x3000", "-y10", "-e4"},
     reach + "640 x 480 screen (rows cut: 2881 of 3000); to see it whole use --screen=640x6002 -e2"},
    {"every cell below the screen", {"-x100", "-y100", "-e500"},
     reach + "640 x 480 screen (rows cut: 100 of 100, columns cut: 100 of 100); to see it whole use --screen=8181x8181 -e81 or -e4"},
    {"the largest screen needs a smaller e", {"-x100", "-y100", "-e100", "--screen=8192x8192"},
     reach + "8192 x 8192 screen (rows cut: 20 of 100, columns cut: 20 of 100); to see it whole use -e81"},
    {"too large for any screen", {"-x9000", "-y10", "-e1"},
     reach + "640 x 480 screen (rows cut: 8521 of 9000); it is too large to be seen whole even on --screen=8192x8192 at -e1"},
};

class ScreenCutLine : public testing::TestWithParam<cut_case> {};

void PrintTo(const cut_case &c, std::ostream *os) { *os << c.name; }

TEST_P(ScreenCutLine, PresentWhenBlocksReachPastTheScreenOnly)
{
    const cut_case &c = GetParam();
    const int rows = cmd_number(c.args[0].c_str() + 2), cols = cmd_number(c.args[1].c_str() + 2);
    std::string dir = proc_temp_dir("viewer-screen-cut");
    proc_write_file(dir + "/color.txt", four_colours);
    proc_write_file(dir + "/salidaF.drw", lattice_log(rows, cols, 2));
    std::vector<std::string> argv = {QUADREL_BIN, "--driver=headless"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    proc_options o;
    o.cwd = dir;
    proc_result r = proc_run(argv, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.before + (c.err.empty() ? "" : "quadrel: salidaF.drw: " + c.err + "\n"));
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScreenCutLine, testing::ValuesIn(cut_cases), case_name());

// ---- the export at the chosen size ----

// A GIF's logical screen: the 16-bit little-endian width and height after "GIF89a".
bool gif_size(const std::string &path, int *width, int *height)
{
    std::string b = proc_read_file(path);
    if (b.size() < 10 || b.compare(0, 6, "GIF89a") != 0) return false;
    *width = (uint8_t)b[6] | (uint8_t)b[7] << 8;
    *height = (uint8_t)b[8] | (uint8_t)b[9] << 8;
    return true;
}

struct export_case {
    const char *name;
    std::vector<std::string> args;
    int width, height;   // of the recorded picture
};

const export_case export_cases[] = {
    {"gif of a larger screen", {"--screen=1000x700", "--export=run.gif"}, 1000, 700},
    {"gif zoomed", {"--screen=800x600", "--export=run.gif", "--zoom=2"}, 1600, 1200},
    {"gif cropped below the usual screen", {"-x700", "-y5", "--screen=640x800", "--export=run.gif", "--crop"}, 5, 700},
    {"png sequence of a larger screen", {"--screen=1000x700", "--export=seq/f%03d.png"}, 1000, 700},
    {"png sequence cropped past the usual screen", {"-x5", "-y900", "--screen=1000x480", "--export=seq/f%03d.png", "--crop"},
     900, 5},
};

class ScreenExport : public testing::TestWithParam<export_case> {};

void PrintTo(const export_case &c, std::ostream *os) { *os << c.name; }

TEST_P(ScreenExport, RecordsAtTheChosenSize)
{
    const export_case &c = GetParam();
    std::string dir = proc_temp_dir("viewer-screen-export");
    proc_write_file(dir + "/color.txt", four_colours);
    int rows = 3, cols = 4;
    for (const std::string &a : c.args) {
        if (a.rfind("-x", 0) == 0) rows = cmd_number(a.c_str() + 2);
        if (a.rfind("-y", 0) == 0) cols = cmd_number(a.c_str() + 2);
    }
    proc_write_file(dir + "/salidaF.drw", lattice_log(rows, cols, 2));
    ASSERT_EQ(mkdir((dir + "/seq").c_str(), 0777), 0);   // a sequence's folder must be there
    std::vector<std::string> argv = {QUADREL_BIN, "-x" + std::to_string(rows), "-y" + std::to_string(cols)};
    for (const std::string &a : c.args)
        if (a.rfind("-x", 0) != 0 && a.rfind("-y", 0) != 0) argv.push_back(a);
    proc_options o;
    o.cwd = dir;
    proc_result r = proc_run(argv, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (std::string(c.name).find("gif") != std::string::npos) {
        int w = 0, h = 0;
        EXPECT_TRUE(proc_list_dir(dir + "/seq").empty());
        ASSERT_TRUE(gif_size(dir + "/run.gif", &w, &h));
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
    } else {
        EXPECT_EQ(proc_list_dir(dir + "/seq"), (std::vector<std::string>{"f001.png", "f002.png"}));
        // The second frame, cell by cell where the box holds the lattice's blocks.
        png_picture p = png_read_rgb(dir + "/seq/f002.png");
        ASSERT_TRUE(p.ok);
        ASSERT_EQ(p.width, c.width);
        ASSERT_EQ(p.height, c.height);
        const bool crop = c.width == cols;
        long wrong = 0;
        for (int i = 1; i <= rows; ++i)
            for (int j = 1; j <= cols; ++j) {
                const int x = crop ? j - 1 : j, y = crop ? i - 1 : i;
                if (x < p.width && y < p.height)
                    wrong += p.rgb[(size_t)y * p.width + x] != gfx_palette_rgb(four_colour_of[(i + 2 * j + 1) % 4]);
            }
        EXPECT_EQ(wrong, 0);
    }
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScreenExport, testing::ValuesIn(export_cases), case_name());

// A GIF's sides are 16-bit numbers: a larger screen zoomed past 65535 pixels is refused before
// anything is written, as every export that cannot be made is.
TEST(ScreenExport, AGifLargerThanItsFormatHoldsIsRefused)
{
    std::string dir = tiny_dir("viewer-screen-gif-limit");
    proc_options o;
    o.cwd = dir;
    proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4", "--screen=8192x480", "--zoom=8", "--export=run.gif"}, o);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quadrel: run.gif: cannot write the export: the recorded picture is larger than a GIF holds "
                     "(65535 x 65535 pixels)\n");
    EXPECT_EQ(proc_list_dir(dir), (std::vector<std::string>{"color.txt", "salidaF.drw"}));
    proc_remove_tree(dir);
}

} // namespace
