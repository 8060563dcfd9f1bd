// text_source_test.cpp: compressed input under the text stream: gzip, zstd and xz data read
// exactly as the plain bytes they hold (values, positions, byte counts, the end-of-file
// indicator), from arrays, files and pipes, in any block size; concatenated members; data cut
// short or corrupt (the bytes before the fault, then a read failure with the decoder's reason
// and the offset); plain files that only begin like a signature; and drawlog_tool run as a
// process on compressed drawlogs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "compress.h"
#include "run_process.h"
#include "text_source.h"
#include "text_stream.h"

namespace {

const tc_format formats[] = {TC_GZIP, TC_ZSTD, TC_XZ};
const size_t blocks[] = {0, 1, 3, 7, 64, 4096, 65536};

// Everything a reader can see of a stream, read by floats to the end.
struct trace {
    std::vector<float> values;
    std::vector<long> lines, columns;
    std::vector<uint64_t> tells;
    bool eof = false, error = false;
    int next = 0;
};

trace read_all(txt_stream *s)
{
    trace t;
    float v;
    for (;;) {
        txt_result r = txt_read_float(s, &v);
        if (r == TXT_NONE) break;
        t.values.push_back(r == TXT_OK ? v : -12345.0f);
        // every place in short texts, one in 61 in long ones (txt_where counts from the block start)
        if (t.values.size() > 200 && t.values.size() % 61 != 1) continue;
        long l, c;
        txt_where(s, &l, &c);
        t.lines.push_back(l);
        t.columns.push_back(c);
        t.tells.push_back(txt_tell(s));
    }
    t.next = txt_peek(s);
    t.eof = txt_eof(s);
    t.error = txt_error(s);
    return t;
}

// Byte counts are compared for texts without carriage returns or Ctrl-Z: the bytes a block drops
// count as read as soon as the block arrives, so their count depends on where blocks begin.
void expect_same(const trace &a, const trace &b, const std::string &what, bool tells = true)
{
    EXPECT_EQ(a.values, b.values) << what;
    EXPECT_EQ(a.lines, b.lines) << what;
    EXPECT_EQ(a.columns, b.columns) << what;
    if (tells) {
        EXPECT_EQ(a.tells, b.tells) << what;
    }
    EXPECT_EQ(a.eof, b.eof) << what;
    EXPECT_EQ(a.error, b.error) << what;
    EXPECT_EQ(a.next, b.next) << what;
}

trace plain_trace(const std::string &text)
{
    txt_stream *s = txt_open_memory(text.data(), text.size(), "plain");
    trace t = read_all(s);
    txt_close(s);
    return t;
}

// A text of many lines and numbers, long enough to fill several decoder blocks when wanted.
std::string numbers_text(int lines)
{
    std::string s;
    for (int k = 0; k < lines; ++k)
        s += std::to_string(k % 97) + " -" + std::to_string(k) + ".25 " + std::to_string(k * 7 % 13) + "e-1\n";
    return s;
}

const std::vector<std::string> texts = {
    "",
    "5",
    "1 2 3\n4 5 6\n",
    "1\r\n2\r\n3.5\r\n",         // carriage returns vanish after decoding
    "7 8\x1A 9 10\n",            // Ctrl-Z ends the data inside the decompressed bytes
    "1 2 x 3\n",                 // the stop at text that cannot begin a number
    numbers_text(30000),         // about 600 kB: many blocks, many hand-overs
};

enum source_kind { FROM_MEMORY, FROM_FILE, FROM_PIPE };

// Opens the bytes as a stream of the given kind. A pipe is fed by a child process in small
// pieces, so that the signature and the data arrive in several reads.
txt_stream *open_as(source_kind kind, const std::string &bytes, size_t block, const std::string &dir, pid_t *writer)
{
    *writer = -1;
    if (kind == FROM_MEMORY) return txt_open_memory_sized(bytes.data(), bytes.size(), "m", block);
    if (kind == FROM_FILE) {
        proc_write_file(dir + "/f", bytes);
        return txt_open_sized((dir + "/f").c_str(), block);
    }
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        for (size_t at = 0; at < bytes.size();) {
            size_t n = std::min<size_t>(at < 16 ? 1 : 4093, bytes.size() - at);
            if (write(fds[1], bytes.data() + at, n) != (ssize_t)n) _exit(1);
            at += n;
        }
        _exit(0);
    }
    close(fds[1]);
    txt_stream *s = txt_open_sized(("/proc/self/fd/" + std::to_string(fds[0])).c_str(), block);
    close(fds[0]);
    *writer = pid;
    return s;
}

