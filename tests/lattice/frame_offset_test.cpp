// frame_offset_test.cpp: frames read again by their offsets (fix_get_offset, fix_seek_offset) on
// streams of other block sizes than the one that recorded them: the same values, line and column
// as the sequential reading; no offset where a block dropped bytes (CR, Ctrl-Z) before the frame;
// and a frame read again by its offset with fix_frame_block's block reads about one frame of the
// file, where the default block reads a whole block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

#include "frame_index.h"
#include "grilla.h"
#include "run_process.h"

namespace {

// Frames of rows x columns lone digits; `cr_from`: the frames from that one on (from 1) end
// their lines with CR LF (0: none).
std::string digits_drawlog(int frames, int rows, int columns, int cr_from)
{
    std::string t;
    unsigned seed = 5;
    for (int f = 1; f <= frames; ++f)
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < columns; ++j) {
                seed = seed * 1103515245u + 12345u;
                t += (char)('0' + (seed >> 16) % 10);
                if (j + 1 < columns) t += ' ';
                else t += cr_from > 0 && f >= cr_from ? "\r\n" : "\n";
            }
    return t;
}

struct frame_seen {
    std::vector<float> values;
    long line, column;
};

frame_seen read_one(txt_stream *s, int rows, int columns, bool *ok)
{
    frame_seen f = {};
    txt_where(s, &f.line, &f.column);
    matrix *m = mtx_read_datos(s, (int16_t)rows, (int16_t)columns);
    *ok = m != nullptr;
    if (!m) return f;
    for (int i = 1; i <= rows; ++i)
        for (int j = 1; j <= columns; ++j) f.values.push_back(mtx_get(m, (uint16_t)i, (uint16_t)j));
    mtx_drop(m);
    return f;
}

struct offset_case {
    const char *name;
    int cr_from;            // frames from this one on have CR LF lines (0: none)
    size_t record_block;    // the block of the stream that records the places
    size_t read_block;      // the block of the stream that reads frames again (0: fix_frame_block)
    int64_t known;          // places whose offsets are known (the end's after the 30 frames)
};

const offset_case offset_cases[] = {
    {"plain, default block, read by a frame's block", 0, 0, 0, 31},
    {"plain, tiny recording blocks, read by 7-byte blocks", 0, 13, 7, 31},
    {"plain, default block, read by 7-byte blocks", 0, 0, 7, 31},
    // 30 frames of 12 x 8 digits are 5760 bytes: one default block, which drops its CRs.
    // Frame 1's place comes before any block: offset 0.
    {"CR LF from frame 20, default block: frame 1's offset only", 20, 0, 0, 1},
    // Blocks of 96 bytes: frame k starts at 192 (k - 1), a block's start; the block of frame 20's
    // start holds its CRs, the one before it none.
    {"CR LF from frame 20, 96-byte blocks: offsets up to frame 20", 20, 96, 0, 20},
};

class FrameOffset : public testing::TestWithParam<offset_case> {};

void PrintTo(const offset_case &c, std::ostream *os) { *os << c.name; }

