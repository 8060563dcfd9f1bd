// player_test.cpp: --player on the headless screen, driven by key scripts on standard input:
// the frame every snapshot shows (one at each key wait, so one after every key acted on) is
// compared pixel for pixel with the sequential playback's snapshot of that frame; steps, pages,
// first and last, typed numbers, the -s/-t pauses with their prompt, q; going back through a
// pipe's memory (QUADREL_PLAYER_MEMORY) and its limit, through gzip, zstd and xz files by their
// restart from the start or from their restart points (QUADREL_RESTART_SPACING: a gzip member
// of many blocks, gzip members, zstd frames, xz blocks), and through a plain file's index with
// almost nothing kept; the drawlog's messages given once, as the sequential playback gives them
// (a compressed file's fault too, read again from a restart point); the options --player
// refuses.
#include "case_name.h"
#include "compress.h"
#include "graphics.h"
#include "png_read.h"
#include "run_process.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string examples = QUADREL_EXAMPLES;
enum { FRAMES = 25, SIDE = 10 };
// One 10 x 10 frame in memory: its values, its row pointers and the record's room.
const int frame_bytes = SIDE * SIDE * 4 + SIDE * 8 + 64;

// Frames (25 unless asked) of 10 x 10 values 0..3 (four colours of tiny_color.txt), each unlike
// the others; `pad` blanks at the end of each frame's last line make the data long (more than a
// stream's block for the restart points) without changing a picture.
std::string drawlog_text(int frames = FRAMES, size_t pad = 0)
{
    std::string t;
    unsigned seed = 11;
    for (int f = 0; f < frames; ++f)
        for (int i = 0; i < SIDE; ++i) {
            for (int j = 0; j < SIDE; ++j) {
                seed = seed * 1103515245u + 12345u;
                t += (char)('0' + (seed >> 16) % 4);
                if (j + 1 == SIDE && i + 1 == SIDE) t.append(pad, ' ');
                t += j + 1 < SIDE ? ' ' : '\n';
            }
        }
    return t;
}

const char *const lattice_args[] = {"-x10", "-y10", "-e2", "-ccolor.txt", "--driver=headless", "--snapshots=snap"};

std::vector<std::string> base_argv(const std::string &drawlog)
{
    std::vector<std::string> a = {QUADREL_BIN, "-f" + drawlog};
    a.insert(a.end(), std::begin(lattice_args), std::end(lattice_args));
    return a;
}

std::vector<png_picture> snapshots(const std::string &dir)
{
    std::vector<png_picture> out;
    for (const std::string &n : proc_list_dir(dir + "/snap")) out.push_back(png_read_rgb(dir + "/snap/" + n));
    return out;
}

// The prompt's row (from y = 445) holds something other than black.
bool prompt_row_used(const png_picture &p)
{
    for (size_t k = (size_t)445 * p.width; k < (size_t)461 * p.width; ++k)
        if (p.rgb[k] != gfx_palette_rgb(0)) return true;
    return false;
}

// The sequential playback's picture of every frame: -s1 pauses at each, prompt shown.
const std::vector<png_picture> &reference(int frames = FRAMES)
{
    static std::vector<png_picture> refs[2];
    std::vector<png_picture> &ref = refs[frames == FRAMES ? 0 : 1];
    if (!ref.empty()) return ref;
    std::string dir = proc_temp_dir("player-ref");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_write_file(dir + "/d.drw", drawlog_text(frames));
    std::vector<std::string> argv = base_argv("d.drw");
    argv.push_back("-s1");
    proc_options o;
    o.cwd = dir;
    o.input = std::string((size_t)frames, 'x');
    proc_result r = proc_run(argv, o);
    EXPECT_EQ(r.status, 0) << r.err;
    ref = snapshots(dir);
    EXPECT_EQ(ref.size(), (size_t)frames + 2);   // the pauses, the closing wait, closegraph
    ref.resize((size_t)frames);
    proc_remove_tree(dir);
    return ref;
}

enum source_kind { PLAIN, PIPE, GZIP, ZSTD, XZ, GZIP_BLOCKS, GZIP_MEMBERS, ZSTD_FRAMES, XZ_BLOCKS };