void reap(pid_t pid)
{
    if (pid > 0) {
        int st;
        waitpid(pid, &st, 0);
    }
}

TEST(CompressedSource, ReadsAsThePlainBytes)
{
    std::string dir = proc_temp_dir("source-whole");
    for (tc_format f : formats)
        for (size_t t = 0; t < texts.size(); ++t) {
            const trace want = plain_trace(texts[t]);
            const std::string z = tc_compress(f, texts[t]);
            for (source_kind kind : {FROM_MEMORY, FROM_FILE, FROM_PIPE})
                for (size_t block : blocks) {
                    if (kind == FROM_PIPE && block != 0 && block != 7) continue;
                    if (texts[t].size() > 10000 && block != 0 && block < 4096) continue; // tiny blocks: the short texts
                    pid_t writer;
                    txt_stream *s = open_as(kind, z, block, dir, &writer);
                    ASSERT_NE(s, nullptr);
                    expect_same(read_all(s), want,
                                std::string(tc_name(f)) + " text " + std::to_string(t) + " source " +
                                    std::to_string(kind) + " block " + std::to_string(block),
                                texts[t].find_first_of("\r\x1A") == std::string::npos);
                    txt_close(s);
                    reap(writer);
                }
        }
    proc_remove_tree(dir);
}

// Members, frames or streams written one after another read as one text; a number may be cut
// between two of them.
TEST(CompressedSource, ConcatenatedDataIsOneStream)
{
    const std::vector<std::string> parts = {"1 2 3\n4 5", "6 7\n", "", numbers_text(2000), "8 9\n"};
    std::string whole;
    for (const std::string &p : parts) whole += p;
    const trace want = plain_trace(whole);
    for (tc_format f : formats) {
        std::string z;
        for (const std::string &p : parts) z += tc_compress(f, p);
        for (size_t block : blocks) {
            txt_stream *s = txt_open_memory_sized(z.data(), z.size(), "m", block);
            expect_same(read_all(s), want, std::string(tc_name(f)) + " block " + std::to_string(block));
            txt_close(s);
        }
    }
}

// What a cut or corrupt stream gives: the bytes decoded before the fault, then a read failure
// whose reason names the format, the decompressed bytes before it and the decoder's words.
struct fault_case {
    const char *name;
    tc_format format;
    int fault;               // 0: cut at `at` bytes from the end; 1: the byte `at` from the end flipped
    size_t at;
    const char *reason;      // after "FORMAT decoding failed after N decompressed bytes: "
    int all_decoded;         // 1: every plain byte comes before the fault (a trailer's check);
                             // 0: not all; -1: either (the decoder may finish the last block)
};

const fault_case fault_cases[] = {
    {"gzip cut in its trailer", TC_GZIP, 0, 3, "unexpected end of file", 1},
    {"gzip cut in its data", TC_GZIP, 0, 2000, "unexpected end of file", 0},
    {"gzip with a wrong CRC", TC_GZIP, 1, 6, "incorrect data check", 1},
    {"gzip with a wrong length", TC_GZIP, 1, 2, "incorrect length check", 1},
    {"zstd cut in its last block", TC_ZSTD, 0, 3, "unexpected end of file", -1},
    {"zstd cut in its data", TC_ZSTD, 0, 2000, "unexpected end of file", 0},
    {"xz cut in its index", TC_XZ, 0, 3, "unexpected end of input", 1},
    {"xz cut in its data", TC_XZ, 0, 2000, "unexpected end of input", 0},
    {"xz with a wrong check", TC_XZ, 1, 30, "compressed data is corrupt", 1},
};

TEST(CompressedSource, CutOrCorruptGivesTheBytesBeforeThenTheReason)
{
    const std::string text = numbers_text(20000);
    for (const fault_case &c : fault_cases) {
        std::string z = tc_compress(c.format, text, 6);
        ASSERT_GT(z.size(), c.at + 100) << c.name;
        if (c.fault == 0) z.resize(z.size() - c.at);
        else z[z.size() - c.at] ^= 0x55;
        for (size_t block : {(size_t)0, (size_t)5, (size_t)65536}) {
            txt_stream *s = txt_open_memory_sized(z.data(), z.size(), "m", block);
            // Everything decoded comes out before the failure, exactly as in the plain text.
            std::string got;
            for (int c2; (c2 = txt_read_byte(s)) >= 0;) got += (char)c2;
            EXPECT_TRUE(txt_error(s)) << c.name;
            EXPECT_FALSE(txt_eof(s)) << c.name;
            EXPECT_EQ(text.compare(0, got.size(), got), 0) << c.name << ": the bytes before the fault differ";
            if (c.all_decoded == 1) {
                EXPECT_EQ(got.size(), text.size()) << c.name;
            } else if (c.all_decoded == 0) {
                EXPECT_LT(got.size(), text.size()) << c.name;
            }
            txt_stop why;
            txt_describe_stop(s, &why);
            EXPECT_EQ(why.kind, TXT_STOP_ERROR) << c.name;
            EXPECT_EQ(why.offset, got.size()) << c.name;
            EXPECT_EQ(std::string(why.text), std::string(tc_name(c.format)) + " decoding failed after " +
                                                 std::to_string(got.size()) + " decompressed bytes: " + c.reason)
                << c.name << " block " << block;
            txt_close(s);
        }
    }
}

