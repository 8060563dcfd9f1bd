// drawlog_test.cpp: the drawlog frame reader mtx_read_datos: frames in row order, the ends of the
// log, lone signs, frames delivered when the file ends right after their last value, text that
// cannot begin a number (warning line on standard error), counts taken as unsigned 16-bit, and
// the allocation message for a zero count (at the process level, through drawlog_tool); and
// mtx_read_frames, whose small frames read together on threads are those of one frame at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "grilla.h"
#include "read_error_stream.h"
#include "read_threads.h"
#include "run_process.h"

namespace {

using frame = std::vector<float>;

const float inf = INFINITY;
const std::string fixtures = QUADREL_FIXTURES;

// Reads every frame (at most `limit`) and the text written on standard error meanwhile.
std::vector<frame> read_frames(txt_stream *f, int16_t rows, int16_t cols, std::string *err, int limit = 10)
{
    std::vector<frame> frames;
    testing::internal::CaptureStderr();
    matrix *m;
    while ((int)frames.size() < limit && (m = mtx_read_datos(f, rows, cols)) != NULL) {
        EXPECT_EQ(m->Filas, (uint16_t)rows);
        EXPECT_EQ(m->Columnas, (uint16_t)cols);
        EXPECT_EQ(m->ColExt, 0);
        frame v;
        for (unsigned i = 1; i <= m->Filas; ++i)
            for (unsigned j = 1; j <= m->Columnas; ++j) v.push_back(mtx_get(m, (uint16_t)i, (uint16_t)j));
        frames.push_back(v);
        mtx_drop(m);
    }
    *err = testing::internal::GetCapturedStderr();
    return frames;
}

struct drawlog_case {
    std::string name;
    std::string text;
    std::vector<frame> frames; // with 2 rows of 3 values
    std::string warning;       // expected standard error ("" for none)
};

const frame f1 = {1, 2, 3, 4, 5, 6}, f2 = {7, 8, 9, 10, 11, 12};

const std::vector<drawlog_case> cases = {
    {"three to a line, every line ended", "1 2 3\n4 5 6\n7 8 9\n10 11 12\n", {f1, f2}, ""},
    {"all on one line", "1 2 3 4 5 6 7 8 9 10 11 12\n", {f1, f2}, ""},
    {"one per line", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n", {f1, f2}, ""},
    {"CR LF line ends", "1 2 3\r\n4 5 6\r\n7 8 9\r\n10 11 12\r\n", {f1, f2}, ""},
    {"rows across lines, frame starting mid-line", "1 2\n3 4 5 6 7 8\n9\n10\t11 \v12\f\n", {f1, f2}, ""},
    {"CR inside a number", "1 2 3 4 5 6 7 8 9 1\r0 11 12\n", {f1, f2}, ""},
    // the file ends directly after the last value: the frame is complete and delivered
    {"no final line end", "1 2 3\n4 5 6\n7 8 9\n10 11 12", {f1, f2}, ""},
    {"Ctrl-Z after the final line end", "1 2 3\n4 5 6\n7 8 9\n10 11 12\n\x1A" "13 14", {f1, f2}, ""},
    {"Ctrl-Z directly after the final digit", "1 2 3\n4 5 6\n7 8 9\n10 11 12\x1A\n13 14 15 16 17 18\n", {f1, f2}, ""},
    {"last value a sign-led infinity at the end", "1 2 3 4 5 -INF", {{1, 2, 3, 4, 5, -inf}}, ""},
    // frames cut short are not delivered
    {"eleven values", "1 2 3 4 5 6\n7 8 9 10 11\n", {f1}, ""},
    {"eleven values, no line end", "1 2 3 4 5 6\n7 8 9 10 11", {f1}, ""},
    {"five values, no line end", "1 2 3 4 5", {}, ""},
    {"empty file", "", {}, ""},
    {"white space only", " \n\t\r\n \n", {}, ""},
    {"Ctrl-Z first", "\x1A" "1 2 3 4 5 6\n", {}, ""},
    {"a lone sign at the very end", "1 2 3 4 5 -", {}, ""},
    {"a lone sign at the end, line ended", "1 2 3 4 5 -\n", {{1, 2, 3, 4, 5, 5}}, ""},
    // lone sign or point: consumed, the value read before it stands (0.0 at a frame's start)
    {"lone sign inside", "1 - 3 4 5 6\n", {{1, 1, 3, 4, 5, 6}}, ""},
    {"lone sign first", "- 2 3 4 5 6\n", {{0, 2, 3, 4, 5, 6}}, ""},
    {"lone point", "1 2 . 4 + 6\n", {{1, 2, 2, 4, 4, 6}}, ""},
    {"lone sign opens the second frame", "1 2 3 4 5 6\n- 8 9 10 11 12\n", {f1, {0, 8, 9, 10, 11, 12}}, ""},
    {"half an exponent", "1 2e 3 4 5 6\n", {{1, 1, 3, 4, 5, 6}}, ""},
    // ranges and special values
    {"overflow, underflow, signed infinity and NaN sign",
     "1e40 -1e40 1e-50 -INF +INF 6\n",
     {{inf, -inf, 0, -inf, inf, 6}},
     ""},
    // text that cannot begin a number ends the log with one warning line
    {"INF without a sign", "INF 2 3 4 5 6\n", {}, "quadrel: case:1:1: reading stopped: 'I' cannot begin a number (--lenient accepts it)\n"},
    {"a letter inside the first frame", "1 2 3 4 x 6\n", {}, "quadrel: case:1:9: reading stopped: 'x' cannot begin a number\n"},
    {"a comma in the second frame", "1 2 3\r\n4 5 6\r\n7 8,9 10 11 12\r\n", {f1},
     "quadrel: case:3:4: reading stopped: ',' cannot begin a number (--lenient accepts it)\n"},
    {"a NUL byte", std::string("1 2 3 4 5 6 7\0 8 9", 18), {f1},
     "quadrel: case:1:14: reading stopped: byte 0x00 cannot begin a number\n"},
    {"a sign before a letter", "1 2 -x 4 5 6\n", {}, "quadrel: case:1:6: reading stopped: 'x' cannot begin a number\n"},
    {"a high byte", "1 2 3 4 5 \xE9\n", {}, "quadrel: case:1:11: reading stopped: byte 0xE9 cannot begin a number\n"},
};

TEST(Drawlog, FramesAndEndsTable)
{
    for (const drawlog_case &c : cases)
        for (size_t block : {size_t(0), size_t(1), size_t(4), size_t(7)}) {
            SCOPED_TRACE(c.name + ", block " + std::to_string(block));
            txt_stream *f = txt_open_memory_sized(c.text.data(), c.text.size(), "case", block);
            std::string err;
            std::vector<frame> got = read_frames(f, 2, 3, &err);
            ASSERT_EQ(got.size(), c.frames.size());
            for (size_t k = 0; k < got.size(); ++k)
                for (size_t v = 0; v < 6; ++v) {
                    uint32_t a, b;
                    memcpy(&a, &got[k][v], 4);
                    memcpy(&b, &c.frames[k][v], 4);
                    EXPECT_EQ(a, b) << "frame " << k + 1 << " value " << v + 1 << ": " << got[k][v];
                }
            EXPECT_EQ(err, c.warning);
            // Once the log has ended it stays ended, without a second warning.
            if (got.size() < 10) {
                std::vector<frame> more = read_frames(f, 2, 3, &err);
                EXPECT_TRUE(more.empty());
                if (c.warning.empty()) {
                    EXPECT_EQ(err, "");
                }
            }
            txt_close(f);
        }
}

// The next frame starts where the previous one stopped: after its last value and the white
// space that followed it.
TEST(Drawlog, StreamPositionBetweenFrames)
{
    const std::string text = "1 2 3\n4 5 6\n\n\n  7 8 9\n10 11 12\n";
    txt_stream *f = txt_open_memory(text.data(), text.size(), "pos");
    matrix *m = mtx_read_datos(f, 2, 3);
    ASSERT_NE(m, nullptr);
    mtx_drop(m);
    long line, column;
    txt_where(f, &line, &column);
    EXPECT_EQ(line, 5);
    EXPECT_EQ(column, 3);
    EXPECT_FALSE(txt_eof(f));
    m = mtx_read_datos(f, 2, 3);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(mtx_get(m, 1, 1), 7.0f);
    EXPECT_TRUE(txt_eof(f)) << "the row-end skip after the last frame met the end";
    mtx_drop(m);
    EXPECT_EQ(mtx_read_datos(f, 2, 3), nullptr);
    txt_close(f);
}

// A read error ends the log like text that cannot begin a number: a null pointer and one line.
TEST(Drawlog, ReadErrorEndsTheLogWithAWarning)
{
    std::string dir = proc_temp_dir("drawlog-err");
    txt_stream *f = open_read_error_stream(dir, dir + "/log.drw", "1 2 3 4 5 6\n");
    ASSERT_NE(f, nullptr);
    std::string err;
    std::vector<frame> got = read_frames(f, 2, 3, &err, 1);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(err, "quadrel: " + dir + "/log.drw:1:1: reading stopped: read error: Is a directory\n");
    EXPECT_FALSE(txt_eof(f));
    txt_close(f);
    proc_remove_tree(dir);
}

// Negative counts are counts above 32767; the loops over them end.
TEST(Drawlog, CountsAreUnsigned16Bit)
{
    struct {
        int16_t rows, cols;
        unsigned values;
    } table[] = {{-1, 1, 65535}, {1, -1, 65535}, {-32768, 2, 65536}};
    for (auto &c : table) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
        std::string text;
        for (unsigned k = 0; k < c.values; ++k) text += std::to_string(k % 1000) + "\n";
        txt_stream *f = txt_open_memory(text.data(), text.size(), "big");
        matrix *m = mtx_read_datos(f, c.rows, c.cols);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->Filas, (uint16_t)c.rows);
        EXPECT_EQ(m->Columnas, (uint16_t)c.cols);
        EXPECT_EQ(mtx_get(m, m->Filas, m->Columnas), (float)((c.values - 1) % 1000));
        EXPECT_EQ(mtx_get(m, 1, 1), 0.0f);
        mtx_drop(m);
        EXPECT_EQ(mtx_read_datos(f, c.rows, c.cols), nullptr);
        txt_close(f);
    }
}