struct player_case {
    const char *name;
    std::vector<std::string> args;
    std::string keys;
    // The frame each wait's snapshot shows, a negative number when the -s/-t prompt stands
    // there too; the closing wait's and closegraph's pictures show the last of them.
    std::vector<int> frames;
    source_kind source = PLAIN;
    long memory = 0;   // QUADREL_PLAYER_MEMORY, 0: not set
    int length = FRAMES;   // frames in the drawlog
    long spacing = 0;      // QUADREL_RESTART_SPACING, 0: not set
};

const std::string left = "\x1b[D", right = "\x1b[C", pgup = "\x1b[5~", pgdn = "\x1b[6~", home = "\x1b[H",
                  end = "\x1b[F";

const std::vector<player_case> cases = {
    {"plays to the last frame and stays there", {}, "", {25}},
    {"steps back and on", {}, left + "," + "." + right, {25, 24, 23, 24, 25}},
    {"a step past either end stays there", {}, right + "." + "g" + left + ",", {25, 25, 25, 1, 1, 1}},
    {"pages", {}, "g" + pgdn + pgdn + pgdn + pgup, {25, 1, 11, 21, 25, 15}},
    {"first and last", {}, "g" + end + home + "G", {25, 1, 25, 1, 25}},
    {"a typed number and Enter, past the end the last", {}, "g7\r12\n99\r0\r", {25, 1, 1, 7, 7, 7, 12, 12, 12, 25, 25, 1}},
    {"Backspace takes back a digit", {}, "g19\x7f" "2\r", {25, 1, 1, 1, 1, 1, 12}},
    {"another key forgets the digits", {}, "g3x\r", {25, 1, 1, 1, 1}},
    {"q ends at once", {}, "gq..", {25, 1}},
    {"Escape ends at once", {}, "g\x1b" "x.", {25, 1}},
    {"the rate keys change no frame", {}, "g++-", {25, 1, 1, 1, 1}},
    {"-s10 pauses at every tenth with the prompt; Space plays on", {"-s10"}, "  ", {-10, -20, 25}},
    {"keys at a pause act as always", {"-s10"}, left + " " + " ", {-10, 9, -10, -20}},
    {"-t5 pauses at 5, then at every frame played", {"-t5"}, " . ", {-5, -6, 7, -8}},
    {"Space at the last frame stays there", {}, " " + left + " ", {25, 25, 24, 25}},
    // A pipe keeps what its memory holds: five frames here.
    {"a pipe goes back through its memory", {}, left + left + left + pgup, {25, 24, 23, 22, 12}, PIPE},
    {"a pipe cannot go back past its memory", {}, left + left + left + pgup + home + right, {25, 24, 23, 22, 21, 21, 22},
     PIPE, 5 * frame_bytes},
    {"a pipe's memory keeps the newest frame at least", {}, left + "g", {25, 25, 25}, PIPE, 1},
    {"a gzip file goes back from the start", {}, home + pgdn + "7\r" + end + left, {25, 1, 11, 11, 7, 25, 24}, GZIP,
     5 * frame_bytes},
    {"a zstd file goes back from the start", {}, "g" + right + right + "20\r" + left, {25, 1, 2, 3, 3, 3, 20, 19}, ZSTD,
     2 * frame_bytes},
    {"an xz file goes back from the start", {}, pgup + pgup + end, {25, 15, 5, 25}, XZ, 1},
    {"an xz file steps back through the frames read on the way", {}, end + left + left + left + left + right + home + end +
     left, {25, 25, 24, 23, 22, 21, 22, 1, 25, 24}, XZ, 3 * frame_bytes},
    {"a gzip file with memory for one frame steps back", {}, left + left + right + pgup, {25, 24, 23, 24, 14}, GZIP, 1},
    // Restart points every 64 KiB or at the next place after it (a frame is 40 KB here; the
    // members' spacing is their size, so that their starts are the points): with memory for one
    // frame, every frame shown again is decoded from the last point before it.
    {"a gzip member goes back from its restart points", {}, left + left + pgup + "3\r" + right + home + end + left,
     {25, 24, 23, 13, 13, 3, 4, 1, 25, 24}, GZIP_BLOCKS, 1, FRAMES, 65536},
    {"a gzip member reads the frames from its point on the way", {}, pgup + left + left + left + left + pgup + right,
     {25, 15, 14, 13, 12, 11, 1, 2}, GZIP_BLOCKS, 3 * frame_bytes, FRAMES, 65536},
    {"gzip members go back from their starts", {}, pgup + left + "7\r" + left + left + home + right,
     {25, 15, 14, 14, 7, 6, 5, 1, 2}, GZIP_MEMBERS, 1, FRAMES, 140700},
    {"zstd frames go back from their starts", {}, left + pgup + "9\r" + left + right + home + end,
     {25, 24, 14, 14, 9, 8, 9, 1, 25}, ZSTD_FRAMES, 2 * frame_bytes, FRAMES, 65536},
    {"xz blocks go back from their starts", {}, left + left + pgup + "5\r" + left + home + right + end,
     {25, 24, 23, 13, 13, 5, 4, 1, 2, 25}, XZ_BLOCKS, 1, FRAMES, 65536},
    // Far ahead by the index, back, then on in order again from the last frame read in order.
    {"a long file: far ahead, back and on in order", {"-s10"}, "200\r" + left + "20\r" + right + "75\r" + home,
     {-10, 10, 10, 10, 200, 199, 199, 199, 20, 21, 21, 21, 75, 1}, PLAIN, 0, 200},
    {"a plain file goes back by its index", {}, "g" + right + end + pgup + "13\r", {25, 1, 2, 25, 15, 15, 15, 13}, PLAIN, 1},
};

