// frame_index_test.cpp: going back through a drawlog: every frame read after txt_seek to its
// recorded start is the frame the sequential reader read (values, line and column, and the end
// of the log with its cut frame), from plain files with and without CR LF line ends, gzip, zstd
// and xz files and memory arrays, in several block sizes; the background indexer's entries are
// the sequential reader's; pipes cannot seek.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "compress.h"
#include "frame_index.h"
#include "grilla.h"

namespace {

enum { ROWS = 3, COLS = 4 };

// Frames of ROWS x COLS values in a mix of layouts, lone signs standing for the value before
// them, and a last frame cut short by the end of the data.
std::string make_drawlog(int frames, bool crlf)
{
    std::string t, nl = crlf ? "\r\n" : "\n";
    unsigned seed = 7;
    for (int f = 0; f < frames; ++f) {
        for (int v = 0; v < ROWS * COLS; ++v) {
            seed = seed * 1103515245u + 12345u;
            const unsigned r = (seed >> 16) % 9;
            char num[32];
            if (r == 0) snprintf(num, sizeof num, "-");
            else snprintf(num, sizeof num, "%d.%u", f - 3, (seed >> 8) % 1000);
            t += num;
            t += (v % COLS == COLS - 1) ? (r == 4 ? nl + nl : nl) : (r == 5 ? "\t " : " ");
        }
        if (f % 5 == 2) t += nl;
    }
    t += "1 2 3" + nl;   // the cut frame
    return t;
}

struct frame_read {
    std::vector<uint32_t> bits;
    long line, column;   // where the frame's first value stood
};

std::vector<uint32_t> bits_of(const matrix *m)
{
    std::vector<uint32_t> out;
    for (unsigned i = 1; i <= m->Filas; ++i)
        for (unsigned j = 1; j <= m->Columnas; ++j) {
            float v = mtx_get(m, (uint16_t)i, (uint16_t)j);
            uint32_t b;
            memcpy(&b, &v, 4);
            out.push_back(b);
        }
    return out;
}

std::string temp_file(const std::string &bytes)
{
    char name[] = "/tmp/quadrel-fix-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fd);
    return name;
}

struct source_case {
    const char *name;
    int format;    // -1 plain, else a tc_format
    bool crlf;
    bool memory;
};

const source_case sources[] = {
    {"plain", -1, false, false}, {"plain_crlf", -1, true, false}, {"memory", -1, true, true},
    {"gzip", TC_GZIP, false, false}, {"zstd", TC_ZSTD, true, false}, {"xz", TC_XZ, false, false},
};
const size_t blocks[] = {7, 64, 4096, TXT_BLOCK};

struct opened {
    std::string path, bytes;
};

txt_stream *open_case(const source_case &c, const opened &o, size_t block)
{
    return c.memory ? txt_open_memory_sized(o.bytes.data(), o.bytes.size(), "<memory>", block)
                    : txt_open_sized(o.path.c_str(), block);
}

TEST(FrameIndex, EveryFrameReadAfterASeekIsTheSequentialFrame)
{
    const int frames = 60;
    for (const source_case &c : sources) {
        opened o;
        o.bytes = make_drawlog(frames, c.crlf);
        if (c.format >= 0) o.bytes = tc_compress((tc_format)c.format, o.bytes);
        if (!c.memory) o.path = temp_file(o.bytes);
        for (size_t block : blocks) {
            SCOPED_TRACE(std::string(c.name) + " block " + std::to_string(block));
            txt_stream *a = open_case(c, o, block);
            ASSERT_TRUE(a);
            ASSERT_TRUE(txt_can_seek(a));
            fix_index *ix = fix_new();
            std::vector<frame_read> seq;
            drw_shape shape = {};
            for (int64_t k = 1;; ++k) {
                fix_record(ix, k, a);
                matrix *m = mtx_read_frame(a, ROWS, COLS, &shape);
                if (!m) break;
                seq.push_back({bits_of(m), 0, 0});
                mtx_drop(m);
            }
            ASSERT_EQ((int)seq.size(), frames);
            ASSERT_EQ(fix_count(ix), frames + 1);   // the start of the cut frame too
            const uint64_t cut = shape.cut;
            long end_line, end_column;
            txt_where(a, &end_line, &end_column);
            EXPECT_EQ(cut, 3u);

            txt_stream *b = open_case(c, o, block);
            ASSERT_TRUE(b);
            // Back and forth, the last first, each seek followed by reading on one frame.
            const int64_t order[] = {frames, 1, 2, 30, 29, 31, 59, 7, 1, 45, frames, 3};
            for (int64_t k : order) {
                SCOPED_TRACE("frame " + std::to_string(k));
                txt_resume at;
                ASSERT_TRUE(fix_get(ix, k, &at));
                ASSERT_TRUE(txt_seek(b, &at));
                long line, column;
                txt_where(b, &line, &column);
                EXPECT_EQ(line, (long)at.line);
                EXPECT_EQ(column, (long)at.column);
                matrix *m = mtx_read_datos(b, ROWS, COLS);
                ASSERT_TRUE(m);
                EXPECT_EQ(bits_of(m), seq[(size_t)(k - 1)].bits);
                mtx_drop(m);
                if (k < frames) {
                    m = mtx_read_datos(b, ROWS, COLS);
                    ASSERT_TRUE(m);
                    EXPECT_EQ(bits_of(m), seq[(size_t)k].bits);
                    mtx_drop(m);
                }
            }
            // The end once more: the same cut frame, told at the same place.
            txt_resume at;
            ASSERT_TRUE(fix_get(ix, frames + 1, &at));
            ASSERT_TRUE(txt_seek(b, &at));
            drw_shape again = {};
            again.layout_known = true;
            EXPECT_EQ(mtx_read_frame(b, ROWS, COLS, &again), nullptr);
            EXPECT_EQ(again.cut, cut);
            long line, column;
            txt_where(b, &line, &column);
            EXPECT_EQ(line, end_line);
            EXPECT_EQ(column, end_column);
            EXPECT_TRUE(txt_eof(b));
            txt_close(b);
            txt_close(a);
            fix_drop(ix);
        }
        if (!c.memory) unlink(o.path.c_str());
    }
}

TEST(FrameIndex, TheBackgroundIndexerFindsTheSequentialStarts)
{
    for (int format : {-1, (int)TC_GZIP}) {
        SCOPED_TRACE(format);
        std::string bytes = make_drawlog(200, format < 0);
        if (format >= 0) bytes = tc_compress((tc_format)format, bytes);
        const std::string path = temp_file(bytes);
        fix_index *seq = fix_new(), *bg = fix_new();
        fix_worker *w = fix_background(bg, path.c_str(), ROWS, COLS, 0);
        ASSERT_TRUE(w);
        txt_stream *a = txt_open(path.c_str());
        int64_t k = 1;
        for (;; ++k) {
            fix_record(seq, k, a);
            matrix *m = mtx_read_datos(a, ROWS, COLS);
            if (!m) break;
            mtx_drop(m);
        }
        fix_wait(w);
        EXPECT_EQ(fix_total(bg), 200);
        ASSERT_EQ(fix_count(bg), fix_count(seq));
        for (int64_t f = 1; f <= fix_count(seq); ++f) {
            txt_resume x, y;
            ASSERT_TRUE(fix_get(seq, f, &x));
            ASSERT_TRUE(fix_get(bg, f, &y));
            EXPECT_EQ(x.block, y.block) << f;
            EXPECT_EQ(x.skip, y.skip) << f;
            EXPECT_EQ(x.line, y.line) << f;
            EXPECT_EQ(x.column, y.column) << f;
        }
        // 16 bytes a frame, in chunks of 1024 entries.
        EXPECT_EQ(fix_bytes(bg), 1024u * 16 + 8);
        fix_stop(w);
        txt_close(a);
        fix_drop(seq);
        fix_drop(bg);
        unlink(path.c_str());
    }
}

TEST(FrameIndex, APipeCannotSeekAndIsNotIndexedInTheBackground)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "1 2 3 4 5 6 7 8 9 10 11 12\n", 27), 27);
    close(p[1]);
    const std::string path = "/dev/fd/" + std::to_string(p[0]);
    txt_stream *s = txt_open(path.c_str());
    ASSERT_TRUE(s);
    EXPECT_FALSE(txt_can_seek(s));
    txt_resume at = {0, 0, 1, 1};
    EXPECT_FALSE(txt_seek(s, &at));
    fix_index *ix = fix_new();
    EXPECT_EQ(fix_background(ix, path.c_str(), ROWS, COLS, 0), nullptr);
    fix_drop(ix);
    txt_close(s);
    close(p[0]);
}

