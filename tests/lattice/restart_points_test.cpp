// restart_points_test.cpp: the restart points of compressed files (txs_keep_points,
// txs_restart_at, txt_seek): decoding begun again at every point kept gives the same bytes as
// the decoding from the start (gzip of every kind of block, several members, zstd of several
// frames, small and large blocks), the points are where the spacing asks for them, bounded in
// number, and a fault after a point reads the same as when the data is decoded from its start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "case_name.h"
#include "compress.h"
#include "frame_index.h"
#include "run_process.h"
#include "text_source.h"
#include "text_stream.h"

namespace {

enum { GUARD = 64 };

// Lines of pseudo-random values, with carriage returns here and there.
std::string sample_text(size_t bytes, unsigned seed)
{
    std::string t;
    while (t.size() < bytes) {
        seed = seed * 1103515245u + 12345u;
        t += std::to_string((seed >> 8) % 100000) + ((seed >> 4) % 7 == 0 ? "\r\n" : (seed >> 4) % 3 ? " " : "\n");
    }
    return t;
}

struct source_file {
    std::string dir, path;
    int fd = -1;
    explicit source_file(const std::string &bytes)
    {
        dir = proc_temp_dir("restart");
        path = dir + "/d.gz";
        proc_write_file(path, bytes);
        fd = open(path.c_str(), O_RDONLY);
    }
    ~source_file()
    {
        if (fd >= 0) close(fd);
        proc_remove_tree(dir);
    }
};

struct read_out {
    std::string bytes;
    long last = 0;   // the last txs_read: 0 at the end, -1 on a failure
    std::string reason;
    uint64_t fault_offset = 0;
};

read_out read_rest(txt_source *src, size_t cap)
{
    read_out o;
    unsigned char *buf = (unsigned char *)malloc(cap + GUARD);
    for (;;) {
        long r = txs_read(src, &buf, cap, GUARD);
        if (r <= 0) {
            o.last = r;
            break;
        }
        o.bytes.append((const char *)buf, (size_t)r);
    }
    free(buf);
    o.reason = src->reason;
    o.fault_offset = src->fault_offset;
    return o;
}

void set_spacing(uint64_t bytes)
{
    setenv("QUADREL_RESTART_SPACING", std::to_string(bytes).c_str(), 1);
}

// The text of most tests, 3 MiB, made when first asked for (not by every test of the program).
const std::string &sample(void)
{
    static const std::string t = sample_text(3 << 20, 5);
    return t;
}

struct points_case {
    const char *name;
    std::string (*data)(const std::string &text);
    uint64_t spacing;
    size_t min_points;   // at least this many points are kept
};

const points_case points_cases[] = {
    {"gzip level 1", [](const std::string &t) { return tc_gzip_with(t, 1, 8); }, 256 << 10, 8},
    {"gzip level 9", [](const std::string &t) { return tc_gzip_with(t, 9, 8); }, 256 << 10, 8},
    {"gzip small blocks", [](const std::string &t) { return tc_gzip_with(t, 6, 1); }, 100 << 10, 20},
    {"gzip stored blocks", [](const std::string &t) { return tc_gzip_with(t, 0, 8); }, 256 << 10, 8},
    // spaced as the members are long: their starts are the points
    {"gzip members", [](const std::string &t) { return tc_compress_each(TC_GZIP, t, 300000); }, 300000, 8},
    {"zstd frames", [](const std::string &t) { return tc_compress_each(TC_ZSTD, t, 300000); }, 200 << 10, 8},
    {"xz blocks", [](const std::string &t) { return tc_xz_blocks(t, 100000); }, 200 << 10, 8},
    {"xz streams", [](const std::string &t) { return tc_compress_each(TC_XZ, t, 300000); }, 200 << 10, 8},
};

void PrintTo(const points_case &c, std::ostream *os) { *os << c.name; }

class RestartPoints : public testing::TestWithParam<points_case> {};

TEST_P(RestartPoints, EveryPointReadsOnAsTheDecodingFromTheStart)
{
    const points_case &c = GetParam();
    const std::string &text = sample();
    const std::string data = c.data(text);
    set_spacing(c.spacing);
    for (size_t cap : {(size_t)1000, (size_t)1 << 20}) {
        SCOPED_TRACE("block " + std::to_string(cap));
        source_file f(data);
        ASSERT_GE(f.fd, 0);
        txt_source src;
        txs_init_fd(&src, f.fd);
        ASSERT_TRUE(txs_keep_points(&src));
        read_out all = read_rest(&src, cap);
        ASSERT_EQ(all.last, 0) << all.reason;
        ASSERT_EQ(all.bytes, text);
        const size_t n = txs_point_count(&src);
        EXPECT_GE(n, c.min_points);
        std::vector<uint64_t> at;
        for (size_t k = 0; k < n; ++k) at.push_back(txs_point_offset(&src, k));
        for (size_t k = 0; k < n; ++k) {
            EXPECT_GE(at[k], (k == 0 ? 0 : at[k - 1]) + c.spacing) << "point " << k;
            // At the point and just after it: decoding begins there.
            for (uint64_t want : {at[k], at[k] + 1}) {
                SCOPED_TRACE("point " + std::to_string(k) + " asked " + std::to_string(want));
                uint64_t from = 1;
                ASSERT_TRUE(txs_restart_at(&src, want, &from));
                EXPECT_EQ(from, at[k]);
                EXPECT_EQ(txs_point_before(&src, want), at[k]);
                read_out rest = read_rest(&src, cap);
                EXPECT_EQ(rest.last, 0) << rest.reason;
                EXPECT_TRUE(rest.bytes == text.substr((size_t)at[k])) << "bytes differ after the point";
            }
        }
        // Before the first point: from the start.
        uint64_t from = 1;
        ASSERT_TRUE(txs_restart_at(&src, n ? at[0] - 1 : 1000, &from));
        EXPECT_EQ(from, 0u);
        EXPECT_TRUE(read_rest(&src, cap).bytes == text);
        txs_close(&src);
    }
    unsetenv("QUADREL_RESTART_SPACING");
}

INSTANTIATE_TEST_SUITE_P(Cases, RestartPoints, testing::ValuesIn(points_cases),
                         case_name());

// Data of one xz block, or of one zstd frame, has no point: it is decoded from its start.
TEST(RestartPoints, OneXzStreamOrZstdFrameHasNone)
{
    set_spacing(4096);
    const std::string small = sample_text(200000, 9);
    for (tc_format fmt : {TC_XZ, TC_ZSTD}) {
        SCOPED_TRACE(tc_name(fmt));
        source_file f(tc_compress(fmt, small));
        txt_source src;
        txs_init_fd(&src, f.fd);
        ASSERT_TRUE(txs_keep_points(&src));
        EXPECT_TRUE(read_rest(&src, 4096).bytes == small);
        EXPECT_EQ(txs_point_count(&src), 0u);
        uint64_t from = 1;
        ASSERT_TRUE(txs_restart_at(&src, 150000, &from));
        EXPECT_EQ(from, 0u);
        EXPECT_TRUE(read_rest(&src, 4096).bytes == small);
        txs_close(&src);
    }
    unsetenv("QUADREL_RESTART_SPACING");
}

// However long the data, the points stay within their number: every other one goes and the
// spacing doubles.
TEST(RestartPoints, TheirNumberIsBounded)
{
    const std::string &text = sample();
    set_spacing(64);
    source_file f(tc_gzip_with(text, 6, 1));
    txt_source src;
    txs_init_fd(&src, f.fd);
    ASSERT_TRUE(txs_keep_points(&src));
    EXPECT_TRUE(read_rest(&src, 65536).bytes == text);
    const size_t n = txs_point_count(&src);
    EXPECT_GT(n, (size_t)TXS_MAX_POINTS / 4);
    EXPECT_LE(n, (size_t)TXS_MAX_POINTS);
    EXPECT_LE(txs_points_bytes(&src), (uint64_t)TXS_MAX_POINTS * 32768 + 65536);
    // A point well inside still reads on exactly.
    const uint64_t mid = txs_point_offset(&src, n / 2);
    uint64_t from = 0;
    ASSERT_TRUE(txs_restart_at(&src, mid, &from));
    EXPECT_EQ(from, mid);
    EXPECT_TRUE(read_rest(&src, 65536).bytes == text.substr((size_t)mid));
    txs_close(&src);
    unsetenv("QUADREL_RESTART_SPACING");
}

// A fault after a point: decoding from the point stops with the same bytes before it, the same
// reason and offset as decoding from the start.
enum layout { ONE, EACH_ALONE, XZ_BLOCKS };

struct fault_case {
    const char *name;
    tc_format format;
    layout parts;
    long at;        // the byte changed, from the end (the last member's start with `header`)
    int change;     // xor'ed into it; 0: the data is cut there instead
    bool header = false;
};

const fault_case fault_cases[] = {
    {"gzip deflate data", TC_GZIP, ONE, -400000, 0x5A},
    {"gzip CRC", TC_GZIP, ONE, -8, 0x01},
    {"gzip length", TC_GZIP, ONE, -2, 0x01},
    {"gzip cut in its trailer", TC_GZIP, ONE, -3, 0},
    {"gzip cut in deflate data", TC_GZIP, ONE, -300000, 0},
    {"gzip last member's method", TC_GZIP, EACH_ALONE, 2, 0x01, true},
    {"zstd last frame's magic", TC_ZSTD, EACH_ALONE, 0, 0x01, true},
    {"zstd cut in the last frame", TC_ZSTD, EACH_ALONE, -20, 0},
    {"xz last block's data", TC_XZ, XZ_BLOCKS, -5000, 0x33},
    {"xz second stream's block", TC_XZ, EACH_ALONE, -3000, 0x10, false},
};

void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

class RestartFault : public testing::TestWithParam<fault_case> {};

TEST_P(RestartFault, ReadsAsTheDecodingFromTheStart)
{
    const std::string &text = sample();
    const fault_case &c = GetParam();
    set_spacing(128 << 10);
    std::string data = c.parts == EACH_ALONE ? tc_compress_each(c.format, text, 1 << 20)
                       : c.parts == XZ_BLOCKS ? tc_xz_blocks(text, 300000)
                                              : tc_gzip_with(text, 6, 8);
    size_t at = (size_t)((long)data.size() + c.at);
    if (c.header) at = data.size() - tc_compress(c.format, text.substr(3u << 20)).size() + (size_t)c.at;
    if (c.change) data[at] = (char)(data[at] ^ c.change);
    else data.resize(at);
    source_file f(data);
    txt_source src;
    txs_init_fd(&src, f.fd);
    ASSERT_TRUE(txs_keep_points(&src));
    read_out all = read_rest(&src, 65536);
    ASSERT_EQ(all.last, -1);
    ASSERT_NE(all.reason, "");
    // The points before the fault (an xz file's index tells of blocks after it too).
    size_t n = 0;
    while (n < txs_point_count(&src) && txs_point_offset(&src, n) <= all.bytes.size()) ++n;
    ASSERT_GE(n, 2u);
    for (size_t k : {n / 2, n - 1}) {
        const uint64_t p = txs_point_offset(&src, k);
        uint64_t from = 0;
        ASSERT_TRUE(txs_restart_at(&src, p, &from));
        ASSERT_EQ(from, p);
        read_out rest = read_rest(&src, 65536);
        EXPECT_EQ(rest.last, -1);
        EXPECT_EQ(rest.reason, all.reason);
        EXPECT_EQ(rest.fault_offset, all.fault_offset);
        EXPECT_TRUE(rest.bytes == all.bytes.substr((size_t)p));
    }
    txs_close(&src);
    unsetenv("QUADREL_RESTART_SPACING");
}

INSTANTIATE_TEST_SUITE_P(Cases, RestartFault, testing::ValuesIn(fault_cases),
                         case_name());

// An xz file whose index cannot be read has no points: going back decodes from its start, and
// its fault reads the same.
TEST(RestartPoints, AnXzFileWhoseIndexIsCorruptHasNone)
{
    const std::string &text = sample();
    set_spacing(64 << 10);
    std::string data = tc_xz_blocks(text, 100000);
    data[data.size() - 9] ^= 0x40;   // the footer's backward size
    source_file f(data);
    txt_source src;
    txs_init_fd(&src, f.fd);
    ASSERT_TRUE(txs_keep_points(&src));
    read_out all = read_rest(&src, 65536);
    ASSERT_EQ(all.last, -1);
    EXPECT_TRUE(all.bytes == text);
    EXPECT_EQ(txs_point_count(&src), 0u);
    uint64_t from = 1;
    ASSERT_TRUE(txs_restart_at(&src, 2 << 20, &from));
    EXPECT_EQ(from, 0u);
    read_out again = read_rest(&src, 65536);
    EXPECT_EQ(again.last, -1);
    EXPECT_EQ(again.reason, all.reason);
    EXPECT_TRUE(again.bytes == text);
    txs_close(&src);
    unsetenv("QUADREL_RESTART_SPACING");
}

// A seek to a point's own offset leaves the decoder to the first read; a second seek before it
// still goes to the compressed data's place, not to that offset of the file's bytes.
TEST(RestartPoints, SeekingTwiceToAPointBeforeReading)
{
    const std::string &text = sample();
    set_spacing(256 << 10);
    for (tc_format fmt : {TC_GZIP, TC_ZSTD, TC_XZ}) {
        SCOPED_TRACE(tc_name(fmt));
        source_file f(fmt == TC_XZ ? tc_xz_blocks(text, 300000) : tc_compress_each(fmt, text, 300000));
        txt_stream *s = txt_open(f.path.c_str());
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(txt_keep_restart_points(s));
        while (txt_read_char(s) >= 0) {
        }
        ASSERT_GE(txs_point_count(txt_source_of(s)), 4u);
        for (size_t k : {(size_t)3, (size_t)1}) {
            const uint64_t p = txs_point_offset(txt_source_of(s), k);
            const txt_resume at = {p, 0, 1, 1};
            ASSERT_TRUE(txt_seek(s, &at));
            ASSERT_TRUE(txt_seek(s, &at));
            size_t q = (size_t)p;
            while (text[q] == '\r') ++q;
            EXPECT_EQ(txt_peek(s), (unsigned char)text[q]) << "point " << k;
        }
        txt_close(s);
    }
    unsetenv("QUADREL_RESTART_SPACING");
}

// The background indexer's stream adds its points to the stream that goes back, which then
// reaches far frames from near them without having read there itself.
TEST(RestartPoints, TheBackgroundIndexersPointsServeTheStreamThatGoesBack)
{
    const std::string &text = sample();
    set_spacing(128 << 10);
    enum { ROWS = 10, COLS = 100 };
    std::vector<float> values;
    txt_stream *plain = txt_open_memory(text.data(), text.size(), "plain");
    for (float v; txt_read_float(plain, &v) == TXT_OK;) values.push_back(v);
    txt_close(plain);
    for (const std::string &data : {tc_gzip_with(text, 6, 8), tc_xz_blocks(text, 200000)}) {
        SCOPED_TRACE(txs_format_name(txs_sniff(data.data(), data.size())));
        source_file f(data);
        txt_stream *s = txt_open(f.path.c_str());
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(txt_keep_restart_points(s));
        ASSERT_GE(txt_peek(s), 0);   // its first bytes read, as a player's first frame
        fix_index *ix = fix_new();
        fix_worker *w = fix_background(ix, f.path.c_str(), ROWS, COLS, 0, s);
        ASSERT_NE(w, nullptr);
        fix_wait(w);
        const int64_t total = fix_total(ix);
        ASSERT_EQ(total, (int64_t)(values.size() / (ROWS * COLS)));
        for (int64_t k : {total, total / 2, total - 1, (int64_t)1}) {
            SCOPED_TRACE("frame " + std::to_string(k));
            txt_resume at;
            ASSERT_TRUE(fix_get(ix, k, &at));
            // Near the frame: s itself has read no further than its first blocks.
            if (k > 1) {
                EXPECT_GT(txt_restart_before(s, at.block) + (512 << 10), at.block);
            }
            ASSERT_TRUE(txt_seek(s, &at));
            float v;
            for (size_t j = 0; j < ROWS * COLS; ++j) {
                ASSERT_EQ(txt_read_float(s, &v), TXT_OK);
                ASSERT_EQ(v, values[(size_t)(k - 1) * ROWS * COLS + j]) << "value " << j;
            }
        }
        fix_stop(w);
        fix_drop(ix);
        txt_close(s);
    }
    unsetenv("QUADREL_RESTART_SPACING");
}

// txt_seek on a stream that keeps points begins at the last point before the place and reads
// on exactly as the first reading did, in small and large blocks.
TEST(RestartPoints, SeekingAStreamReadsTheSameValues)
{
    const std::string &text = sample();
    set_spacing(64 << 10);
    const std::string data = tc_gzip_with(text, 6, 8);
    for (size_t block : {(size_t)777, (size_t)TXT_BLOCK}) {
        SCOPED_TRACE("block " + std::to_string(block));
        source_file f(data);
        txt_stream *s = txt_open_sized(f.path.c_str(), block);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(txt_keep_restart_points(s));
        std::vector<txt_resume> places;
        std::vector<float> values;
        float v;
        for (size_t k = 0; txt_read_float(s, &v) == TXT_OK; ++k) {
            values.push_back(v);
            if (k % 9973 == 0) places.push_back(txt_resume_here(s));
        }
        ASSERT_TRUE(txt_eof(s));
        ASSERT_GT(places.size(), 20u);
        size_t from_points = 0;
        for (size_t p = places.size(); p-- > 0;) {
            SCOPED_TRACE("place " + std::to_string(p));
            from_points += txt_restart_before(s, places[p].block) > 0;
            ASSERT_TRUE(txt_seek(s, &places[p]));
            for (size_t k = p * 9973 + 1; k < values.size() && k < p * 9973 + 500; ++k) {
                ASSERT_EQ(txt_read_float(s, &v), TXT_OK);
                ASSERT_EQ(v, values[k]) << "value " << k;
            }
            long line, column;
            txt_where(s, &line, &column);
            EXPECT_GT(line, 0);
        }
        EXPECT_GT(from_points, places.size() / 2);
        txt_close(s);
    }
    unsetenv("QUADREL_RESTART_SPACING");
}

} // namespace
