// compressed_test.cpp: quadrel, mtx_tool and Ini on gzip, zstd and xz files, as processes.
// Each case of the table writes the drawlog and the colour table (plain or compressed: whole,
// as concatenated members, cut short, corrupt), plays headless, and compares standard output,
// standard error byte for byte, the exit status and the picture of the closing snapshot. Matrix
// files and quad.ini go through mtx_tool. A decompression bomb plays under an address-space
// limit far below what it expands to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compress.h"
#include "graphics.h"
#include "png_read.h"
#include "run_process.h"

namespace {

const std::string examples = QUADREL_EXAMPLES;
const std::string tiny_log = proc_read_file(examples + "/tiny.drw");          // 3 frames of 3 x 4
const std::string tiny_colours = proc_read_file(examples + "/tiny_color.txt"); // 7 entries

// Colours of the three tiny frames with the tiny colour table, row by row.
const int tiny_frame[3][3][4] = {
    {{1, 1, 4, 2}, {2, 15, 12, 15}, {1, 4, 2, 12}},
    {{12, 12, 12, 12}, {4, 4, 4, 4}, {1, 1, 1, 1}},
    {{2, 2, 12, 1}, {15, 15, 12, 4}, {2, 2, 2, 2}},
};

// The text's first `split` bytes and the rest as two members, frames or streams.
std::string two_members(tc_format f, const std::string &text, size_t split)
{
    return tc_compress(f, text.substr(0, split)) + tc_compress(f, text.substr(split));
}

// The text flushed after its first `split` bytes, and nothing after that flush: what a writer
// that was stopped there has left.
std::string cut_after(tc_format f, const std::string &text, size_t split)
{
    return tc_compress_pieces(f, {text.substr(0, split), text.substr(split)}, false)[0];
}

// Whole data followed by a member whose first block is damaged before it yields a byte: gzip's
// block type made the reserved one, zstd's block type the reserved one, xz's header check wrong.
std::string damaged_second(tc_format f, const std::string &first, const std::string &second)
{
    std::string bad = tc_compress(f, second);
    if (f == TC_GZIP) bad[10] = 0x07;
    else if (f == TC_ZSTD) bad[6] |= 0x06;
    else bad[8] ^= 0x01;
    return tc_compress(f, first) + bad;
}

struct play_case {
    std::string name;
    std::string log, colours; // the bytes of salidaF.drw and color.txt
    int frame;                // tiny frame on the closing snapshot (1..3), 0: the screen's lattice unchecked
    std::string err;          // standard error, exactly
};

std::vector<play_case> play_cases()
{
    std::vector<play_case> v;
    const std::string where7 = "quadrel: salidaF.drw:7:1: reading stopped: read error: ";
    for (tc_format f : {TC_GZIP, TC_ZSTD, TC_XZ}) {
        const std::string n = tc_name(f);
        const std::string cut_reason = f == TC_XZ ? "unexpected end of input" : "unexpected end of file";
        v.push_back({n + " drawlog", tc_compress(f, tiny_log), tiny_colours, 3, ""});
        v.push_back({n + " drawlog of two members cut inside a frame and a number", two_members(f, tiny_log, 39),
                     tiny_colours, 3, ""});
        v.push_back({n + " drawlog cut after two frames", cut_after(f, tiny_log, 56), tiny_colours, 2,
                     where7 + n + " decoding failed after 56 decompressed bytes: " + cut_reason + "\n"});
        v.push_back({n + " drawlog with a damaged third member", damaged_second(f, tiny_log.substr(0, 56), "9 9 9 9\n"),
                     tiny_colours, 2,
                     where7 + n + " decoding failed after 56 decompressed bytes: " +
                         (f == TC_GZIP ? "invalid block type" : f == TC_ZSTD ? "Data corruption detected"
                                                                              : "compressed data is corrupt") + "\n"});
        v.push_back({n + " colour table", tiny_log, tc_compress(f, tiny_colours), 3, ""});
        v.push_back({n + " colour table of two members", tiny_log, two_members(f, tiny_colours, 13), 3, ""});
        // Its one whole entry leaves most values in none: the line at the end of the run says so.
        v.push_back({n + " colour table cut inside its second entry", tiny_log, cut_after(f, tiny_colours, 16), 0,
                     "quadrel: color.txt:2:5: entry 2: expected the separator, but the file could not be read: " + n +
                         " decoding failed after 16 decompressed bytes: " + cut_reason + "\n"
                         "quadrel: color.txt: 77 % of the cells of 3 frames matched no entry and were drawn white "
                         "(first: frame 1 row 1 col 3 = 1); see --make-colours=auto\n"});
        v.push_back({n + " drawlog and colour table", tc_compress(f, tiny_log), tc_compress(f, tiny_colours), 3, ""});
    }
    v.push_back({"plain files as before", tiny_log, tiny_colours, 3, ""});
    return v;
}

TEST(CompressedFiles, PlaybackTable)
{
    std::string dir = proc_temp_dir("compressed-play");
    for (const play_case &c : play_cases()) {
        proc_remove_tree(dir + "/snap");
        proc_write_file(dir + "/salidaF.drw", c.log);
        proc_write_file(dir + "/color.txt", c.colours);
        proc_options o;
        o.cwd = dir;
        proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4", "--driver=headless", "--snapshots=snap"}, o);
        // A drawlog whose reading stops at a decoding error ends with status 2.
        EXPECT_EQ(r.status, c.err.find("reading stopped") != std::string::npos ? 2 : 0) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        // the closing message's key wait, then closegraph
        EXPECT_EQ(proc_list_dir(dir + "/snap"), (std::vector<std::string>{"0001.png", "0002.png"})) << c.name;
        if (c.frame == 0) continue;
        png_picture pic = png_read_rgb(dir + "/snap/0001.png");
        ASSERT_TRUE(pic.ok) << c.name;
        for (int i = 1; i <= 3; ++i)
            for (int j = 1; j <= 4; ++j)
                EXPECT_EQ(pic.rgb[(size_t)i * pic.width + j], gfx_palette_rgb(tiny_frame[c.frame - 1][i - 1][j - 1]))
                    << c.name << ": cell " << i << ", " << j;
    }
    proc_remove_tree(dir);
}

// Matrix files and quad.ini: the same output as the plain file, or the message of a cut one.
TEST(CompressedFiles, MatrixFilesAndSettings)
{
    struct tool_case {
        std::string name, file, bytes;
        std::vector<std::string> args;
        std::string out, err;
        int status;
    };
    const std::string matrix = "2 3\n1 2 3\n4 5 6\n";
    const std::string printed = "2 3 0\n[1.00\t2.00\t3.00\t]\n[4.00\t5.00\t6.00\t]\n\n";
    std::vector<tool_case> cases;
    for (tc_format f : {TC_GZIP, TC_ZSTD, TC_XZ}) {
        const std::string n = tc_name(f);
        cases.push_back({n + " matrix", "m.txt", tc_compress(f, matrix), {"read", "m.txt"}, printed, "", 0});
        cases.push_back({n + " matrix of two members", "m.txt", two_members(f, matrix, 9), {"read", "m.txt"}, printed, "", 0});
        cases.push_back({n + " matrix cut", "m.txt", cut_after(f, matrix, 10), {"read", "m.txt"},
                         "mtx_read_from_file: Error en lectura de datos\n",
                         "quadrel: m.txt:3:1: element (2, 1): read error: " + n + " decoding failed after 10 "
                         "decompressed bytes: " + (f == TC_XZ ? "unexpected end of input" : "unexpected end of file") + "\n",
                         255});
        cases.push_back({n + " quad.ini", "quad.ini", tc_compress(f, "7 8 2\n"), {"ini"}, "7 8 2 0\n", "", 0});
    }
    std::string dir = proc_temp_dir("compressed-tool");
    for (const tool_case &c : cases) {
        proc_remove_tree(dir);
        dir = proc_temp_dir("compressed-tool");
        proc_write_file(dir + "/" + c.file, c.bytes);
        std::vector<std::string> argv = {MTX_TOOL};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        proc_options o;
        o.cwd = dir;
        proc_result r = proc_run(argv, o);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
    proc_remove_tree(dir);
}

// A small file that expands to 1 GiB of blanks between two frames: both frames play, and the
// address space stays far below the expansion.
TEST(CompressedFiles, BombCostsTimeNotMemory)
{
    if (HARD_ASAN)
        GTEST_SKIP() << "AddressSanitizer needs terabytes of address space for its shadow memory, so the address-space "
                        "limit of this case cannot be used in the sanitizer build";
    const std::string blanks(64 << 20, ' ');
    for (tc_format f : {TC_GZIP, TC_ZSTD, TC_XZ}) {
        const std::string chunk = tc_compress(f, blanks, f == TC_XZ ? 1 : 9);
        std::string bomb = tc_compress(f, tiny_log.substr(0, 32));
        for (int k = 0; k < 16; ++k) bomb += chunk;
        bomb += tc_compress(f, tiny_log.substr(32, 24));
        std::string dir = proc_temp_dir("compressed-bomb");
        proc_write_file(dir + "/salidaF.drw", bomb);
        proc_write_file(dir + "/color.txt", tiny_colours);
        proc_options o;
        o.cwd = dir;
        o.as_limit_mb = 256;
        proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4", "--driver=headless", "--snapshots=snap"}, o);
        EXPECT_FALSE(r.signalled) << tc_name(f);
        EXPECT_EQ(r.status, 0) << tc_name(f) << ": " << r.err;
        EXPECT_EQ(r.err, "") << tc_name(f);
        png_picture pic = png_read_rgb(dir + "/snap/0001.png");
        ASSERT_TRUE(pic.ok) << tc_name(f);
        for (int j = 1; j <= 4; ++j)
            EXPECT_EQ(pic.rgb[(size_t)pic.width + j], gfx_palette_rgb(12)) << tc_name(f) << ": the frame after the bomb";
        EXPECT_LT(r.maxrss_kb, 64 * 1024) << tc_name(f);
        proc_remove_tree(dir);
    }
}

} // namespace