void PrintTo(const player_case &c, std::ostream *os) { *os << c.name; }

class Player : public testing::TestWithParam<player_case> {};

TEST_P(Player, EveryKeyShowsTheSequentialFrame)
{
    const player_case &c = GetParam();
    const std::vector<png_picture> &ref = reference(c.length);
    ASSERT_EQ(ref.size(), (size_t)c.length);
    std::string dir = proc_temp_dir("player");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    // The data with restart points is about 1 MB: four of the stream's blocks.
    const bool points = c.source >= GZIP_BLOCKS;
    const std::string text = drawlog_text(c.length, points ? 40000 : 0);
    std::string name = "d.drw";
    switch (c.source) {
    case PLAIN: proc_write_file(dir + "/d.drw", text); break;
    case PIPE: name = "fifo"; ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0); break;
    case GZIP: proc_write_file(dir + "/d.drw", tc_compress(TC_GZIP, text)); break;
    case ZSTD: proc_write_file(dir + "/d.drw", tc_compress(TC_ZSTD, text)); break;
    case XZ: proc_write_file(dir + "/d.drw", tc_compress(TC_XZ, text)); break;
    case GZIP_BLOCKS: proc_write_file(dir + "/d.drw", tc_gzip_with(text, 6, 1)); break;
    // pieces of three frames and a half, so that a point falls inside a frame
    case GZIP_MEMBERS: proc_write_file(dir + "/d.drw", tc_compress_each(TC_GZIP, text, 140700)); break;
    case ZSTD_FRAMES: proc_write_file(dir + "/d.drw", tc_compress_each(TC_ZSTD, text, 140700)); break;
    case XZ_BLOCKS: proc_write_file(dir + "/d.drw", tc_xz_blocks(text, 140700)); break;
    }
    std::thread writer;
    if (c.source == PIPE)
        writer = std::thread([&] {
            int fd = open((dir + "/fifo").c_str(), O_WRONLY);
            if (fd < 0) return;
            for (size_t k = 0; k < text.size();) {
                ssize_t n = write(fd, text.data() + k, text.size() - k);
                if (n <= 0) break;
                k += (size_t)n;
            }
            close(fd);
        });
    std::vector<std::string> argv = base_argv(name);
    argv.push_back("--player");
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    proc_options o;
    o.cwd = dir;
    o.input = c.keys;
    if (c.memory) o.set_env.push_back("QUADREL_PLAYER_MEMORY=" + std::to_string(c.memory));
    else o.unset_env.push_back("QUADREL_PLAYER_MEMORY");
    if (c.spacing) o.set_env.push_back("QUADREL_RESTART_SPACING=" + std::to_string(c.spacing));
    else o.unset_env.push_back("QUADREL_RESTART_SPACING");
    o.timeout_seconds = 60;
    proc_result r = proc_run(argv, o);
    if (writer.joinable()) writer.join();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    std::vector<png_picture> snaps = snapshots(dir);
    std::vector<int> want = c.frames;
    want.push_back(std::abs(want.back()));   // the closing wait
    want.push_back(std::abs(want.back()));   // closegraph
    ASSERT_EQ(snaps.size(), want.size());
    for (size_t k = 0; k < snaps.size(); ++k) {
        SCOPED_TRACE("snapshot " + std::to_string(k + 1) + ", frame " + std::to_string(want[k]));
        const int frame = std::abs(want[k]);
        ASSERT_TRUE(frame >= 1 && frame <= c.length);
        const png_picture &ref_pic = ref[(size_t)frame - 1];
        // Above the prompt's row the picture is the sequential playback's; the prompt's row holds
        // the prompt (the same one) at a pause, nothing at another wait.
        EXPECT_TRUE(png_same_rows(snaps[k], ref_pic, 0, 440));
        if (k + 2 >= snaps.size()) continue;   // the closing message stands there
        if (want[k] < 0) {
            EXPECT_TRUE(png_same_rows(snaps[k], ref_pic, 0, GFX_HEIGHT));
        } else {
            EXPECT_FALSE(prompt_row_used(snaps[k]));
        }
    }
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, Player, testing::ValuesIn(cases), case_name());

