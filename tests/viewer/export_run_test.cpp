// export_run_test.cpp: recorded runs (--export) as a process: no key is ever read (standard
// input left as it was, a silent or closed one does not hold the run), the snapshots at the
// waits still come, the recorded box (--crop, --zoom) seen in a PNG sequence, a GIF made whole,
// and the progress line: its text (in process), its shape on a terminal and its clearing, and
// its absence when standard error is not a terminal.
#include "case_name.h"
#include "graphics.h"
#include "png_read.h"
#include "progress.h"
#include "run_process.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::string examples = QUADREL_EXAMPLES;

std::string tiny_dir(const char *tag)
{
    std::string dir = proc_temp_dir(tag);
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_write_file(dir + "/salidaF.drw", proc_read_file(examples + "/tiny.drw"));
    return dir;
}

// ---- no key is read ----

// Standard input is a file shared with a `cat` run after quadrel: what cat prints is what
// quadrel left unread, which must be all of it, though the run has three pauses and a closing
// wait.
TEST(ExportKeys, StandardInputIsLeftUnread)
{
    std::string dir = tiny_dir("viewer-export-keys");
    proc_write_file(dir + "/keys.txt", "abc\n");
    proc_options o;
    o.cwd = dir;
    proc_result r = proc_run({"/bin/sh", "-c", "{ \"$0\" \"$@\"; s=$?; cat; exit $s; } < keys.txt", QUADREL_BIN, "-x3", "-y4",
                              "-s1", "--export=run.gif"},
                             o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "abc\n") << "quadrel took bytes of its standard input";
    EXPECT_EQ(r.err, "");
    proc_remove_tree(dir);
}

struct silent_case {
    const char *name;
    bool keep_open;   // a pipe that stays open and silent
    bool closed;      // no standard input at all
};

void PrintTo(const silent_case &c, std::ostream *os) { *os << c.name; }

const silent_case silent_cases[] = {
    {"silent_pipe", true, false},
    {"closed", false, true},
};

class ExportSilentInput : public testing::TestWithParam<silent_case> {};

// A standard input that never answers does not hold the run. Every wait passes as if Escape
// were pressed, so the snapshots are those of a run given Escape at its first pause: that pause,
// the closing wait (the later pauses pass without a wait) and closegraph, beside the export.
TEST_P(ExportSilentInput, PlaysThroughWithItsSnapshots)
{
    const silent_case &c = GetParam();
    std::string dir = tiny_dir("viewer-export-silent");
    proc_options o;
    o.cwd = dir;
    o.keep_stdin_open = c.keep_open;
    o.close_stdin = c.closed;
    o.timeout_seconds = 60;
    proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4", "-s1", "--export=run.gif", "--snapshots=snap"}, o);
    EXPECT_FALSE(r.timed_out) << "the run waited for a key";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(proc_list_dir(dir + "/snap"), (std::vector<std::string>{"0001.png", "0002.png", "0003.png"}));
    EXPECT_EQ(proc_read_file(dir + "/run.gif").substr(0, 6), "GIF89a");
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportSilentInput, testing::ValuesIn(silent_cases), case_name());

// The smoke test of the whole way: a GIF of the tiny example, whole, and nothing else left.
TEST(ExportGif, TinyExampleMakesAWholeGif)
{
    std::string dir = tiny_dir("viewer-export-gif");
    proc_options o;
    o.cwd = dir;
    proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4", "--export=x.gif"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(proc_read_file(dir + "/x.gif").substr(0, 6), "GIF89a");
    EXPECT_EQ(proc_list_dir(dir), (std::vector<std::string>{"color.txt", "salidaF.drw", "x.gif"}));
    proc_remove_tree(dir);
}

// ---- the recorded box ----

struct pixel_want {
    int x, y, color;   // in the recorded picture (zoomed)
};

