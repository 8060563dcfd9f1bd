// frames_test.cpp: --frames=A:B in headless playback, seen through the snapshots (one at every
// key wait and one at closegraph): which frames of the tiny example are drawn, where the run
// pauses (the pause rhythm counts every frame of the drawlog, drawn or not), and that reading
// stops after frame B.
#include "graphics.h"
#include "png_read.h"
#include "run_process.h"
#include "case_name.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const std::string examples = QUADREL_EXAMPLES;

// Colours of the three tiny frames, row by row (examples/tiny.drw with tiny_color.txt).
const int tiny_frame[3][3][4] = {
    {{1, 1, 4, 2}, {2, 15, 12, 15}, {1, 4, 2, 12}},
    {{12, 12, 12, 12}, {4, 4, 4, 4}, {1, 1, 1, 1}},
    {{2, 2, 12, 1}, {15, 15, 12, 4}, {2, 2, 2, 2}},
};

// What a snapshot shows in the lattice's place: tiny frame 1..3, or 0 for nothing drawn yet.
// Whether the closing message stands in it is told by `closing`.
struct snap_want {
    int frame;
    bool closing;
};

struct frames_case {
    const char *name;
    std::vector<std::string> args;
    std::vector<snap_want> snaps;   // every snapshot, in order (the last is closegraph's)
    std::string drawlog = "";       // empty: the tiny example
    const char *err_has = nullptr;  // standard error holds this (the drawlog's warning); null: empty
    int status = 0;                 // 2: reading stopped early
};

// Frames 1 and 2 of tiny, then a third that cannot be read (a warning line when it is tried).
std::string two_then_bad()
{
    std::string t = proc_read_file(examples + "/tiny.drw");
    size_t end = 0;
    for (int line = 0; line < 6; ++line) end = t.find('\n', end) + 1;
    return t.substr(0, end) + "x x x x\n";
}

const std::vector<frames_case> cases = {
    // Without --frames: three pauses, the closing wait, closegraph.
    {"all frames", {"-s1"}, {{1, false}, {2, false}, {3, false}, {3, true}, {3, true}}},
    {"from frame 2", {"-s1", "--frames=2:"}, {{2, false}, {3, false}, {3, true}, {3, true}}},
    {"up to frame 2", {"-s1", "--frames=:2"}, {{1, false}, {2, false}, {2, true}, {2, true}}},
    {"frame 2 alone", {"-s1", "--frames=2:2"}, {{2, false}, {2, true}, {2, true}}},
    {"frame 3 alone", {"-s1", "--frames=3:3"}, {{3, false}, {3, true}, {3, true}}},
    {"up to beyond the end", {"-s1", "--frames=1:99"}, {{1, false}, {2, false}, {3, false}, {3, true}, {3, true}}},
    {"from beyond the end: nothing drawn", {"-s1", "--frames=4:"}, {{0, true}, {0, true}}},
    // The rhythm counts the frames not drawn: -s2 pauses after frame 2 whether 1 is drawn or not.
    {"-s2 from frame 2", {"-s2", "--frames=2:"}, {{2, false}, {3, true}, {3, true}}},
    {"-s2 from frame 3: frame 2 is not drawn, no pause", {"-s2", "--frames=3:"}, {{3, true}, {3, true}}},
    // -t2 turns to a pause after every frame at frame 2, drawn or not.
    {"-t2 from frame 3", {"-t2", "--frames=3:"}, {{3, false}, {3, true}, {3, true}}},
    {"-t3 up to frame 2: no pause", {"-t3", "--frames=:2"}, {{2, true}, {2, true}}},
    // Reading stops after frame B: the bad third frame is never looked at.
    {"the frame after the last is never read", {"-s1", "--frames=:2"}, {{1, false}, {2, false}, {2, true}, {2, true}},
     two_then_bad()},
    {"without an end it is read and stops the run", {"-s1", "--frames=2:"}, {{2, false}, {2, true}, {2, true}}, two_then_bad(),
     "quadrel: salidaF.drw:7:1: ", 2},
};

void PrintTo(const frames_case &c, std::ostream *os) { *os << c.name; }

class Frames : public testing::TestWithParam<frames_case> {};

// The lattice area of snapshot `pic` against what it must show; the closing message's row.
void check_snapshot(const png_picture &pic, const snap_want &w, int index)
{
    SCOPED_TRACE("snapshot " + std::to_string(index));
    ASSERT_TRUE(pic.ok);
    ASSERT_EQ(pic.width, GFX_WIDTH);
    ASSERT_EQ(pic.height, GFX_HEIGHT);
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 4; ++j) {
            int want = w.frame ? tiny_frame[w.frame - 1][i - 1][j - 1] : 0;
            EXPECT_EQ(pic.rgb[(size_t)i * pic.width + j], gfx_palette_rgb(want)) << "cell " << i << "," << j;
        }
    // The closing message is drawn in colour 12 from (165, 450).
    long red = 0;
    for (int y = 450; y < 458; ++y)
        for (int x = 165; x < 165 + 35 * 8; ++x) red += pic.rgb[(size_t)y * pic.width + x] == gfx_palette_rgb(12);
    EXPECT_EQ(red > 0, w.closing) << "closing message";
}

TEST_P(Frames, DrawnAndPausedAsTheTableSays)
{
    const frames_case &c = GetParam();
    std::string dir = proc_temp_dir("viewer-frames");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_write_file(dir + "/salidaF.drw", c.drawlog.empty() ? proc_read_file(examples + "/tiny.drw") : c.drawlog);
    std::vector<std::string> argv = {QUADREL_BIN, "-x3", "-y4", "--driver=headless", "--snapshots=snap"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    proc_options o;
    o.cwd = dir;
    o.input = "abcdefgh";   // more keys than waits: each wait takes one
    proc_result r = proc_run(argv, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.err_has) {
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.err, "");
    }
    std::vector<std::string> names = proc_list_dir(dir + "/snap");
    ASSERT_EQ(names.size(), c.snaps.size());
    for (size_t k = 0; k < names.size(); ++k) {
        char want[32];
        snprintf(want, sizeof want, "%04zu.png", k + 1);
        ASSERT_EQ(names[k], want);
        check_snapshot(png_read_rgb(dir + "/snap/" + names[k]), c.snaps[k], (int)k + 1);
    }
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, Frames, testing::ValuesIn(cases), case_name());

} // namespace