// A big frame read from a real file through blocks of every size.
TEST(Drawlog, BigFramesFromAFile)
{
    std::string dir = proc_temp_dir("drawlog-big");
    std::string text;
    const unsigned rows = 300, cols = 200, frames = 3;
    for (unsigned k = 0; k < frames; ++k)
        for (unsigned i = 0; i < rows; ++i) {
            for (unsigned j = 0; j < cols; ++j) {
                char v[32];
                snprintf(v, sizeof v, "%f\t", (double)(k * 1000003u + i * cols + j) / 977.0);
                text += v;
            }
            text += "\r\n";
        }
    proc_write_file(dir + "/big.drw", text);
    for (size_t block : {size_t(0), size_t(1000), size_t(65536)}) {
        txt_stream *f = txt_open_sized((dir + "/big.drw").c_str(), block);
        ASSERT_NE(f, nullptr);
        for (unsigned k = 0; k < frames; ++k) {
            matrix *m = mtx_read_datos(f, (int16_t)rows, (int16_t)cols);
            ASSERT_NE(m, nullptr) << "frame " << k + 1;
            for (unsigned i = 1; i <= rows; i += 37)
                for (unsigned j = 1; j <= cols; j += 13) {
                    char v[32];
                    snprintf(v, sizeof v, "%f", (double)(k * 1000003u + (i - 1) * cols + (j - 1)) / 977.0);
                    ASSERT_EQ(mtx_get(m, (uint16_t)i, (uint16_t)j), strtof(v, nullptr));
                }
            mtx_drop(m);
        }
        EXPECT_EQ(mtx_read_datos(f, (int16_t)rows, (int16_t)cols), nullptr);
        txt_close(f);
    }
    proc_remove_tree(dir);
}