struct box_case {
    const char *name;
    std::vector<std::string> args;
    int pictures;                  // one per frame drawn
    int width, height;
    std::vector<pixel_want> first; // pixels of the first picture
    std::string drawlog = "";      // empty: the tiny example
};

std::string zeros(int rows, int cols)
{
    std::string s;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) s += j + 1 < cols ? "0 " : "0\n";
    return s;
}

// Tiny frame 1 is, row by row: 1 1 4 2 / 2 15 12 15 / 1 4 2 12; frame 2: 12.. / 4.. / 1..
const std::vector<box_case> box_cases = {
    {"whole screen", {"-x3", "-y4"}, 3, 640, 480, {{0, 0, 0}, {1, 1, 1}, {4, 3, 12}, {5, 1, 0}, {639, 479, 0}}},
    {"whole screen zoomed", {"-x3", "-y4", "--zoom=2"}, 3, 1280, 960, {{1, 1, 0}, {2, 2, 1}, {3, 3, 1}, {8, 6, 12}, {9, 7, 12}, {10, 6, 0}}},
    {"crop: the blocks only", {"-x3", "-y4", "--crop"}, 3, 4, 3, {{0, 0, 1}, {3, 0, 2}, {1, 1, 15}, {3, 2, 12}}},
    {"crop with the grid and zoom", {"-x3", "-y4", "-e4", "-v", "--crop", "--zoom=2"}, 3, 38, 28,
     {{0, 10, 2}, {7, 17, 2}, {8, 10, 0}, {9, 17, 0}, {10, 10, 15}, {0, 8, 0}, {37, 27, 12}}},
    // The screen grows to hold the lattice's blocks: the crop is never cut by it.
    {"crop of a lattice larger than the screen", {"-x120", "-y158", "-e4", "--crop"}, 1, 632, 480,
     {{0, 0, 1}, {631, 479, 1}}, zeros(120, 158)},
    {"crop zoomed of a lattice larger than the screen", {"-x500", "-y500", "-e1", "--crop", "--zoom=2"}, 1, 1000, 1000,
     {{0, 0, 1}, {999, 999, 1}, {999, 0, 1}, {0, 999, 1}}, zeros(500, 500)},
    {"crop with --frames", {"-x3", "-y4", "--crop", "--frames=2:"}, 2, 4, 3, {{0, 0, 12}, {3, 1, 4}, {0, 2, 1}}},
};

void PrintTo(const box_case &c, std::ostream *os) { *os << c.name; }

class ExportBox : public testing::TestWithParam<box_case> {};