TEST_P(FrameOffset, AFrameReadByItsOffsetIsTheSequentialFrame)
{
    const offset_case &c = GetParam();
    enum { FRAMES = 30, ROWS = 12, COLS = 8 };
    const std::string dir = proc_temp_dir("frame-offset");
    const std::string path = dir + "/d.drw";
    proc_write_file(path, digits_drawlog(FRAMES, ROWS, COLS, c.cr_from));
    txt_stream *seq = c.record_block ? txt_open_sized(path.c_str(), c.record_block) : txt_open(path.c_str());
    ASSERT_NE(seq, nullptr);
    fix_index *ix = fix_new();
    std::vector<frame_seen> frames;
    for (int64_t k = 1;; ++k) {
        fix_record(ix, k, seq);
        bool ok = false;
        frame_seen f = read_one(seq, ROWS, COLS, &ok);
        if (!ok) break;
        frames.push_back(f);
    }
    ASSERT_EQ(frames.size(), (size_t)FRAMES);
    uint64_t offset = 0, bytes = 0;
    int64_t known = 0;
    while (fix_get_offset(ix, known + 1, &offset, &bytes)) ++known;
    EXPECT_EQ(known, c.known);
    if (known > 0) {
        ASSERT_TRUE(fix_get_offset(ix, 1, &offset, &bytes));
        EXPECT_EQ(offset, 0u);
        if (known > 1) {
            EXPECT_EQ(bytes, (uint64_t)ROWS * COLS * 2);   // "d " and "d\n"
        }
    }
    ASSERT_TRUE(fix_get_offset(ix, 1, &offset, &bytes) || known == 0);
    const size_t block = c.read_block ? c.read_block : fix_frame_block(bytes);
    txt_stream *again = txt_open_sized(path.c_str(), block);
    ASSERT_NE(again, nullptr);
    txt_peek(again);
    // Backwards, each from its offset; then on from frame 1 without a seek.
    for (int64_t k = std::min<int64_t>(known, FRAMES); k >= 1; --k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        ASSERT_TRUE(fix_seek_offset(ix, k, again));
        bool ok = false;
        frame_seen f = read_one(again, ROWS, COLS, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(f.values, frames[(size_t)k - 1].values);
        EXPECT_EQ(f.line, frames[(size_t)k - 1].line);
        EXPECT_EQ(f.column, frames[(size_t)k - 1].column);
    }
    if (known > 0) {
        for (int64_t k = 2; k <= FRAMES; ++k) {
            bool ok = false;
            frame_seen f = read_one(again, ROWS, COLS, &ok);
            ASSERT_TRUE(ok);
            EXPECT_EQ(f.values, frames[(size_t)k - 1].values) << "frame " << k;
        }
    }
    // Beyond the offsets known there is no seek by offset.
    EXPECT_FALSE(fix_seek_offset(ix, known + 1, again));
    txt_close(again);
    txt_close(seq);
    fix_drop(ix);
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameOffset, testing::ValuesIn(offset_cases),
                         [](const testing::TestParamInfo<offset_case> &i) { return "case" + std::to_string(i.index); });

// A frame of 20 000 bytes of text far into a file of 2 MB: read again by its place on the default
// block, the whole block from the place's block start is read; by its offset with the block
// fix_frame_block gives, about the frame.
TEST(FrameOffset, AColdSeekByOffsetReadsAboutOneFrame)
{
    enum { FRAMES = 100, SIDE = 100 };
    const std::string dir = proc_temp_dir("frame-offset-cold");
    const std::string path = dir + "/d.drw";
    proc_write_file(path, digits_drawlog(FRAMES, SIDE, SIDE, 0));
    fix_index *ix = fix_new();
    fix_worker *w = fix_background(ix, path.c_str(), SIDE, SIDE, 0);
    ASSERT_NE(w, nullptr);
    fix_wait(w);
    fix_stop(w);
    ASSERT_EQ(fix_total(ix), FRAMES);
    uint64_t offset = 0, bytes = 0;
    ASSERT_TRUE(fix_get_offset(ix, 77, &offset, &bytes));
    EXPECT_EQ(bytes, (uint64_t)SIDE * SIDE * 2);
    EXPECT_EQ(offset, 76 * bytes);
    txt_stream *wide = txt_open(path.c_str()), *narrow = txt_open_sized(path.c_str(), fix_frame_block(bytes));
    ASSERT_TRUE(wide && narrow);
    txt_peek(wide);
    txt_peek(narrow);
    txt_resume at;
    ASSERT_TRUE(fix_get(ix, 77, &at));
    ASSERT_TRUE(txt_seek(wide, &at));
    ASSERT_TRUE(fix_seek_offset(ix, 77, narrow));
    bool ok_wide = false, ok_narrow = false;
    const frame_seen a = read_one(wide, SIDE, SIDE, &ok_wide), b = read_one(narrow, SIDE, SIDE, &ok_narrow);
    ASSERT_TRUE(ok_wide && ok_narrow);
    EXPECT_EQ(a.values, b.values);
    EXPECT_EQ(a.line, b.line);
    const uint64_t wide_read = txt_source_of(wide)->file_offset - at.block;
    const uint64_t narrow_read = txt_source_of(narrow)->file_offset - offset;
    EXPECT_GE(wide_read, (uint64_t)TXT_BLOCK);
    EXPECT_GE(narrow_read, bytes);
    EXPECT_LE(narrow_read, bytes + bytes / 2);
    txt_close(wide);
    txt_close(narrow);
    fix_drop(ix);
    proc_remove_tree(dir);
}

} // namespace
