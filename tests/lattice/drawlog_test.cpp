// drawlog_test.cpp: the drawlog frame reader mtx_read_datos: frames in row order, the ends of the
// log, lone signs, frames delivered when the file ends right after their last value, text that
// cannot begin a number (warning line on standard error), counts taken as unsigned 16-bit, and
// the allocation message for a zero count (at the process level, through drawlog_tool).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "grilla.h"
#include "read_error_stream.h"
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