TEST(FrameIndex, StartsAreKeptInOrderOnly)
{
    const char text[] = "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24\n";
    txt_stream *s = txt_open_memory(text, sizeof text - 1, "<memory>");
    fix_index *ix = fix_new();
    fix_record(ix, 2, s);   // frame 1 not known yet: not kept
    EXPECT_EQ(fix_count(ix), 0);
    fix_record(ix, 1, s);
    fix_record(ix, 1, s);   // once only
    EXPECT_EQ(fix_count(ix), 1);
    EXPECT_TRUE(fix_skip_frame(s, ROWS, COLS));
    fix_record(ix, 2, s);
    EXPECT_TRUE(fix_skip_frame(s, ROWS, COLS));
    EXPECT_FALSE(fix_skip_frame(s, ROWS, COLS));
    EXPECT_EQ(fix_count(ix), 2);
    txt_resume at;
    ASSERT_TRUE(fix_get(ix, 2, &at));
    EXPECT_EQ(at.column, 28u);
    EXPECT_FALSE(fix_get(ix, 3, &at));
    EXPECT_FALSE(fix_get(ix, 0, &at));
    EXPECT_EQ(fix_total(ix), -1);
    fix_set_total(ix, 2);
    fix_set_total(ix, 5);   // the first end found stands
    EXPECT_EQ(fix_total(ix), 2);
    fix_drop(ix);
    txt_close(s);
}

TEST(FrameIndex, AnArrayNotReadYetGoesOnlyToItsStart)
{
    const std::string z = tc_compress(TC_GZIP, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24\n");
    txt_stream *s = txt_open_memory(z.data(), z.size(), "<memory>");
    txt_resume later = {10, 0, 1, 11}, start = {0, 0, 1, 1};
    EXPECT_FALSE(txt_seek(s, &later));   // the bytes there are not the text's yet
    txt_close(s);
    s = txt_open_memory(z.data(), z.size(), "<memory>");
    ASSERT_TRUE(txt_seek(s, &start));
    float v = 0;
    EXPECT_EQ(txt_read_float(s, &v), TXT_OK);
    EXPECT_EQ(v, 1.0f);
    EXPECT_FALSE(txt_can_seek(s));       // decoded now: once only
    txt_close(s);
}

} // namespace
