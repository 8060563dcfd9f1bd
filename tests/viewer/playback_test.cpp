// playback_test.cpp: quadrel run as a process, case by case from one table: arguments, files in
// a fresh working directory, key bytes on standard input; checked are standard output byte for
// byte, the exit status, the number of key waits (one headless snapshot each, plus the one at
// closegraph) and pixel colours in chosen snapshots.
#include "graphics.h"
#include "png_read.h"
#include "run_process.h"

#include <cstdio>
#include <unistd.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Must stay above the case table: tiny() reads it while that table is being built at start-up, and
// objects at namespace scope in one source file are initialised from top to bottom.
const std::string examples = QUADREL_EXAMPLES;

std::string file_text(const std::string &path)
{
    return proc_read_file(path);
}

// With an empty rectangle ALL and NONE hold trivially (0 of 0 pixels), while ANY fails.
enum px_mode { ALL, ANY, NONE };

// The pixels of the rectangle (x, y, w, h) of snapshot `snap` (1-based): all of colour c, at
// least one of colour c, or none of colour c.
struct px_check {
    // The test refuses 0, so the banner constants, which carry 0 here, have to go through at()
    // before they are used.
    int snap;
    // Not checked against the picture's size by the test, so a rectangle has to lie within
    // GFX_WIDTH x GFX_HEIGHT.
    int x, y, w, h;
    px_mode mode;
    // A palette index, turned into the RGB value to compare by gfx_palette_rgb().
    int color;
};

// An input file of a run: the name is joined to the working directory, so options such as
// -cother.txt can give it without a path.
struct file_spec {
    std::string name, bytes;
};

struct play_case {
    const char *name;
    std::vector<std::string> args;
    std::vector<file_spec> files;
    // Key bytes, one for each wait in these rows. A row may give fewer, since the end of input
    // reads as Escape and ends the remaining waits, or more, to show that the extra ones are not
    // asked for.
    std::string input;
    // Compared in every row, so an empty text means that nothing at all may be printed there.
    std::string out;
    int status;
    int waits;                     // key waits with graphics open; -1: no graphics at all
    // Snapshot numbers may run from 1 to waits + 1, the last being the one at closegraph. A row
    // with waits -1 has no snapshots and has to leave this empty.
    std::vector<px_check> pixels;
    // This and the members below have defaults and stand last, so that most rows can stop at the
    // pixels. Rows that test the driver or snapshot options themselves, or help and warnings, set
    // it to false to control the whole command line.
    bool headless = true;          // add --driver=headless --snapshots=snap
    // A null pointer skips the comparison; an empty string would demand that standard error be
    // empty.
    const char *err = nullptr;     // standard error, exactly, when given
    const char *err_has = nullptr; // a text standard error must hold
};

// The tiny example: 3 x 4 cells, three frames, four intervals (see examples/tiny_color.txt).
std::vector<file_spec> tiny()
{
    return {{"color.txt", file_text(examples + "/tiny_color.txt")},
            {"salidaF.drw", file_text(examples + "/tiny.drw")}};
}

// Gives the list with f in it: an entry of the same name is replaced in its place, otherwise f is
// added at the end. So with(tiny(), {"salidaF.drw", ""}) keeps the colour table and empties the
// drawlog, while a file called "plain" becomes a third entry. The list is taken by value, so the
// caller's own stays as it was.
std::vector<file_spec> with(std::vector<file_spec> files, const file_spec &f)
{
    for (file_spec &g : files)
        if (g.name == f.name) {
            g = f;
            return files;
        }
    files.push_back(f);
    return files;
}

// Gives the list less the entries of that name, in the same order; a name that is not there
// changes nothing.
std::vector<file_spec> without(std::vector<file_spec> files, const std::string &name)
{
    std::vector<file_spec> r;
    for (const file_spec &f : files)
        if (f.name != name) r.push_back(f);
    return r;
}

// Colours of the three tiny frames, row by row.
const int tiny_frame[3][3][4] = {
    {{1, 1, 4, 2}, {2, 15, 12, 15}, {1, 4, 2, 12}},
    {{12, 12, 12, 12}, {4, 4, 4, 4}, {1, 1, 1, 1}},
    {{2, 2, 12, 1}, {15, 15, 12, 4}, {2, 2, 2, 2}},
};