// A drawlog's end tells its messages once, the same lines as the sequential playback, however
// often the player goes to the end and back.
TEST(PlayerEnd, TheDrawlogsMessagesAreTheSequentialOnesOnce)
{
    const std::string ends[] = {"1 2 3\n", "1 2 x\n", "\n"};
    // 25 frames played to the end in order; 200 frames, the end found by the background index
    // (the player stands at frame 10 and goes to the last from there).
    const struct {
        int frames;
        std::vector<std::string> args;
        std::vector<std::string> keys;
    } runs[] = {
        {25, {}, {"", "g" + end + home + "G" + left + "G"}},
        {200, {"-s10"}, {"G", "G" + home + end}},
    };
    for (const auto &run : runs)
    for (const std::string &tail : ends) {
        for (const std::string &keys : run.keys) {
            SCOPED_TRACE(tail + " keys " + keys + " frames " + std::to_string(run.frames));
            std::string dir = proc_temp_dir("player-end");
            proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
            proc_write_file(dir + "/d.drw", drawlog_text(run.frames) + tail);
            proc_options o;
            o.cwd = dir;
            o.input = "";
            std::vector<std::string> seq_argv = base_argv("d.drw");
            seq_argv.insert(seq_argv.end(), run.args.begin(), run.args.end());
            proc_result seq = proc_run(seq_argv, o);
            std::vector<std::string> argv = seq_argv;
            argv.push_back("--player");
            o.input = keys;
            proc_result ply = proc_run(argv, o);
            // Reading that stops at the 'x' ends both with status 2.
            EXPECT_EQ(seq.status, tail == "1 2 x\n" ? 2 : 0);
            EXPECT_EQ(ply.status, seq.status);
            EXPECT_EQ(ply.out, seq.out);
            EXPECT_EQ(ply.err, seq.err);
            if (tail != "\n") {
                EXPECT_NE(seq.err, "");
            }
            proc_remove_tree(dir);
        }
    }
}