// ---------------------------------------------------------------------------------------------
// mtx_read_frames: small frames read together on threads are the frames of mtx_read_frame calls.

struct frames_run {
    size_t block = 0;
    bool from_file = false;
    unsigned lenient = 0;
    bool with_shape = false;
    unsigned want = 1;
    bool batched = false; // mtx_read_frames; otherwise that many mtx_read_frame calls
    size_t grow = 0;      // the block asked for before the first read (txt_grow_block), or 0
};

// Calls of `want` frames until one gives fewer: each call's count, each frame's bits and where the
// stream stood after it, then the shape, standard error and where the stream stands at the end.
std::string read_log(const std::string &text, int16_t rows, int16_t cols, const frames_run &run)
{
    std::string dir, path;
    txt_stream *f;
    if (run.from_file) {
        dir = proc_temp_dir("drawlog-frames");
        path = dir + "/log.drw";
        proc_write_file(path, text);
        f = txt_open_sized(path.c_str(), run.block);
        if (f) txt_set_name(f, "log.drw"); // the same messages as from memory
    } else {
        f = txt_open_memory_sized(text.data(), text.size(), "log.drw", run.block);
    }
    EXPECT_NE(f, nullptr);
    if (!f) return "";
    txt_set_lenient(f, run.lenient);
    if (run.grow) txt_grow_block(f, run.grow);
    drw_shape shape = {};
    drw_shape *sp = run.with_shape ? &shape : nullptr;
    std::vector<matrix *> out(run.want, nullptr);
    std::vector<uint64_t> ends(run.want, 0);
    std::string log;
    testing::internal::CaptureStderr();
    for (int call = 0; call < 100000; ++call) {
        unsigned n = 0;
        if (run.batched) {
            n = mtx_read_frames(f, rows, cols, out.data(), ends.data(), run.want, sp);
        } else {
            for (; n < run.want; ++n) {
                matrix *m = mtx_read_frame(f, rows, cols, sp);
                if (!m) break;
                out[n] = m;
                ends[n] = txt_tell(f);
            }
        }
        log += "call: " + std::to_string(n) + "\n";
        for (unsigned k = 0; k < n; ++k) {
            for (unsigned i = 1; i <= out[k]->Filas; ++i)
                for (unsigned j = 1; j <= out[k]->Columnas; ++j) {
                    uint32_t b;
                    float v = mtx_get(out[k], (uint16_t)i, (uint16_t)j);
                    memcpy(&b, &v, 4);
                    log += std::to_string(b) + " ";
                }
            log += "@" + std::to_string(ends[k]) + "\n";
            mtx_drop(out[k]);
        }
        if (n < run.want) break;
    }
    log += "stderr: " + testing::internal::GetCapturedStderr();
    log += "cut " + std::to_string(shape.cut) + " lines " + std::to_string(shape.lines) + " known " +
           std::to_string(shape.layout_known);
    for (unsigned k = 0; k < shape.lines; ++k) log += " " + std::to_string(shape.line_values[k]);
    log += " frames " + std::to_string(shape.frames) + " stopped " + std::to_string(shape.stopped) + " told " +
           std::to_string(shape.shift_told);
    long line, column;
    txt_where(f, &line, &column);
    log += "\nat " + std::to_string(txt_tell(f)) + " " + std::to_string(line) + ":" + std::to_string(column) +
           (txt_eof(f) ? " eof" : "") + (txt_error(f) ? " error" : "") + "\n";
    txt_close(f);
    if (run.from_file) proc_remove_tree(dir);
    EXPECT_EQ(mtx_live(), 0);
    return log;
}