TEST_P(ExportBox, SizeAndPixelsOfThePictures)
{
    const box_case &c = GetParam();
    std::string dir = tiny_dir("viewer-export-box");
    if (!c.drawlog.empty()) proc_write_file(dir + "/salidaF.drw", c.drawlog);
    std::vector<std::string> argv = {QUADREL_BIN, "--export=f%d.png"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    proc_options o;
    o.cwd = dir;
    proc_result r = proc_run(argv, o);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want = {"color.txt", "salidaF.drw"};
    for (int k = 1; k <= c.pictures; ++k) want.push_back("f" + std::to_string(k) + ".png");
    std::sort(want.begin(), want.end());
    ASSERT_EQ(proc_list_dir(dir), want);
    for (int k = 1; k <= c.pictures; ++k) {
        png_picture p = png_read_rgb(dir + "/f" + std::to_string(k) + ".png");
        ASSERT_TRUE(p.ok) << k;
        EXPECT_EQ(p.width, c.width) << k;
        EXPECT_EQ(p.height, c.height) << k;
        if (k != 1 || p.width != c.width || p.height != c.height) continue;
        for (const pixel_want &w : c.first)
            EXPECT_EQ(p.rgb[(size_t)w.y * p.width + w.x], gfx_palette_rgb(w.color)) << "pixel " << w.x << "," << w.y;
    }
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportBox, testing::ValuesIn(box_cases), case_name());

// The crop of a lattice that the default screen cannot hold is the same GIF as the crop of a
// screen given large enough by hand; beyond the largest screen the crop is refused before
// anything is read.
TEST(ExportBox, CropOnTheScreenItNeeds)
{
    std::string dir = tiny_dir("viewer-export-crop-screen");
    std::string log;
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 300; ++i)
            for (int j = 0; j < 500; ++j) log += std::to_string((i * 7 + j * 3 + k) % 16 % 4) + (j < 499 ? " " : "\n");
    proc_write_file(dir + "/salidaF.drw", log);
    proc_write_file(dir + "/color.txt", "[ 0 , 0 ] 1\n[ 1 , 1 ] 4\n[ 2 , 2 ] 9\n[ 3 , 3 ] 14\n");
    proc_options o;
    o.cwd = dir;
    const std::vector<std::string> args = {QUADREL_BIN, "-x300", "-y500", "-e2", "--crop"};
    std::vector<std::string> own = args, given = args;
    own.push_back("--export=own.gif");
    given.insert(given.end(), {"--export=given.gif", "--screen=1002x700"});
    proc_result r = proc_run(own, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = proc_run(given, o);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string a = proc_read_file(dir + "/own.gif"), b = proc_read_file(dir + "/given.gif");
    ASSERT_GT(a.size(), 10u);
    EXPECT_EQ((unsigned char)a[6] | (unsigned char)a[7] << 8, 1000) << "width";
    EXPECT_EQ((unsigned char)a[8] | (unsigned char)a[9] << 8, 600) << "height";
    EXPECT_TRUE(a == b) << "the same GIF as on a screen given by hand";

    r = proc_run({QUADREL_BIN, "-x300", "-y500", "-e20", "--crop", "--export=big.gif"}, o);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quadrel: --crop: the lattice's blocks need a screen of 10020 x 6020 pixels, more than the largest "
                     "(8192 x 8192); use -e16 or less\n");
    EXPECT_EQ(proc_list_dir(dir), (std::vector<std::string>{"color.txt", "given.gif", "own.gif", "salidaF.drw"}));
    proc_remove_tree(dir);
}

// ---- the progress line ----

struct format_case {
    int64_t frame, bytes, total;
    double seconds;
    const char *want;
};

const format_case format_cases[] = {
    {1000, 50000000, 150000000, 2, "frame 1000  50 of 150 MB  500 frames/s  0:04 left"},
    {1200, 63000000, 190000000, 1.5, "frame 1200  63 of 190 MB  800 frames/s  0:03 left"},
    // Below 10 MB in tenths, rounded down; a slow rate in tenths.
    {3, 450000, 1900000, 0.5, "frame 3  0.4 of 1.9 MB  6.0 frames/s  0:02 left"},
    {7, 99999, 99999, 2, "frame 7  0.0 of 0.0 MB  3.5 frames/s  0:00 left"},
    // Not a regular file: only what was read, no time left; position unknown: no bytes at all.
    {1200, 63000000, -1, 2, "frame 1200  63 MB  600 frames/s"},
    {30, -1, -1, 2, "frame 30  15 frames/s"},
    // Hours; nothing read yet gives no estimate; no time passed gives no rate.
    {10, 1000000, 4000000000, 10, "frame 10  1 of 4000 MB  1.0 frames/s  11:06:30 left"},
    {1, 0, 5000000, 0.25, "frame 1  0.0 of 5.0 MB  4.0 frames/s"},
    {1, 100, 200, 0, "frame 1  0.0 of 0.0 MB"},
    // Minutes beyond an hour's worth are hours.
    {100, 1000000, 361000000, 10, "frame 100  1 of 361 MB  10 frames/s  1:00:00 left"},
    {100, 1000000, 360000000, 10, "frame 100  1 of 360 MB  10 frames/s  59:50 left"},
};