// zstd data whose block is damaged so that it cannot be decoded: every block before it still
// comes out (libzstd drops what a failing call has written), whether the blocks are of one frame
// that fits a single read, flushed after every frame of the drawlog, or in frames of their own.
// What comes before the fault is what libzstd's streaming decode gives of the data cut just
// before the damaged block; the reason is libzstd's own for the whole damaged data.

// The offset of the header of the last compressed block of the zstd frame beginning at `at`
// (the frame may end in an empty raw block).
size_t zstd_last_block(const std::string &z, size_t at)
{
    const unsigned char fhd = (unsigned char)z[at + 4];
    const int fcs_flag = fhd >> 6, single = (fhd >> 5) & 1, did_flag = fhd & 3;
    static const int did_size[] = {0, 1, 2, 4}, fcs_size[] = {0, 2, 4, 8};
    size_t p = at + 5 + (single ? 0 : 1) + did_size[did_flag] + (fcs_flag == 0 ? single : fcs_size[fcs_flag]);
    size_t last = 0;
    for (;;) {
        const uint32_t h = (unsigned char)z[p] | (unsigned char)z[p + 1] << 8 | (unsigned char)z[p + 2] << 16;
        if (((h >> 1) & 3) == 2) last = p;
        if (h & 1) return last;
        p += 3 + (((h >> 1) & 3) == 1 ? 1 : h >> 3);
    }
}

// What libzstd's streaming decode gives of the data, up to its end or its fault, and the
// fault's words ("" when there is none); out_size bounds each call's output.
std::string zstd_stream_decode(const std::string &z, size_t out_size, std::string *fault)
{
    ZSTD_DCtx *d = ZSTD_createDCtx();
    std::string out;
    std::vector<char> buf(out_size);
    ZSTD_inBuffer in = {z.data(), z.size(), 0};
    fault->clear();
    for (;;) {
        ZSTD_outBuffer ob = {buf.data(), buf.size(), 0};
        const size_t r = ZSTD_decompressStream(d, &ob, &in);
        if (ZSTD_isError(r)) {
            *fault = ZSTD_getErrorName(r);
            break;
        }
        out.append(buf.data(), ob.pos);
        if (ob.pos < ob.size && in.pos == in.size) break;
    }
    ZSTD_freeDCtx(d);
    return out;
}

// Frames of rows x 10 random digits, one row a line.
std::vector<std::string> digit_frames(int count, int rows)
{
    std::vector<std::string> frames;
    uint32_t seed = 12345;
    for (int k = 0; k < count; ++k) {
        std::string f;
        for (int i = 0; i < rows; ++i) {
            for (int j = 0; j < 10; ++j) {
                seed = seed * 1103515245u + 12345u;
                f += std::to_string(seed >> 16 & 7) + (j == 9 ? "\n" : " ");
            }
        }
        frames.push_back(f);
    }
    return frames;
}