// A log of `values` values in frames of `total`: everyday numbers and the odd ones, with lone
// signs and points at frames' starts and just after them, lines that end inside frames, CR LF.
std::string odd_log(unsigned seed, unsigned values, unsigned total, bool lenient)
{
    std::mt19937 rng(seed);
    const char *pieces[] = {"-12.345678", "7", "0.5", "99.999999", "1e3", "-2.5E-3", "1-2", "-INF", "3.25e-2",
                            "4\r5", "1e", "+0.25", "123456789012", "0.000001"};
    const char *lenient_pieces[] = {"nan", "1D3", "#x\n", ",", "-inf"};
    std::string text;
    for (unsigned v = 0; v < values; ++v) {
        const unsigned in = v % total;
        const unsigned r = rng() % 100;
        if ((in == 0 || in == 1) && r < 15) text += "-+."[rng() % 3]; // a lone sign or point
        else if (r < 70) text += std::to_string(rng() % 1000) + "." + std::to_string(rng() % 1000000);
        else if (lenient && r < 75) text += lenient_pieces[rng() % 5];
        else text += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        const unsigned gap = rng() % 16;
        text += gap < 10 ? " " : gap < 12 ? "\n" : gap < 13 ? "\r\n" : gap < 14 ? "\t" : "  \n ";
    }
    return text;
}