TEST(ProgressFormat, WordsReadAtAGlance)
{
    for (const format_case &c : format_cases) {
        char out[160];
        size_t n = prg_format(out, sizeof out, c.frame, c.bytes, c.total, c.seconds);
        EXPECT_EQ(std::string(out), c.want);
        EXPECT_EQ(n, strlen(c.want));
    }
    // A short buffer keeps what fits, always ended.
    char small[10];
    EXPECT_EQ(prg_format(small, sizeof small, 1200, 63000000, 190000000, 1.5), 9u);
    EXPECT_EQ(std::string(small), "frame 120");
}

// Many frames of the tiny lattice, so that the run lasts a few redraws on a slow machine.
std::string tiny_frames(int n)
{
    std::string one = proc_read_file(examples + "/tiny.drw"), s;
    for (int k = 0; k < n; ++k) s += one;
    return s;
}

const std::regex progress_line("\rframe [0-9]+  [0-9]+\\.[0-9] of [0-9]+\\.[0-9] MB  [0-9]+(\\.[0-9])? frames/s  [0-9]+:[0-9][0-9] left\x1b\\[K");

// On a terminal: the line is drawn in place (at the first frame, then at most ten times a
// second) and cleared at the end, so that the terminal ends as it began.
TEST(ProgressLine, DrawnInPlaceAndClearedOnATerminal)
{
    std::string dir = tiny_dir("viewer-progress");
    proc_write_file(dir + "/salidaF.drw", tiny_frames(300));
    proc_options o;
    o.cwd = dir;
    o.pty = true;
    proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4", "-s1", "--export=run.gif"}, o);
    EXPECT_EQ(r.status, 0) << r.out;
    std::sregex_iterator it(r.out.begin(), r.out.end(), progress_line), end;
    size_t lines = (size_t)std::distance(it, end);
    EXPECT_GE(lines, 1u) << r.out;
    // Nothing but progress lines and their clearing: every "\rframe" starts a whole line.
    size_t starts = 0;
    for (size_t at = r.out.find("\rframe "); at != std::string::npos; at = r.out.find("\rframe ", at + 1)) ++starts;
    EXPECT_EQ(starts, lines) << r.out;
    EXPECT_GE(r.out.size(), 4u);
    EXPECT_EQ(r.out.substr(r.out.size() - 4), "\r\x1b[K") << "the line is cleared at the end: " << r.out;
    EXPECT_EQ(r.out.find("frame 1  "), 1u) << "the first frame draws the line: " << r.out;
    proc_remove_tree(dir);
}

// A warning while the line stands clears it first: the warning starts its own line.
TEST(ProgressLine, ClearedBeforeAWarning)
{
    std::string dir = tiny_dir("viewer-progress-warning");
    proc_write_file(dir + "/salidaF.drw", proc_read_file(examples + "/tiny.drw") + "1 2 x\n");
    proc_options o;
    o.cwd = dir;
    o.pty = true;
    proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4", "--export=run.gif"}, o);
    EXPECT_EQ(r.status, 2) << r.out; // the drawlog stops at the 'x'; the export is written
    size_t warning = r.out.find("\x1b[K\r\x1b[Kquadrel: salidaF.drw:");
    EXPECT_NE(warning, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\rframe", warning), std::string::npos) << "reading stopped at the warning: " << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "the warning ends the output: " << r.out;
    proc_remove_tree(dir);
}

// Standard error a pipe (a log, a script): no progress at all; nor in a run that records nothing.
TEST(ProgressLine, NothingWhenStandardErrorIsNoTerminal)
{
    std::string dir = tiny_dir("viewer-progress-pipe");
    proc_write_file(dir + "/salidaF.drw", tiny_frames(300));
    proc_options o;
    o.cwd = dir;
    proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4", "--export=run.gif"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    o.pty = true;
    o.input = "\x1b";
    r = proc_run({QUADREL_BIN, "-x3", "-y4", "--driver=headless"}, o);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("frame"), std::string::npos) << r.out;
    proc_remove_tree(dir);
}

} // namespace