// A compressed drawlog corrupt after a restart point: the player, standing at frame 10, goes to
// the last frame through the background index, so that the fault is read from the last point
// before it, and tells it in the same words and at the same place as the sequential playback.
TEST(PlayerEnd, ACompressedFaultAfterARestartPointIsTheSequentialMessage)
{
    const std::string text = drawlog_text(200, 5000);   // about 1 MB: four of the stream's blocks
    std::string gzip = tc_gzip_with(text, 6, 1), zstd = tc_compress_each(TC_ZSTD, text, 140700),
                xz = tc_xz_blocks(text, 140700);
    gzip[gzip.size() * 9 / 10] ^= 0x55;
    zstd[zstd.size() - tc_compress(TC_ZSTD, text.substr(text.size() / 140700 * 140700)).size()] ^= 0x01;   // last frame's magic
    // The last block's check, just before the index (whose size the footer's backward size gives).
    const size_t footer = xz.size() - 12;
    const uint32_t backward = (uint32_t)(unsigned char)xz[footer + 4] | (uint32_t)(unsigned char)xz[footer + 5] << 8 |
                              (uint32_t)(unsigned char)xz[footer + 6] << 16 | (uint32_t)(unsigned char)xz[footer + 7] << 24;
    xz[footer - (backward + 1) * 4 - 1] ^= 0x10;
    // What gzip's damaged block decodes to before its check fails holds a number too large for a
    // float, drawn white: the line at the end of the sequential run, which drew that frame.
    const struct {
        const char *name;
        std::string data;
        const char *seq_misses;   // the sequential playback's last line, exactly, or ""
    } files[] = {{"gzip", gzip,
                  "quadrel: color.txt: 1 % of the cells of 1 frame matched no entry and were drawn white (first: "
                  "frame 181 row 1 col 5 = +INF); see --make-colours=auto\n"},
                 {"zstd", zstd, ""},
                 {"xz", xz, ""}};
    for (const auto &f : files) {
        SCOPED_TRACE(f.name);
        std::string dir = proc_temp_dir("player-fault");
        proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
        proc_write_file(dir + "/d.drw", f.data);
        proc_options o;
        o.cwd = dir;
        o.set_env.push_back("QUADREL_RESTART_SPACING=65536");
        o.set_env.push_back("QUADREL_PLAYER_MEMORY=1");
        std::vector<std::string> seq_argv = base_argv("d.drw");
        seq_argv.push_back("-s10");
        proc_result seq = proc_run(seq_argv, o);
        std::vector<std::string> argv = seq_argv;
        argv.push_back("--player");
        o.input = "G" + left + "G";
        proc_result ply = proc_run(argv, o);
        // A decoding error ends both with status 2.
        EXPECT_EQ(seq.status, 2);
        EXPECT_EQ(ply.status, 2);
        EXPECT_EQ(ply.out, seq.out);
        EXPECT_NE(seq.err, "");
        EXPECT_NE(seq.err.find(std::string(f.name) + " decoding failed after "), std::string::npos) << seq.err;
        // The damaged data the decoder gave before its fault may shift frames, or hold values that
        // match no entry; the player, which goes to the end by the index, does not read those
        // frames in order, so those lines are the sequential playback's alone.
        std::string seq_end = seq.err;
        if (size_t at = seq_end.find(" are shifted"); at != std::string::npos) seq_end.erase(0, seq_end.find('\n', at) + 1);
        const std::string misses = f.seq_misses;
        if (!misses.empty()) {
            const bool ends = seq_end.size() >= misses.size() &&
                              seq_end.compare(seq_end.size() - misses.size(), misses.size(), misses) == 0;
            EXPECT_TRUE(ends) << "the sequential playback's standard error does not end with\n" << misses << seq.err;
            if (ends) seq_end.resize(seq_end.size() - misses.size());
        }
        EXPECT_EQ(ply.err, seq_end);
        proc_remove_tree(dir);
    }
}

// An interrupt at a key wait, the background index running or done, ends the run as always:
// 130, nothing left behind on standard error.
TEST(PlayerSignal, AnInterruptAtAKeyWaitEndsTheRunWith130)
{
    std::string dir = proc_temp_dir("player-signal");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_write_file(dir + "/d.drw", drawlog_text(2000));
    std::vector<std::string> argv = base_argv("d.drw");
    argv.push_back("--player");
    argv.push_back("-s5");
    proc_options o;
    o.cwd = dir;
    o.keep_stdin_open = true;   // the player waits at the pause after frame 5
    o.signal = SIGINT;
    o.signal_after = 0.3;
    o.timeout_seconds = 30;
    proc_result r = proc_run(argv, o);
    EXPECT_TRUE(r.signal_sent);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    proc_remove_tree(dir);
}

struct refusal_case {
    const char *name;
    std::vector<std::string> args;
    std::string err;
};

const std::vector<refusal_case> refusals = {
    {"export", {"--player", "--export=x.gif"},
     "quadrel: --player: the export records every frame without keys; leave out --export or --player\n"},
    {"frames", {"--player", "--frames=2:"},
     "quadrel: --player: the player goes to any frame itself; leave out --frames or --player\n"},
    {"a value", {"--player=1"}, ""},
};

void PrintTo(const refusal_case &c, std::ostream *os) { *os << c.name; }

class PlayerRefuses : public testing::TestWithParam<refusal_case> {};

TEST_P(PlayerRefuses, WithAWarningLineAnd255)
{
    const refusal_case &c = GetParam();
    std::string dir = proc_temp_dir("player-refuse");
    proc_write_file(dir + "/d.drw", drawlog_text());
    std::vector<std::string> argv = {QUADREL_BIN, "-fd.drw", "--driver=headless"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    proc_options o;
    o.cwd = dir;
    proc_result r = proc_run(argv, o);
    EXPECT_EQ(r.status, 255);
    if (c.err.empty()) {
        EXPECT_EQ(r.out, "Warning... invalid parameter --player=1! \n");
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(proc_list_dir(dir) == std::vector<std::string>{"d.drw"});
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlayerRefuses, testing::ValuesIn(refusals), case_name());

} // namespace