TEST(Drawlog, FramesReadTogetherAreFrameByFrame)
{
    struct {
        const char *name;
        std::string tail;
    } tails[] = {
        {"white space at the end", "\n"},
        {"no line end after the last value", "5"},
        {"a frame cut by the end", "1 2 3"},
        {"a lone sign at the very end", "1 -"},
        {"a word stops the log", "1 2 x 3 4"},
        {"Ctrl-Z ends the data", "\x1A 1 2 3 4 5 6 7 8 9"},
        {"Ctrl-Z right after a digit", "8\x1A\n"},
    };
    const uint64_t threaded_before = drw_threaded_values();
    unsigned runs = 0;
    for (unsigned seed = 1; seed <= 3; ++seed)
        for (const auto &shape : {std::pair<int16_t, int16_t>{2, 3}, {3, 5}})
            for (const auto &tail : tails)
                for (bool lenient : {false, true}) {
                    const unsigned total = (unsigned)(shape.first * shape.second);
                    const std::string text = odd_log(seed, 1500 + seed * 7, total, lenient) + tail.tail;
                    frames_run run;
                    run.lenient = lenient ? TXT_LENIENT_NUMBERS | TXT_LENIENT_SEPARATORS : 0;
                    run.block = seed == 2 ? 100 : 0;
                    run.from_file = seed == 3;
                    run.with_shape = seed != 1;
                    for (unsigned want : {2u, 7u, 64u}) {
                        run.want = want;
                        run.batched = false;
                        drw_set_parallel(0, 0, 1);
                        const std::string plain = read_log(text, shape.first, shape.second, run);
                        // Read on threads, the block grows to 128 parts as for a large frame; the
                        // carriage returns removed from a block count as read (txt_tell), so the
                        // ends are those of one thread reading with that block.
                        run.grow = 16 * 128;
                        const std::string plain_grown = read_log(text, shape.first, shape.second, run);
                        run.grow = 0;
                        run.batched = true;
                        for (int threads : {1, 2, 3}) {
                            SCOPED_TRACE(std::string(tail.name) + ", seed " + std::to_string(seed) + ", " +
                                         std::to_string(shape.first) + " x " + std::to_string(shape.second) +
                                         (lenient ? ", lenient" : "") + ", want " + std::to_string(want) + ", " +
                                         std::to_string(threads) + " threads");
                            drw_set_parallel(total + 1, 16, threads);
                            EXPECT_EQ(read_log(text, shape.first, shape.second, run), threads > 1 ? plain_grown : plain);
                            ++runs;
                        }
                    }
                }
    drw_set_parallel(0, 0, 0);
    EXPECT_GT(runs, 0u);
    EXPECT_GT(drw_threaded_values(), threaded_before) << "no frames were read together on threads";
}

// The line structure's watch: a drawlog whose frames shift gives one line, the same whether its
// small frames are read one at a time or together on threads (whose boundaries inside a block
// are looked at as the frames' ends are placed); clean data gives none; a stop is kept in the
// shape. Read from a file, which the line's look back reads again.
TEST(Drawlog, ShiftedFramesAreToldAlikeOnThreads)
{
    auto rows = [](int frames, const std::string &between) {
        std::string t;
        for (int k = 0; k < frames; ++k) t += "1 2 3\n4 5 6\n" + between;
        return t;
    };
    const struct {
        const char *name;
        std::string text;
        std::string line; // standard error holds this; empty: nothing
        bool stopped;
    } cases[] = {
        {"a summary line after each frame", rows(200, "9.5\n"),
         "quadrel: log.drw:3: this line holds 1 value where the lines before held 3; frames from frame 2 on are "
         "shifted (a line between frames?)\n",
         false},
        {"a summary line after the 150th frame", rows(150, "") + "7\n" + rows(50, ""),
         "quadrel: log.drw:301: this line holds 1 value where the lines before held 3; frames from frame 151 on are "
         "shifted (a line between frames?)\n",
         false},
        {"clean frames", rows(200, ""), "", false},
        {"clean frames, then a word", rows(200, "") + "1 x\n", "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        frames_run run;
        run.from_file = true;
        run.with_shape = true;
        run.want = 64;
        drw_set_parallel(0, 0, 1);
        const std::string plain = read_log(c.text, 2, 3, run);
        const std::string err = c.stopped ? "quadrel: log.drw:401:3: reading stopped: 'x' cannot begin a number\n" : c.line;
        EXPECT_NE(plain.find("stderr: " + err + "cut "), std::string::npos) << plain.substr(plain.find("stderr:"));
        EXPECT_NE(plain.find(c.stopped ? "stopped 1" : "stopped 0"), std::string::npos);
        run.grow = 16 * 128;
        const std::string plain_grown = read_log(c.text, 2, 3, run);
        run.grow = 0;
        run.batched = true;
        for (int threads : {1, 2, 4}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            drw_set_parallel(7, 16, threads);
            EXPECT_EQ(read_log(c.text, 2, 3, run), threads > 1 ? plain_grown : plain);
        }
    }
    drw_set_parallel(0, 0, 0);
}

// Lone signs where a frame starts on the threads' way: each frame's first value stores 0.0, not
// the last value of the frame before; a lone sign inside a frame repeats that frame's value.
TEST(Drawlog, LoneSignsAtFrameStartsReadTogether)
{
    std::string text;
    for (int k = 0; k < 400; ++k) text += k % 3 ? "1.5 2.5 3.5 4.5\n" : "- 2.5 + 4.5\n";
    const uint64_t before = drw_threaded_values();
    drw_set_parallel(5, 16, 3);
    matrix *out[400];
    uint64_t ends[400];
    txt_stream *f = txt_open_memory(text.data(), text.size(), "signs");
    ASSERT_EQ(mtx_read_frames(f, 1, 4, out, ends, 400, nullptr), 400u);
    EXPECT_GT(drw_threaded_values(), before);
    uint64_t at = 0;
    for (int k = 0; k < 400; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k + 1));
        const float want[4] = {k % 3 ? 1.5f : 0.0f, 2.5f, k % 3 ? 3.5f : 2.5f, 4.5f};
        for (int j = 0; j < 4; ++j) EXPECT_EQ(mtx_get(out[k], 1, (uint16_t)(j + 1)), want[j]);
        at += k % 3 ? 16 : 12;
        EXPECT_EQ(ends[k], at);
        mtx_drop(out[k]);
    }
    EXPECT_TRUE(txt_eof(f));
    EXPECT_EQ(mtx_read_frames(f, 1, 4, out, ends, 2, nullptr), 0u);
    txt_close(f);
    drw_set_parallel(0, 0, 0);
}