TEST(CompressedDrawlogProcess, DamagedZstdBlockKeepsTheBlocksBeforeIt)
{
    struct damaged_case {
        const char *name;
        int rows;
        std::string z;
        size_t frame_at;   // where the frame holding the damaged block begins
    };
    auto joined = [](const std::vector<std::string> &v, size_t from, size_t to) {
        std::string s;
        for (size_t k = from; k < to; ++k) s += v[k];
        return s;
    };
    const std::vector<std::string> big = digit_frames(200, 40), small = digit_frames(200, 2);
    std::vector<damaged_case> cases;
    cases.push_back({"one frame of several blocks in one read", 40, tc_compress(TC_ZSTD, joined(big, 0, 200)), 0});
    std::string flushed;
    for (const std::string &p : tc_compress_pieces(TC_ZSTD, small, true)) flushed += p;
    cases.push_back({"flushed after every drawlog frame", 2, flushed, 0});
    const std::string first = tc_compress(TC_ZSTD, joined(small, 0, 150));
    cases.push_back({"the second of two frames", 2, first + tc_compress(TC_ZSTD, joined(small, 150, 200)), first.size()});
    cases.push_back({"a frame of one block: nothing before it", 2, tc_compress(TC_ZSTD, joined(small, 0, 200)), 0});
    std::string dir = proc_temp_dir("source-zstd-damaged");
    for (damaged_case &c : cases) {
        ASSERT_LT(c.z.size(), 128u * 1024) << c.name << ": the whole file comes in one read";
        const size_t bad = zstd_last_block(c.z, c.frame_at);
        ASSERT_EQ((c.z[bad] >> 1) & 3, 2) << c.name << ": the last block is a compressed one";
        c.z[bad] ^= 0x02;   // its type becomes the reserved one
        std::string fault, none;
        const std::string before = zstd_stream_decode(c.z.substr(0, bad), 1 << 20, &none);
        ASSERT_EQ(none, "") << c.name;
        zstd_stream_decode(c.z, 1 << 20, &fault);
        ASSERT_NE(fault, "") << c.name;
        // zstd -dc's way (its output buffer at a time) gives no more than that.
        std::string cli_fault;
        const std::string cli = zstd_stream_decode(c.z, ZSTD_DStreamOutSize(), &cli_fault);
        EXPECT_EQ(before.compare(0, cli.size(), cli), 0) << c.name;
        // The plain bytes before the fault, played alone: the same frames.
        proc_write_file(dir + "/plain.drw", before);
        proc_write_file(dir + "/d.drw", c.z);
        proc_options o;
        o.cwd = dir;
        const std::string rows = std::to_string(c.rows);
        proc_result want = proc_run({DRAWLOG_TOOL, "plain.drw", rows, "10"}, o);
        proc_result got = proc_run({DRAWLOG_TOOL, "d.drw", rows, "10"}, o);
        if (c.frame_at > 0 || std::string(c.name).find("flushed") != std::string::npos) {
            EXPECT_NE(want.out, "frames: 0\n") << c.name;
        }
        EXPECT_EQ(got.status, 0) << c.name;
        // Compared whole, reported by the frame count: the frames are long.
        auto count_line = [](const std::string &out) {
            const size_t at = out.rfind("frames: ");
            return at == std::string::npos ? out : out.substr(at);
        };
        EXPECT_TRUE(got.out == want.out) << c.name << ": " << count_line(got.out) << "instead of " << count_line(want.out);
        const size_t line_start = before.rfind('\n') == std::string::npos ? 0 : before.rfind('\n') + 1;
        const std::string where = std::to_string(std::count(before.begin(), before.end(), '\n') + 1) + ":" +
                                  std::to_string(before.size() - line_start + 1);
        EXPECT_EQ(got.err, "quadrel: d.drw:" + where + ": reading stopped: read error: zstd decoding failed after " +
                               std::to_string(before.size()) + " decompressed bytes: " + fault + "\n")
            << c.name;
    }
    proc_remove_tree(dir);
}

// Only a whole signature makes data compressed; text that merely begins like one, or data
// named .gz, stays plain.
TEST(CompressedSource, SignaturesAndPlainText)
{
    struct sniff_case {
        std::string bytes;
        txs_format format;
    } cases[] = {
        {"\x1F\x8B", TXS_GZIP},
        {"\x28\xB5\x2F\xFD", TXS_ZSTD},
        {"\x50\x2A\x4D\x18", TXS_ZSTD}, // a skippable frame first
        {"\x5F\x2A\x4D\x18", TXS_ZSTD},
        {std::string("\xFD" "7zXZ\0", 6), TXS_XZ},
        {"\x1F", TXS_PLAIN},
        {"\x1F\x8C", TXS_PLAIN},
        {"\x28\xB5\x2F", TXS_PLAIN},
        {"\x60\x2A\x4D\x18", TXS_PLAIN},
        {"\xFD" "7zXZ", TXS_PLAIN},
        {"1 2 3", TXS_PLAIN},
        {"", TXS_PLAIN},
    };
    for (const sniff_case &c : cases) EXPECT_EQ(txs_sniff(c.bytes.data(), c.bytes.size()), c.format) << c.bytes;

    // A plain file beginning with part of a signature reads as it is, from a file and an array.
    std::string dir = proc_temp_dir("source-sniff");
    for (const std::string &text : {std::string("\x1F"), std::string("\xFD" "7zX 1"), std::string("\x28\xB5 2"),
                                   std::string("1 2\n")}) {
        const trace want = plain_trace(text);
        for (size_t block : {(size_t)0, (size_t)1, (size_t)2}) {
            pid_t writer;
            txt_stream *s = open_as(FROM_FILE, text, block, dir, &writer);
            ASSERT_NE(s, nullptr);
            trace got = read_all(s);
            expect_same(got, want, "plain file beginning like a signature");
            txt_stop why;
            txt_describe_stop(s, &why);
            EXPECT_NE(why.kind, TXT_STOP_ERROR);
            txt_close(s);
        }
    }
    proc_remove_tree(dir);
}

