// player_store_test.cpp: the player's frame store in steady playback of a plain file: its peak
// memory does not grow with the frames played (the memory of frames let go serves the next); the
// frames played at once on the headless screen (read ahead on a thread) and those read again
// from their starts (by offset in a plain file, by the recorded place where CR bytes were
// dropped) show the sequential playback's pictures.
#include "graphics.h"
#include "png_read.h"
#include "run_process.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const std::string examples = QUADREL_EXAMPLES;

// Frames of side x side lone digits (0..9 when `values` is 10), `nl` ending each line.
std::string digits_drawlog(int frames, int side, int values, const std::string &nl)
{
    std::string t;
    unsigned seed = 17;
    for (int f = 0; f < frames; ++f)
        for (int i = 0; i < side; ++i)
            for (int j = 0; j < side; ++j) {
                seed = seed * 1103515245u + 12345u;
                t += (char)('0' + (seed >> 16) % (unsigned)values);
                t += j + 1 < side ? std::string(" ") : nl;
            }
    return t;
}

// Writes `frames` frames of 100 x 100 lone digits to `path` a frame at a time, so that this
// process does not grow by the file.
void write_big_drawlog(const std::string &path, int frames)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (int k = 0; k < frames; k += 16) {
        const std::string part = digits_drawlog(16, 100, 10, "\n");
        ASSERT_EQ(fwrite(part.data(), 1, part.size(), f), part.size());
    }
    fclose(f);
}

// The peak memory of the player standing at a pause after `frames` frames of 100 x 100.
long player_peak_after(const std::string &dir, int frames)
{
    write_big_drawlog(dir + "/d.drw", frames);
    proc_options o;
    o.cwd = dir;
    o.input = "";
    o.unset_env.push_back("QUADREL_PLAYER_MEMORY");
    o.timeout_seconds = 120;
    proc_result r = proc_run({QUADREL_BIN, "-fd.drw", "-ccolor.txt", "-x100", "-y100", "--driver=headless",
                              "--player", "-s" + std::to_string(frames)},
                             o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.maxrss_kb;
}

TEST(PlayerStore, SteadyPlaybackTakesNoMoreMemoryForMoreFrames)
{
    const std::string dir = proc_temp_dir("player-store");
    proc_write_file(dir + "/color.txt", "[0,3)1\n[3,6)14\n[6,9)10\n[9,10]12\n");
    const long few = player_peak_after(dir, 608);
    const long many = player_peak_after(dir, 3008);
    ASSERT_GT(few, 0);
    // 2400 frames more: 98 MB if each took memory of its own (a frame's matrix is 41 KB).
    EXPECT_LT(many - few, 24 * 1024) << "peak " << few << " kB after 608 frames, " << many << " kB after 3008";
    proc_remove_tree(dir);
}

std::vector<png_picture> snapshots(const std::string &dir)
{
    std::vector<png_picture> out;
    for (const std::string &n : proc_list_dir(dir + "/snap")) out.push_back(png_read_rgb(dir + "/snap/" + n));
    return out;
}

const std::string left = "\x1b[D", right = "\x1b[C", pgup = "\x1b[5~", home = "\x1b[H", end = "\x1b[F";

struct again_case {
    const char *name;
    std::string nl;          // line ends of the drawlog
    std::string args;        // one more option
    std::string keys;
    std::vector<int> frames; // the frame each key wait's snapshot shows
    long memory;             // QUADREL_PLAYER_MEMORY, 0: not set
};

enum { FRAMES = 90, SIDE = 10 };

const again_case again_cases[] = {
    {"played at once to a pause, then back through the frames played", "\n", "-s60",
     left + left + pgup + "30\r" + right + home + right, {60, 59, 58, 48, 48, 48, 30, 31, 1, 2}, 0},
    {"played at once to the end, then back", "\n", "-s1000", left + pgup + "5\r" + end + left,
     {90, 89, 79, 79, 5, 90, 89}, 0},
    {"CR LF lines, read again by their places", "\r\n", "-s60", left + pgup + "7\r" + right + end + left,
     {60, 59, 49, 49, 7, 8, 90, 89}, 1},
    {"CR LF lines, played at once to the end", "\r\n", "-s1000", pgup + left + home, {90, 80, 79, 1}, 0},
};

class PlayerAgain : public testing::TestWithParam<again_case> {};

void PrintTo(const again_case &c, std::ostream *os) { *os << c.name; }

TEST_P(PlayerAgain, EveryFrameShownIsTheSequentialOne)
{
    const again_case &c = GetParam();
    const std::string dir = proc_temp_dir("player-again");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_write_file(dir + "/d.drw", digits_drawlog(FRAMES, SIDE, 4, c.nl));
    const std::vector<std::string> common = {QUADREL_BIN, "-fd.drw", "-x10", "-y10", "-e2", "-ccolor.txt",
                                             "--driver=headless", "--snapshots=snap"};
    proc_options o;
    o.cwd = dir;
    o.timeout_seconds = 60;
    o.unset_env.push_back("QUADREL_PLAYER_MEMORY");
    // The sequential playback's picture of every frame: a pause at each.
    std::vector<std::string> seq = common;
    seq.push_back("-s1");
    o.input = std::string(FRAMES, 'x');
    proc_result s = proc_run(seq, o);
    ASSERT_EQ(s.status, 0) << s.err;
    std::vector<png_picture> ref = snapshots(dir);
    ASSERT_EQ(ref.size(), (size_t)FRAMES + 2);
    proc_remove_tree(dir + "/snap");

    std::vector<std::string> ply = common;
    ply.push_back("--player");
    ply.push_back(c.args);
    o.input = c.keys;
    o.unset_env.clear();
    if (c.memory) o.set_env.push_back("QUADREL_PLAYER_MEMORY=" + std::to_string(c.memory));
    else o.unset_env.push_back("QUADREL_PLAYER_MEMORY");
    proc_result p = proc_run(ply, o);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "");
    std::vector<png_picture> shots = snapshots(dir);
    ASSERT_EQ(shots.size(), c.frames.size() + 2);   // the closing wait and closegraph besides
    for (size_t k = 0; k < c.frames.size(); ++k) {
        SCOPED_TRACE("snapshot " + std::to_string(k + 1) + ", frame " + std::to_string(c.frames[k]));
        // Above the prompt's row: the sequential picture of that frame.
        EXPECT_TRUE(png_same_rows(shots[k], ref[(size_t)c.frames[k] - 1], 0, 440));
    }
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlayerAgain, testing::ValuesIn(again_cases),
                         [](const testing::TestParamInfo<again_case> &i) { return "case" + std::to_string(i.index); });

} // namespace