// Text of lone digits is read on the calling thread, other text on the threads, unless threads
// are asked for whatever the text (drw_set_parallel); the frames are the same either way.
TEST(Drawlog, LoneDigitsStayOnOneThreadUnlessAsked)
{
    if (rth_count() < 2) GTEST_SKIP() << "one processor: no threads to read on";
    const struct {
        const char *name;
        bool digits, forced, threaded;
    } cases[] = {
        {"lone digits", true, false, false},
        {"lone digits, threads asked for", true, true, true},
        {"decimals", false, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // 400 x 400 frames (read on threads alone) and 100 x 100 frames read 32 together.
        for (const unsigned side : {400u, 100u}) {
            const unsigned frames = side == 400 ? 2 : 32;
            std::string text;
            for (unsigned v = 0; v < side * side * frames; ++v) {
                text += c.digits ? std::to_string(v % 4) : std::to_string(v % 1000) + ".125";
                text += (v + 1) % side ? ' ' : '\n';
            }
            if (c.forced) drw_set_parallel(side * side, 0, 2);
            const uint64_t before = drw_threaded_values();
            txt_stream *f = txt_open_memory(text.data(), text.size(), "digits");
            EXPECT_EQ(mtx_frames_read_together(f, (int16_t)side, (int16_t)side, side == 400 ? 1 : frames), c.threaded);
            std::vector<matrix *> out(frames);
            ASSERT_EQ(side == 400 ? (mtx_read_frames(f, 400, 400, out.data(), nullptr, 1, nullptr) +
                                     mtx_read_frames(f, 400, 400, out.data() + 1, nullptr, 1, nullptr))
                                  : mtx_read_frames(f, 100, 100, out.data(), nullptr, frames, nullptr),
                      frames);
            EXPECT_EQ(drw_threaded_values() > before, c.threaded) << side << " x " << side;
            for (unsigned k = 0; k < frames; ++k) {
                for (unsigned v = k * side * side; v < (k + 1) * side * side; v += 997) {
                    const unsigned i = (v / side) % side + 1, j = v % side + 1;
                    ASSERT_EQ(mtx_get(out[k], (uint16_t)i, (uint16_t)j), c.digits ? (float)(v % 4) : (float)(v % 1000) + 0.125f);
                }
                mtx_drop(out[k]);
            }
            txt_close(f);
            drw_set_parallel(0, 0, 0);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Process level: standard output, standard error and exit status of a program that plays a log.

const char alloc_msg[] = "mtx_new: Error en la alocacion de la memoria\n";

TEST(DrawlogProcess, Table)
{
    struct {
        std::string name, file, rows, cols;
        std::string out, err;
        int status;
    } table[] = {
        {"the last frame of a log without final line end", fixtures + "/drawlog_no_final_eol.drw", "2", "3",
         "frame 1: 1 2 3 | 4 5 6\nframe 2: 7 8 9 | 10 11 12\nframes: 2\n", "", 0},
        {"Ctrl-Z right after the final digit", fixtures + "/drawlog_ctrl_z_after_digit.drw", "2", "3",
         "frame 1: 1 2 3 | 4 5 6\nframe 2: 7 8 9 | 10 11 12\nframes: 2\n", "", 0},
        {"a letter: one warning, standard output untouched", fixtures + "/drawlog_letter.drw", "2", "3",
         "frame 1: 1 2 3 | 4 5 6\nframes: 1\n",
         "quadrel: " + fixtures + "/drawlog_letter.drw:4:4: reading stopped: 'x' cannot begin a number\n", 0},
        {"zero rows", fixtures + "/drawlog_no_final_eol.drw", "0", "3", alloc_msg, "", 255},
        {"zero columns", fixtures + "/drawlog_no_final_eol.drw", "2", "0", alloc_msg, "", 255},
        {"zero counts on an empty log", "/dev/null", "0", "0", alloc_msg, "", 255},
    };
    for (auto &c : table) {
        SCOPED_TRACE(c.name);
        proc_result r = proc_run({DRAWLOG_TOOL, c.file, c.rows, c.cols});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// mtx_read_frame_cells: the frames, places, warnings and cuts of mtx_read_frame calls, with the
// values as bytes while they are whole numbers of 0..255.

// Frame by frame until none: each frame's kind (bytes or a matrix), its values' bits, where the
// stream stood after it; then standard error, the cut, and where the stream stands at the end.
// cells: mtx_read_frame_cells, else mtx_read_frame. The shape's counting is over from the start,
// as it is when a reader asks for cells.
std::string read_cells_log(const std::string &text, int16_t rows, int16_t cols, size_t block, bool cells)
{
    txt_stream *f = txt_open_memory_sized(text.data(), text.size(), "log.drw", block);
    EXPECT_NE(f, nullptr);
    if (!f) return "";
    drw_shape shape = {};
    shape.layout_known = true;
    const size_t stride = ((size_t)(uint16_t)cols + 63) / 64 * 64 + 64; // a line of padding too
    uint8_t *bytes = (uint8_t *)aligned_alloc(64, stride * (uint16_t)rows);
    std::string log;
    testing::internal::CaptureStderr();
    for (int n = 0; n < 100000; ++n) {
        matrix *m = nullptr;
        int kind = 2;
        if (cells) {
            memset(bytes, 0xAB, stride * (uint16_t)rows);
            kind = mtx_read_frame_cells(f, rows, cols, bytes, stride, &shape, &m);
        } else {
            m = mtx_read_frame(f, rows, cols, &shape);
            kind = m ? 2 : 0;
        }
        if (kind == 0) break;
        log += kind == 1 ? "bytes:" : "matrix:";
        for (unsigned i = 0; i < (uint16_t)rows; ++i) {
            for (unsigned j = 0; j < (uint16_t)cols; ++j) {
                float v = kind == 1 ? (float)bytes[i * stride + j] : mtx_get(m, (uint16_t)(i + 1), (uint16_t)(j + 1));
                uint32_t b;
                memcpy(&b, &v, 4);
                log += " " + std::to_string(b);
            }
            if (kind == 1)
                for (size_t j = (uint16_t)cols; j < stride; ++j)
                    if (bytes[i * stride + j] != 0) log += " padding " + std::to_string(j) + " not zero";
        }
        if (m) mtx_drop(m);
        log += " @" + std::to_string(txt_tell(f)) + "\n";
    }
    log += "stderr: " + testing::internal::GetCapturedStderr() + "cut " + std::to_string(shape.cut);
    long line, column;
    txt_where(f, &line, &column);
    log += "\nat " + std::to_string(txt_tell(f)) + " " + std::to_string(line) + ":" + std::to_string(column) +
           (txt_eof(f) ? " eof" : "") + (txt_error(f) ? " error" : "") + "\n";
    free(bytes);
    txt_close(f);
    EXPECT_EQ(mtx_live(), 0);
    return log;
}

// Cell states, 0..9 but now and then `odd` text: whole numbers that are bytes or not, fractions,
// -0, lone signs, words, blank lines and tabs, CR LF.
std::string cell_log(std::mt19937 &rng, unsigned values, unsigned odd_every)
{
    const char *const odd[] = {"12", "255", "256", "2.5", "-0", "0.0", "-", "+", ".", "x", "1e", "-INF", "\n\n",
                               "\t", "\r\n", "007", "3e0"};
    std::string text;
    for (unsigned v = 0; v < values; ++v) {
        if (odd_every && rng() % odd_every == 0) text += odd[rng() % (sizeof odd / sizeof *odd)];
        else text += (char)('0' + rng() % 10);
        text += rng() % 9 ? " " : "\n";
    }
    return text;
}

TEST(Drawlog, CellsAreTheFramesOfMtxReadFrame)
{
    struct cells_case {
        std::string name, text;
        int16_t rows, cols;
        bool all_bytes; // every frame comes as bytes
    };
    std::mt19937 rng(3);
    std::vector<cells_case> cases = {
        {"lone digits", "1 2 3\n4 5 6\n7 8 9\n0 1 2\n", 2, 3, true},
        {"no final line end", "1 2 3\n4 5 6\n7 8 9\n0 1 2", 2, 3, true},
        {"a frame cut by the end", "1 2 3\n4 5 6\n7 8 9\n0 1\n", 2, 3, true},
        {"a cut frame with no line end", "1 2 3 4 5 6 7 8", 2, 3, true},
        {"numbers of two and three digits", "10 200 3\n4 255 6\n", 2, 3, true},
        {"256 in the second frame", "1 2 3 4 5 6\n7 8 256 9 1 2\n3 4 5 6 7 8\n", 2, 3, false},
        {"a fraction as the last value", "1 2 3 4 5 6\n7 8 9 1 2 2.5\n3 4 5 6 7 8\n", 2, 3, false},
        {"a fraction as the first value", "0.5 2 3 4 5 6\n", 2, 3, false},
        {"-0", "1 2 -0 4 5 6\n", 2, 3, false},
        {"a lone sign after a fraction", "1 2 3 4 5 6\n7 2.5 - 1 2 3\n", 2, 3, false},
        {"a lone sign first and inside", "- 2 3 4 - 6\n7 + 9 . 1 2\n", 2, 3, true},
        {"a lone sign at the very end", "1 2 3 4 5 -", 2, 3, true},
        {"a word", "1 2 3 4 5 6\n7 8 x 1 2 3\n", 2, 3, true},
        {"a comma", "1 2 3 4 5 6\n7,8 9 1 2 3\n", 2, 3, true},
        {"CR LF and Ctrl-Z", "1 2 3\r\n4 5 6\r\n7 8 9\r\n0 1 2\r\n\x1A" "3 4 5 6 7 8\n", 2, 3, true},
        {"white space of every kind", "1\t2\v3\f4  5\n\n6 7 8 9 0 1 2\n", 2, 3, true},
        {"empty", "", 2, 3, true},
        {"rows of more than a batch", cell_log(rng, 3 * 700 * 2 + 5, 0), 2, 700, true},
        {"rows of more than a batch, odd values", cell_log(rng, 3 * 700 * 2, 300), 2, 700, false},
    };
    for (int k = 0; k < 12; ++k) {
        const int16_t rows = (int16_t)(1 + rng() % 6), cols = (int16_t)(1 + rng() % 90);
        cases.push_back({"random " + std::to_string(k), cell_log(rng, (unsigned)(rows * cols * (1 + rng() % 30)), 20 + rng() % 400),
                         rows, cols, false});
    }
    const txt_scan prev = txt_get_scan();
    for (txt_scan kind : {TXT_SCAN_PLAIN, TXT_SCAN_SSE2, TXT_SCAN_AUTO}) {
        txt_set_scan(kind);
        for (const cells_case &c : cases)
            for (size_t block : {size_t(0), size_t(1), size_t(5), size_t(64), size_t(100)}) {
                SCOPED_TRACE(c.name + ", block " + std::to_string(block) + ", scan " + std::to_string((int)kind));
                const std::string plain = read_cells_log(c.text, c.rows, c.cols, block, false);
                const std::string cells = read_cells_log(c.text, c.rows, c.cols, block, true);
                if (c.all_bytes) {
                    std::string bytes_alike = plain; // every frame as bytes
                    for (size_t at = 0; (at = bytes_alike.find("matrix:", at)) != std::string::npos;)
                        bytes_alike.replace(at, 7, "bytes:");
                    EXPECT_EQ(cells, bytes_alike);
                }
                // Whatever kind each frame came as, the rest is the same.
                std::string a = cells, b = plain;
                for (std::string *s : {&a, &b})
                    for (size_t at = 0; (at = s->find("bytes:", at)) != std::string::npos;) s->replace(at, 6, "matrix:");
                EXPECT_EQ(a, b);
            }
    }
    txt_set_scan(prev);
}