// Checks that snapshot `snap` shows tiny frame `frame` (1-based) at pitch p, blocks of e pixels.
std::vector<px_check> shows_frame(int snap, int frame, int e = 1, int p = 1)
{
    std::vector<px_check> v;
    // Cells count from 1 and cell (i, j) has its corner at (j * p, i * p), so the first p pixel
    // columns and rows stay free. At pitch 5 with blocks of 4, cell (3, 4) covers x 20 to 23 and y
    // 15 to 18. The gaps are not covered here; rows that care about them add their own black
    // rectangles.
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 4; ++j) v.push_back({snap, j * p, i * p, e, e, ALL, tiny_frame[frame - 1][i - 1][j - 1]});
    return v;
}

// Lets a row mix whole frames from shows_frame() with single checks in braces; the order of the
// parts is the order of checking.
std::vector<px_check> join(std::vector<std::vector<px_check>> parts)
{
    std::vector<px_check> v;
    for (auto &p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

// Screen texts: banner line 1 and 2, the prompt, the closing message (their 8-pixel rows).
const px_check banner1_white = {0, 230, 420, 17 * 8, 8, ANY, 15};
// ANY, because the letters cover only part of their rectangle and the rest keeps the background.
const px_check banner2_white = {0, 170, 435, 27 * 8, 8, ANY, 15};
// Works on a copy, so one banner constant serves for any snapshot.
px_check at(px_check c, int snap)
{
    c.snap = snap;
    return c;
}
// The prompt and the closing message start at the same point, so only the colour, 10 or 12, tells
// them apart. A row that uses either check needs a lattice that does not paint that colour there.
px_check prompt(int snap, px_mode m = ANY) { return {snap, 165, 450, 34 * 8, 8, m, 10}; }
px_check closing(int snap, px_mode m = ANY) { return {snap, 165, 450, 35 * 8, 8, m, 12}; }

// Every cell holds the same value. Frames follow one another with no line between them, so only -x
// and -y say where one ends: (3, 4, 2, "0") gives six lines of "0 0 0 0".
std::string lattice_text(int rows, int cols, int frames, const std::string &value)
{
    std::string s;
    for (int f = 0; f < frames; ++f)
        for (int i = 0; i < rows; ++i) {
            for (int j = 0; j < cols; ++j) s += value + (j + 1 < cols ? " " : "\n");
        }
    return s;
}

// The exact help text of -h, shared with the other tests that compare it.
const std::string help_text = proc_read_file(QUADREL_HELP_FILE);
// What --help prints after the text of -h. The two also differ in exit status: 0 for --help, 255
// for -h.
const std::string help_ours_text = proc_read_file(QUADREL_HELP_OURS_FILE);

// Expected on standard output, not standard error, and together with status 255.
const std::string colour_missing = "Error en lectura de archivo - Se espera el archivo color.txt\n";
const std::string log_missing = "Error en lectura de archivo - Se espera el archivo salidaF.drw\n";

// 31 entries: [k, k+1) in colour 1 + k % 7 for k = 0..28, an overlapping entry 29, and an entry
// 30 that would paint everything in 13 if it were read.
std::string thirty_one_entries()
{
    std::string s;
    // For k = 5 this gives "[5,6)6", so the value 5.5 is drawn in colour 6; for k = 28 the colour
    // is 1 again.
    for (int k = 0; k < 29; ++k) s += "[" + std::to_string(k) + "," + std::to_string(k + 1) + ")" + std::to_string(1 + k % 7) + "\n";
    // These make the last three cells of the row telling. 28.7 lies in [28,29) and in [28.5,29.5],
    // and the later entry gives 14; 29.2 lies in the later one only; 29.7 is matched by the
    // [0,100] entry alone, so it comes out white, 15, as long as that entry is not read.
    s += "[28.5, 29.5] 14\n[0,100] 13\n";
    return s;
}

// One frame counter beyond 16 bits: 40000 frames of one cell, the value of each its number.
std::string counted_frames(int n)
{
    std::string s;
    // With -x1 -y1 each line is a frame, and a colour entry such as [30000,30000]12 paints that
    // one frame only. The pixel's colour thus proves at which frame the run paused.
    for (int k = 1; k <= n; ++k) s += std::to_string(k) + "\n";
    return s;
}

// One row of 21846 cells at pitch 3: the last cell's x, 65538, would wrap to 2 in 16 bits.
std::string wide_row()
{
    std::string s;
    // Only the last cell holds 3, which is colour 12, and the zeros are colour 1. If its x of 3 *
    // 21846 = 65538 wrapped to 2, colour 12 would turn up on the screen, which the NONE check of
    // that row rules out.
    for (int j = 1; j <= 21846; ++j) s += j == 21846 ? "3\n" : "0 ";
    return s;
}

// The waits of a row are its pauses plus the one at the closing message. For the three tiny frames
// -s1 gives 3 + 1 = 4, -s2 pauses only after frame 2 and gives 2, and no pause option gives 1. The
// snapshot of the closing wait still shows the last complete frame, which is why -s1 expects frame
// 3 in snapshots 3 and 4. The rows use the texts and helpers' constants above, so the table has to
// come after them.
const std::vector<play_case> cases = {
    // ---- plain playback, the pause table ----
    {"no pauses by default", {"-x3", "-y4"}, tiny(), "", "", 0, 1,
     join({shows_frame(1, 3), {closing(1), at(banner1_white, 1), at(banner2_white, 1), prompt(1, NONE),
                               {1, 0, 0, 40, 1, ALL, 0}, {1, 0, 0, 1, 40, ALL, 0}, {1, 5, 1, 30, 3, ALL, 0},
                               {1, 1, 4, 4, 30, ALL, 0}}})},
    {"-s1 pauses after every frame", {"-x3", "-y4", "-s1"}, tiny(), "abcd", "", 0, 4,
     join({shows_frame(1, 1), shows_frame(2, 2), shows_frame(3, 3), shows_frame(4, 3),
           {prompt(1), prompt(2), prompt(3), closing(1, NONE), closing(4), prompt(4, NONE), at(banner1_white, 2)}})},
    {"-s0 pauses after every frame", {"-x3", "-y4", "-s0"}, tiny(), "abcd", "", 0, 4, shows_frame(2, 2)},
    {"-s2 pauses after frame 2", {"-x3", "-y4", "-s2"}, tiny(), "ab", "", 0, 2,
     join({shows_frame(1, 2), shows_frame(2, 3), {prompt(1)}})},
    {"-s-1 never pauses", {"-x3", "-y4", "-s-1"}, tiny(), "ab", "", 0, 1, shows_frame(1, 3)},
    {"-t2 pauses after 2 and every frame after", {"-x3", "-y4", "-t2"}, tiny(), "abc", "", 0, 3,
     join({shows_frame(1, 2), shows_frame(2, 3)})},
    {"-t0 pauses after every frame", {"-x3", "-y4", "-t0"}, tiny(), "abcd", "", 0, 4, shows_frame(1, 1)},
    {"-t-1 never pauses", {"-x3", "-y4", "-t-1"}, tiny(), "abcd", "", 0, 1, {}},
    {"-s2 -t3: the leftmost interval, goto-time on", {"-x3", "-y4", "-s2", "-t3"}, tiny(), "abc", "", 0, 3,
     join({shows_frame(1, 2), shows_frame(2, 3)})},
    {"-t3 -s2: interval 3, goto-time on", {"-x3", "-y4", "-t3", "-s2"}, tiny(), "ab", "", 0, 2, shows_frame(1, 3)},
    // ---- keys ----
    {"Escape latches: later pauses do not wait", {"-x3", "-y4", "-s1"}, tiny(), "\x1b" "x", "", 0, 2,
     join({shows_frame(1, 1), shows_frame(2, 3), {closing(2)}})},
    {"end of input reads as Escape", {"-x3", "-y4", "-s1"}, tiny(), "a", "", 0, 3,
     join({shows_frame(1, 1), shows_frame(2, 2), shows_frame(3, 3)})},
    {"Escape at the closing message ends the run", {"-x3", "-y4"}, tiny(), "\x1b", "", 0, 1, {}},
    // ---- drawlogs ----
    {"empty drawlog: banner and closing message only", {"-x3", "-y4", "-s1"}, with(tiny(), {"salidaF.drw", ""}), "", "", 2, 1,
     {closing(1), at(banner1_white, 1), {1, 0, 0, 20, 20, ALL, 0}}},
    {"incomplete last frame is not drawn", {"-x3", "-y4", "-s1"}, with(tiny(), {"salidaF.drw", "0 0 0 0\n3 3 3 3\n3 3 3 3\n1 1\n"}), "ab", "", 0, 2,
     {{1, 1, 1, 4, 1, ALL, 1}, {2, 1, 1, 4, 1, ALL, 1}}},
    {"drawlog with CR LF line ends", {"-x3", "-y4"}, with(tiny(), {"salidaF.drw", "3 3 3 3\r\n1 1 1 1\r\n0 0 0 0\r\n"}), "", "", 0, 1,
     {{1, 1, 1, 4, 1, ALL, 12}, {1, 1, 2, 4, 1, ALL, 4}, {1, 1, 3, 4, 1, ALL, 1}}},
    // ---- geometry ----
    {"-e4 -v: pitch 5, gaps untouched", {"-x3", "-y4", "-e4", "-v"}, tiny(), "", "", 0, 1,
     join({shows_frame(1, 3, 4, 5),
           {{1, 9, 5, 1, 14, ALL, 0}, {1, 5, 9, 19, 1, ALL, 0}, {1, 0, 0, 30, 5, ALL, 0}, {1, 0, 0, 5, 30, ALL, 0},
            {1, 24, 5, 10, 20, ALL, 0}, {1, 5, 20, 30, 10, ALL, 0}}})},
    {"-e3: blocks side by side", {"-x3", "-y4", "-e3"}, tiny(), "", "", 0, 1,
     join({shows_frame(1, 3, 3, 3), {{1, 0, 0, 20, 3, ALL, 0}, {1, 15, 3, 5, 9, ALL, 0}}})},
    {"-e1 -v: every second pixel", {"-x3", "-y4", "-v"}, tiny(), "", "", 0, 1,
     join({shows_frame(1, 3, 1, 2), {{1, 3, 2, 1, 6, ALL, 0}, {1, 2, 3, 8, 1, ALL, 0}, {1, 0, 0, 12, 2, ALL, 0}}})},
    {"-e0 draws nothing", {"-x3", "-y4", "-e0"}, tiny(), "", "", 0, 1, {{1, 0, 0, 100, 100, ALL, 0}}},
    {"-e-2 draws nothing", {"-x3", "-y4", "-e-2"}, tiny(), "", "", 0, 1, {{1, 0, 0, 100, 100, ALL, 0}}},
    {"a lattice wider than the screen is clipped, never wrapped", {"-x1", "-y21846", "-e2", "-v"},
     with(tiny(), {"salidaF.drw", wide_row()}), "", "", 0, 1,
     {{1, 0, 0, 3, 10, ALL, 0}, {1, 3, 3, 2, 2, ALL, 1}, {1, 5, 3, 1, 2, ALL, 0}, {1, 0, 0, 640, 400, NONE, 12}}},
    // The lattice reaches the text area: it paints over the banner; the erase bar blanks it.
    {"lattice over the text area", {"-x120", "-y158", "-e4", "-s1"},
     with(tiny(), {"salidaF.drw", lattice_text(120, 158, 2, "0")}), "ab", "", 0, 3,
     {{1, 4, 4, 632, 476, NONE, 15}, {1, 300, 470, 10, 10, ALL, 1}, {1, 160, 445, 5, 16, ALL, 1}, prompt(1),
      {2, 160, 445, 5, 16, ALL, 1}, {3, 160, 445, 341, 16, NONE, 1}, {3, 160, 445, 341, 16, NONE, 10}, closing(3),
      {3, 155, 445, 5, 16, ALL, 1}, {3, 501, 445, 5, 16, ALL, 1}, {3, 160, 440, 341, 5, ALL, 1}, {3, 160, 461, 341, 5, ALL, 1}}},
    // ---- colour table ----
    {"31 entries: the first 30 are read, the higher index wins",
     {"-x1", "-y5"}, {{"color.txt", thirty_one_entries()}, {"salidaF.drw", "0.5 5.5 28.7 29.2 29.7\n"}}, "", "", 0, 1,
     {{1, 1, 1, 1, 1, ALL, 1}, {1, 2, 1, 1, 1, ALL, 6}, {1, 3, 1, 1, 1, ALL, 14}, {1, 4, 1, 1, 1, ALL, 14}, {1, 5, 1, 1, 1, ALL, 15}}},
    {"reset table: every value white", {"-x3", "-y4"}, with(tiny(), {"color.txt", ""}), "", "", 0, 1,
     {{1, 1, 1, 4, 3, ALL, 15}}},
    {"colour-table warnings go to standard error only", {"-x1", "-y1"},
     with(tiny(), {"color.txt", "[0,1]2\n[0,x]3\n"}), "", "", 0, 1, {},
     true, "quadrel: color.txt:2:4: entry 2: expected a number for the upper bound, found 'x'\n"
           "quadrel: color.txt:2:5: entry 3: expected a number for the lower bound, found ']'\n"
           "quadrel: color.txt:3:1: entry 4: expected the separator, found the end of the file\n"
           "quadrel: salidaF.drw: each of the first 4 lines holds 4 values, but -y1 asks for rows of 1; if the "
           "picture looks scrambled, try -y4\n"
           // Entry 1 alone was read whole: the values outside [0,1], told at the end.
           "quadrel: color.txt: every cell of 21 frames matched no entry and was drawn white (first: frame 4 row 1 "
           "col 1 = 1.5); see --make-colours=auto\n"},
    {"-c names the colour table", {"-x3", "-y4", "-cother.txt"}, with(without(tiny(), "color.txt"), {"other.txt", "[-1e10,1e10]5"}),
     "", "", 0, 1, {{1, 1, 1, 4, 3, ALL, 5}}},
    {"-f names the drawlog", {"-x3", "-y4", "-fother.drw"}, with(without(tiny(), "salidaF.drw"), {"other.drw", lattice_text(3, 4, 1, "3")}),
     "", "", 0, 1, {{1, 1, 1, 4, 3, ALL, 12}}},
    // ---- the frame counter does not wrap ----
    {"pause rhythm beyond 32767 frames", {"-x1", "-y1", "-s30000"},
     {{"color.txt", "[30000,30000]12 [40000,40000]14"}, {"salidaF.drw", counted_frames(40000)}}, "ab", "", 0, 2,
     {{1, 1, 1, 1, 1, ALL, 12}, {2, 1, 1, 1, 1, ALL, 14}}},
    // ---- missing files ----
    {"colour table missing", {}, without(tiny(), "color.txt"), "", colour_missing, 255, -1, {}},
    {"drawlog missing", {}, without(tiny(), "salidaF.drw"), "", log_missing, 255, -1, {}},
    {"both missing: the colour table is named", {}, {}, "", colour_missing, 255, -1, {}},
    {"-f alone: empty drawlog name", {"-f"}, tiny(), "", "Error en lectura de archivo - Se espera el archivo \n", 255, -1, {}},
    {"-c names the missing table", {"-cnone.txt"}, tiny(), "", "Error en lectura de archivo - Se espera el archivo none.txt\n", 255, -1, {}},
    {"a folder as colour table", {"-c."}, tiny(), "", "Error en lectura de archivo - Se espera el archivo .\n", 255, -1, {}},
    {"a folder as drawlog", {"-f."}, tiny(), "", "Error en lectura de archivo - Se espera el archivo .\n", 255, -1, {}},
    // ---- help and warnings ----
    {"-h", {"-h"}, tiny(), "", help_text, 255, -1, {}, false},
    {"-?", {"-?"}, tiny(), "", help_text, 255, -1, {}, false},
    {"-hello", {"-hello"}, tiny(), "", help_text, 255, -1, {}, false},
    {"-h -q: the warning for -q", {"-h", "-q"}, tiny(), "", "Warning... invalid parameter -q! \n", 255, -1, {}, false},
    {"-q -h: the help text", {"-q", "-h"}, tiny(), "", help_text, 255, -1, {}, false},
    {"-q -r: the rightmost is named", {"-q", "-r"}, tiny(), "", "Warning... invalid parameter -r! \n", 255, -1, {}, false},
    {"-x 120: the bare number", {"-x", "120"}, tiny(), "", "Warning... invalid parameter 120! \n", 255, -1, {}, false},
    {"-X100: upper case", {"-X100"}, tiny(), "", "Warning... invalid parameter -X100! \n", 255, -1, {}, false},
    {"- alone", {"-"}, tiny(), "", "Warning... invalid parameter -! \n", 255, -1, {}, false},
    {"empty argument", {""}, tiny(), "", "Warning... invalid parameter ! \n", 255, -1, {}, false},
    {"help before a missing file", {"-h"}, {}, "", help_text, 255, -1, {}, false},
    {"warning before a missing file", {"x"}, {}, "", "Warning... invalid parameter x! \n", 255, -1, {}, false},
    // ---- our options ----
    {"--help", {"--help"}, tiny(), "",
     help_text + help_ours_text,
     0, -1, {}, false},
    {"--version", {"--version"}, tiny(), "", "quadrel 3.0.0\n", 0, -1, {}, false},
    {"-h --version", {"-h", "--version"}, tiny(), "", "quadrel 3.0.0\n", 0, -1, {}, false},
    {"unknown --option", {"--colour=red"}, tiny(), "", "Warning... invalid parameter --colour=red! \n", 255, -1, {}, false},
    {"bad --driver value", {"--driver=vga"}, tiny(), "", "Warning... invalid parameter --driver=vga! \n", 255, -1, {}, false},
    {"empty --snapshots", {"--snapshots="}, tiny(), "", "Warning... invalid parameter --snapshots=! \n", 255, -1, {}, false},
    {"--snapshots with --driver=window", {"--driver=window", "--snapshots=snap"}, tiny(), "", "", 255, -1, {}, false,
     nullptr, "--snapshots=snap"},
    {"unwritable snapshot folder", {"--snapshots=plain/snap"}, with(tiny(), {"plain", "a file, not a folder"}), "", "", 255, -1, {},
     false, nullptr, "plain/snap"},
    {"--snapshots alone picks the headless screen", {"-x3", "-y4", "--snapshots=snap"}, tiny(), "", "", 0, 1, shows_frame(1, 3),
     false},
};

// googletest finds this by argument lookup, so it has to stay in the namespace of play_case;
// without it a failing case would be shown as a dump of raw bytes.
void PrintTo(const play_case &c, std::ostream *os)
{
    *os << c.name;
}

class Playback : public testing::TestWithParam<play_case> {};

// Runs one row in a directory of its own, so no case sees another's files or snapshots. Output,
// status and snapshot count are checked with EXPECT and reported together; the pixel checks come
// last, as they depend on the snapshots being there.
TEST_P(Playback, AsTheTableSays)
{
    const play_case &c = GetParam();
    std::string dir = proc_temp_dir("viewer-play");
    for (const file_spec &f : c.files) proc_write_file(dir + "/" + f.name, f.bytes);
    std::vector<std::string> argv = {QUADREL_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Added behind the row's own arguments, whose order among themselves matters: the leftmost
    // interval counts, and the rightmost wrong parameter is named.
    if (c.headless) {
        argv.push_back("--driver=headless");
        // A relative folder, resolved against opt.cwd, hence read back below as dir + "/snap".
        argv.push_back("--snapshots=snap");
    }
    proc_options opt;
    opt.input = c.input;
    opt.cwd = dir;
    // Keeps the result independent of the machine: with a display or an SDL driver from the
    // environment, a row without --driver could start real graphics.
    opt.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    proc_result r = proc_run(argv, opt);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, c.out);
    // Standard error is added to the failure text, since a wrong status is mostly explained there.
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.err) {
        EXPECT_EQ(r.err, c.err);
    }
    // For messages of which the table fixes only a part, here the option or path that must be
    // named.
    if (c.err_has) {
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
    int snaps = proc_count_snapshots(dir + "/snap");
    if (c.waits >= 0) {
        // With -s1 on the tiny example: 4 waits, so 5 snapshots, number 4 at the closing message
        // and number 5 at closegraph.
        EXPECT_EQ(snaps, c.waits + 1) << "key waits + the snapshot at closegraph";
    } else {
        // Holds even where the row passed --snapshots=snap: a missing input file has to end the
        // run before graphics start.
        EXPECT_EQ(snaps, 0) << "no graphics were to be started";
    }

    // One more than the count, so that the 1-based snapshot number is the index; element 0 stays
    // unused. A picture is read at the first check that names it and kept for the later ones.
    std::vector<png_picture> pictures(snaps + 1);
    for (const px_check &p : c.pixels) {
        SCOPED_TRACE("snapshot " + std::to_string(p.snap) + " rect " + std::to_string(p.x) + "," + std::to_string(p.y) +
                     " " + std::to_string(p.w) + "x" + std::to_string(p.h) + " colour " + std::to_string(p.color));
        // These two guard the index into pictures. They are needed although the count was checked
        // above, because EXPECT lets the test go on after a wrong count.
        ASSERT_GE(p.snap, 1);
        ASSERT_LE(p.snap, snaps);
        png_picture &pic = pictures[p.snap];
        if (!pic.ok) {
            char name[32];
            // Four digits with leading zeros, counted from 1: snapshot 3 is /snap/0003.png.
            snprintf(name, sizeof name, "/snap/%04d.png", p.snap);
            pic = png_read_rgb(dir + name);
            ASSERT_TRUE(pic.ok);
            // The offset of a pixel below is y * width + x, so the rectangles mean screen
            // positions only if the picture has the screen's size.
            ASSERT_EQ(pic.width, GFX_WIDTH);
            ASSERT_EQ(pic.height, GFX_HEIGHT);
        }
        const uint32_t want = gfx_palette_rgb(p.color);
        long same = 0, total = 0;
        for (int y = p.y; y < p.y + p.h; ++y)
            for (int x = p.x; x < p.x + p.w; ++x) {
                ++total;
                // The comparison counts as 0 or 1, so same ends as the number of matching pixels.
                same += pic.rgb[(size_t)y * pic.width + x] == want;
            }
        switch (p.mode) {
        // Comparing the counts rather than a flag makes a failure show how many pixels were off.
        case ALL: EXPECT_EQ(same, total); break;
        case ANY: EXPECT_GT(same, 0); break;
        case NONE: EXPECT_EQ(same, 0); break;
        }
    }
    proc_remove_tree(dir);
}

// googletest accepts only letters, digits and underscores in a parameter's name, and each name
// once. The index at the end keeps names apart that differ only in punctuation: "-h" alone becomes
// "_h_" and its index.
INSTANTIATE_TEST_SUITE_P(Cases, Playback, testing::ValuesIn(cases), [](const testing::TestParamInfo<play_case> &i) {
    std::string n = i.param.name;
    // The cast is needed because isalnum() is undefined for negative values other than EOF, which
    // a plain char can hold.
    for (char &ch : n) if (!isalnum((unsigned char)ch)) ch = '_';
    return n + "_" + std::to_string(i.index);
});

// Without --driver and without a display the graphics cannot start: the message, one key, 1.
TEST(PlaybackGraphicsFailure, NoDisplayGivesTheGraphicsError)
{
    std::string dir = proc_temp_dir("viewer-nogfx");
    for (const file_spec &f : tiny()) proc_write_file(dir + "/" + f.name, f.bytes);
    proc_options opt;
    opt.cwd = dir;
    // Answers the "Press any key to halt" that follows the graphics error.
    opt.input = "k";
    opt.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    // No --driver and no --snapshots, since either could select the headless screen and let the
    // run succeed.
    proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4"}, opt);
    EXPECT_EQ(r.out, "Graphics error: Graphics hardware not detected\nPress any key to halt");
    EXPECT_EQ(r.status, 1);
    // With no input at all the key wait ends at the end of standard input.
    opt.input = "";
    // Run without -x and -y as well: the same message is expected whatever the lattice.
    r = proc_run({QUADREL_BIN}, opt);
    EXPECT_EQ(r.out, "Graphics error: Graphics hardware not detected\nPress any key to halt");
    EXPECT_EQ(r.status, 1);
    // The drawlog is opened first: when it is missing too, only its message is printed.
    unlink((dir + "/salidaF.drw").c_str());
    r = proc_run({QUADREL_BIN}, opt);
    // The colour table is still in place, so the drawlog is the file named. The exact comparison
    // also shows that no graphics error was printed, that is, graphics were not tried first.
    EXPECT_EQ(r.out, log_missing);
    EXPECT_EQ(r.status, 255);
    proc_remove_tree(dir);
}

} // namespace