// Closing a stream whose decoder is far ahead, or blocked on a silent pipe, ends the decoder at
// once.
TEST(CompressedSource, ClosingStopsTheDecoder)
{
    std::string spaces(64 << 20, ' ');
    std::string z = tc_compress(TC_ZSTD, "1 2 " + spaces + "3", 3);
    for (int round = 0; round < 20; ++round) {
        txt_stream *s = txt_open_memory_sized(z.data(), z.size(), "bomb", (size_t)(round % 3) * 1000);
        float v;
        ASSERT_EQ(txt_read_float(s, &v), TXT_OK);
        EXPECT_EQ(v, 1.0f);
        txt_close(s);
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string head = tc_compress_pieces(TC_GZIP, {"4 5 "}, false)[0];
    ASSERT_EQ(write(fds[1], head.data(), head.size()), (ssize_t)head.size());
    txt_stream *s = txt_open(("/proc/self/fd/" + std::to_string(fds[0])).c_str());
    float v;
    ASSERT_EQ(txt_read_float(s, &v), TXT_OK) << "a flushed gzip stream is read up to its flush";
    EXPECT_EQ(v, 4.0f);
    txt_close(s); // the decoder waits on the pipe, whose writer is still there
    close(fds[0]);
    close(fds[1]);
}

// drawlog_tool on compressed drawlogs: the frames and the one warning line, byte for byte.
struct tool_case {
    const char *name;
    std::string bytes;
    std::string out, err;
};

TEST(CompressedDrawlogProcess, Table)
{
    const std::string log = "1 2\n3 4\n5 6\n7 8\n9 10\n11 12\n";
    const std::string frames = "frame 1: 1 2 | 3 4\nframe 2: 5 6 | 7 8\nframe 3: 9 10 | 11 12\nframes: 3\n";
    std::vector<tool_case> cases;
    for (tc_format f : formats) {
        const std::string n = tc_name(f);
        const std::string z = tc_compress(f, log);
        cases.push_back({"whole", z, frames, ""});
        cases.push_back({"two members", tc_compress(f, "1 2\n3 4\n5 6\n7") + tc_compress(f, " 8\n9 10\n11 12\n"), frames, ""});
        std::vector<std::string> pieces = tc_compress_pieces(f, {"1 2\n3 4\n5 6\n", "7 8\n"}, true);
        cases.push_back({"cut after a flush", pieces[0], "frame 1: 1 2 | 3 4\nframes: 1\n",
                         "quadrel: d.drw:4:1: reading stopped: read error: " + n + " decoding failed after 12 "
                         "decompressed bytes: " + (f == TC_XZ ? "unexpected end of input" : "unexpected end of file") + "\n"});
        cases.push_back({"not compressed data after the signature", z.substr(0, f == TC_XZ ? 6 : 4) + "garbage garbage garbage",
                         "frames: 0\n",
                         "quadrel: d.drw:1:1: reading stopped: read error: " + n + " decoding failed after 0 "
                         "decompressed bytes: " + (f == TC_GZIP ? "invalid code lengths set"
                                                   : f == TC_ZSTD ? "Dictionary mismatch"
                                                                  : "compressed data is corrupt") + "\n"});
    }
    cases.push_back({"plain text is read as before", log, frames, ""});
    std::string dir = proc_temp_dir("source-tool");
    for (size_t k = 0; k < cases.size(); ++k) {
        const tool_case &c = cases[k];
        proc_write_file(dir + "/d.drw", c.bytes);
        proc_options o;
        o.cwd = dir;
        proc_result r = proc_run({DRAWLOG_TOOL, "d.drw", "2", "2"}, o);
        EXPECT_EQ(r.status, 0) << c.name << " (case " << k << ")";
        EXPECT_EQ(r.out, c.out) << c.name << " (case " << k << ")";
        EXPECT_EQ(r.err, c.err) << c.name << " (case " << k << ")";
    }
    proc_remove_tree(dir);
}

} // namespace
