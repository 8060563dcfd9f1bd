// lenient_threads_test.cpp: the drawlog's threaded reading of lenient text (numpy's CSV,
// semicolons, Fortran's D exponents, files that mix them with plain numbers, comments and words):
// on 1, 2 and 8 threads the frames, their ends, the messages and the place reading stops are the
// one-thread reading's, and text that the threads' parts stop in at once costs at most one job a
// block (the threads are not woken a value). Through the API and as a process (lenient_tool).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "drawlog_internal.h"
#include "grilla.h"
#include "run_process.h"
#include "text_stream.h"

namespace {

// Frames of `columns` values a line, each value printed by `form` from doubles in [-100, 100)
// and followed by `sep` (the line's last by a line feed); `every` > 0 puts `extra` before every
// that many lines.
std::string lt_log(unsigned lines, unsigned columns, const char *form, char sep, unsigned every = 0,
                   const std::string &extra = "", unsigned seed = 5)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-100.0, 100.0);
    std::string text;
    char v[64];
    for (unsigned i = 0; i < lines; ++i) {
        if (every && i % every == every - 1) text += extra;
        for (unsigned j = 0; j < columns; ++j) {
            snprintf(v, sizeof v, form, u(rng));
            if (char *e = strchr(v, 'E')) *e = 'D'; // Fortran's exponent letter
            text += v;
            text += j + 1 < columns ? sep : '\n';
        }
    }
    return text;
}

// Everything a reading gives: each frame's values and end, then the place, the indicators, the
// shape and standard error.
std::string lt_read(const std::string &text, unsigned rows, unsigned columns, unsigned want, int threads,
                    uint64_t *jobs)
{
    drw_set_parallel(0, 0, threads);
    testing::internal::CaptureStderr();
    txt_stream *f = txt_open_memory(text.data(), text.size(), "log.csv");
    txt_set_lenient(f, TXT_LENIENT_NUMBERS | TXT_LENIENT_SEPARATORS);
    drw_shape shape = {};
    std::vector<matrix *> out(want);
    std::vector<uint64_t> ends(want);
    std::string got;
    const uint64_t jobs_before = drw_threaded_jobs();
    for (;;) {
        const unsigned n = mtx_read_frames(f, (int16_t)rows, (int16_t)columns, out.data(), ends.data(), want, &shape);
        for (unsigned k = 0; k < n; ++k) {
            for (unsigned i = 1; i <= rows; ++i)
                for (unsigned j = 1; j <= columns; ++j) {
                    const float v = mtx_get(out[k], (uint16_t)i, (uint16_t)j);
                    got.append((const char *)&v, sizeof v);
                }
            got += "end " + std::to_string(ends[k]) + "\n";
            mtx_drop(out[k]);
        }
        if (n < want) break;
    }
    *jobs = drw_threaded_jobs() - jobs_before;
    long line, column;
    txt_where(f, &line, &column);
    got += "at " + std::to_string(line) + ":" + std::to_string(column) + " eof " + std::to_string(txt_eof(f)) +
           " cut " + std::to_string(shape.cut) + " stopped " + std::to_string(shape.stopped) + " frames " +
           std::to_string(shape.frames) + "\n";
    txt_close(f);
    got += "stderr: " + testing::internal::GetCapturedStderr();
    drw_set_parallel(0, 0, 0);
    return got;
}

struct lt_case {
    const char *name;
    std::string text;
    bool stops_at_once; // the threads' parts stop at every value: at most one job a block
    bool threaded;      // plain numbers where reading stands: the threads read them
};

// 120 lines of 1000 values: a 400 x 300 frame read on threads alone, or 100 x 400 frames read 16
// together.
const unsigned LT_LINES = 120, LT_COLUMNS = 1000;

// The text with the `n` values from the first one at or after byte `at` replaced by `with`
// (the lines keep their counts of values, so that no frame shifts).
std::string lt_replace(const std::string &text, size_t at, int n, const std::string &with)
{
    const size_t from = text.find_first_of(",; \n", at) + 1;
    size_t to = from;
    for (int k = 0; k < n; ++k) to = text.find_first_of(",; \n", to) + 1;
    return text.substr(0, from) + with + text.substr(to - 1);
}

std::vector<lt_case> lt_cases()
{
    const std::string csv = lt_log(LT_LINES, LT_COLUMNS, "%.18e", ',');
    const std::string plain = lt_log(LT_LINES, LT_COLUMNS, "%.9g", ' ');
    const size_t plain_half = plain.find('\n', plain.size() / 2) + 1, csv_half = csv.find('\n', csv.size() / 2) + 1;
    std::string words = plain;
    for (size_t at = 1000; at + 100000 < words.size(); at += 100000) words = lt_replace(words, at, 2, "nan -Infinity");
    return {
        {"numpy's CSV", csv, true, false},
        {"numpy's CSV of %f", lt_log(LT_LINES, LT_COLUMNS, "%f", ','), true, false},
        {"semicolons", lt_log(LT_LINES, LT_COLUMNS, "%.7g", ';'), true, false},
        {"Fortran's D exponents", lt_log(LT_LINES, LT_COLUMNS, "%.15E", ' '), true, false},
        {"numpy's CSV with a # header", "# x,y,z\n" + csv, true, false},
        {"plain numbers, a comment every 30 lines", lt_log(LT_LINES, LT_COLUMNS, "%.9g", ' ', 30, "# t\n"), false,
         true},
        {"plain numbers, then CSV", plain.substr(0, plain_half) + csv.substr(csv_half), false, true},
        {"plain numbers with nan and inf words", words, false, true},
        {"CSV that a word stops", lt_replace(csv, csv.size() / 2, 1, "x"), true, false},
        {"CSV that a lone sign and a bad D exponent break", lt_replace(csv, 500000, 3, "-,1.5D+,2"), true, false},
        {"CSV cut by the end", csv.substr(0, csv.size() - 12345), true, false},
    };
}

TEST(LenientThreads, FramesEndsAndMessagesAsOnOneThread)
{
    const struct {
        unsigned rows, columns, want;
    } shapes[] = {{400, 300, 1}, {100, 400, 16}};
    for (const lt_case &c : lt_cases())
        for (const auto &s : shapes) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(s.rows) + " x " + std::to_string(s.columns));
            uint64_t jobs = 0;
            const std::string one = lt_read(c.text, s.rows, s.columns, s.want, 1, &jobs);
            EXPECT_EQ(jobs, 0u);
            ASSERT_NE(one.find("frames "), std::string::npos);
            for (int threads : {2, 8}) {
                SCOPED_TRACE(std::to_string(threads) + " threads");
                const uint64_t values_before = drw_threaded_values();
                EXPECT_EQ(lt_read(c.text, s.rows, s.columns, s.want, threads, &jobs), one);
                // A block is TXT_BLOCK bytes, or 2 MiB once it grows for the threads.
                if (c.stops_at_once) {
                    EXPECT_LE(jobs, c.text.size() / TXT_BLOCK + 1);
                }
                if (c.threaded) {
                    EXPECT_GT(drw_threaded_values(), values_before);
                }
            }
        }
}

// The stop's line and its place are the one-thread reading's on every thread count: numpy's CSV
// that a word stops half way, read as a process with QUADREL_THREADS.
TEST(LenientThreads, ProcessOutputAndStatusAsOnOneThread)
{
    const std::string csv = lt_log(LT_LINES, LT_COLUMNS, "%.18e", ',');
    const size_t half = csv.find('\n', csv.size() / 2) + 1; // line 62's start
    const std::string dir = proc_temp_dir("lenient-threads");
    const std::string path = dir + "/log.csv";
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string text = csv.substr(0, half) + "1.5,oops,2\n" + csv.substr(half);
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
    ASSERT_EQ(fclose(f), 0);
    const std::string err = "quadrel: " + path + ":62:5: reading stopped: 'o' cannot begin a number\n";
    std::string one;
    for (const char *threads : {"1", "2", "8"}) {
        SCOPED_TRACE(std::string(threads) + " threads");
        proc_options o;
        o.set_env = {std::string("QUADREL_THREADS=") + threads};
        const proc_result r = proc_run({LENIENT_TOOL, path, "100", "400", "16"}, o);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, err);
        // 61 lines of 1000 values and 1.5 make a frame of 100 x 400 and 21001 values of the next.
        EXPECT_EQ(r.out.rfind("frame 1: ", 0), 0u) << r.out;
        EXPECT_EQ(r.out.find("frame 2: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nframes: 1 at 62:5 cut 0 stopped 1\n"), std::string::npos) << r.out;
        if (one.empty()) one = r.out;
        EXPECT_EQ(r.out, one);
    }
}

// The frames a lenient log gives read a value at a time by txt_read_float, as the frame reader's
// rules take them: a number is stored, a lone sign or point stores the frame's value before it
// (0 before its first), the end of the data or text that cannot begin a number ends the log
// (the frame being read is dropped).
std::vector<std::vector<float>> lt_one_at_a_time(const std::string &text, unsigned values, size_t block)
{
    txt_stream *f = txt_open_memory_sized(text.data(), text.size(), "model", block);
    txt_set_lenient(f, TXT_LENIENT_NUMBERS | TXT_LENIENT_SEPARATORS);
    std::vector<std::vector<float>> frames;
    for (;;) {
        std::vector<float> frame;
        float last = 0.0f;
        while (frame.size() < values) {
            float v;
            const txt_result r = txt_read_float(f, &v);
            if (r == TXT_OK) last = v;
            else if (txt_eof(f) || r == TXT_NONE) break;
            frame.push_back(last);
        }
        if (frame.size() < values) break;
        frames.push_back(frame);
    }
    txt_close(f);
    return frames;
}

// Numbers among separators, comments, words, D exponents and broken forms, in blocks of every
// size: the frame reader's frames are those of the reading a value at a time.
TEST(LenientThreads, SeparatedNumbersReadAsOneValueAtATime)
{
    const char *pieces[] = {"1.5", "-2.25e3", "7", ",", ";", ",,", " , ", "\n", " ", "#c,1\n", "nan", "1D3", "-",
                            "1e", "-inf", "3.0e+38", ".5", "1,2", "9;", "12345678901234567890"};
    std::mt19937 rng(11);
    unsigned runs = 0;
    for (unsigned seed = 0; seed < 40; ++seed) {
        std::string text;
        for (int k = 0; k < 3000; ++k) {
            const unsigned r = rng() % 100;
            text += r < 60 ? pieces[rng() % 3] : pieces[rng() % (sizeof pieces / sizeof *pieces)];
            text += rng() % 4 ? "," : " ";
        }
        if (seed % 2) text = text.substr(0, text.size() - 1 - rng() % 9);
        for (size_t block : {(size_t)17, (size_t)100, (size_t)4096}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", block " + std::to_string(block));
            const unsigned rows = 3, columns = 5;
            const auto want = lt_one_at_a_time(text, rows * columns, block);
            testing::internal::CaptureStderr();
            txt_stream *f = txt_open_memory_sized(text.data(), text.size(), "log", block);
            txt_set_lenient(f, TXT_LENIENT_NUMBERS | TXT_LENIENT_SEPARATORS);
            std::vector<std::vector<float>> got;
            while (matrix *m = mtx_read_datos(f, (int16_t)rows, (int16_t)columns)) {
                std::vector<float> frame;
                for (unsigned i = 1; i <= rows; ++i)
                    for (unsigned j = 1; j <= columns; ++j) frame.push_back(mtx_get(m, (uint16_t)i, (uint16_t)j));
                got.push_back(frame);
                mtx_drop(m);
            }
            txt_close(f);
            testing::internal::GetCapturedStderr();
            ASSERT_EQ(got.size(), want.size());
            for (size_t k = 0; k < got.size(); ++k)
                for (size_t v = 0; v < got[k].size(); ++v) {
                    if (std::isnan(want[k][v])) EXPECT_TRUE(std::isnan(got[k][v])) << k << " " << v;
                    else EXPECT_EQ(got[k][v], want[k][v]) << "frame " << k << ", value " << v;
                }
            ++runs;
        }
    }
    EXPECT_EQ(runs, 120u);
}

} // namespace
