// writers_test.cpp: the drawlog writers of examples/writers, the C header (through writer_probe)
// and the Python module (through Debian's python3), against the reader quadrel plays with: every
// float written reads back bit for bit in its shortest text, each frame is in the file once
// written, the errors are returned, the colour tables load with no warning, and the two example
// simulations make drawlogs that quadrel plays to their end.
#include "colour_table.h"
#include "fail.h"
#include "grilla.h"
#include "colour_check.h"
#include "run_process.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

// Runs the C probe, the Python module and the example programs as separate processes in temporary
// folders, then inspects the drawlogs and colour tables they leave. The round-trip tests put raw
// values in a file, have a writer turn them into text, and judge that text twice: read_back with
// expect_same_floats checks the values, expect_layout checks line breaks, blanks and token
// lengths. The probe and the Python script also print a line for a frame not yet on disk, so an
// exact match of their output checks flushing too. These sizes give 7 x 11 x 16 = 1232 values.
const int rows = 7, columns = 11, frames = 16;

// Floats that a short text gets wrong most easily, then random bit patterns (NaNs and
// infinities among them); count must hold the 29 + 4 x 277 chosen ones.
std::vector<float> test_floats(size_t count)
{
    // The limits sit here in pairs: 1e-45f rounds to the smallest subnormal, 1.17549421e-38f is
    // the largest one, and FLT_MIN is the next float above it. From 16777216 (2^24) up,
    // neighbouring floats are 2 apart, so the last digits of such numbers are easily written
    // wrong.
    std::vector<float> v = {0.0f, -0.0f, 1e-45f, -1e-45f, FLT_MIN, -FLT_MIN, FLT_MAX, -FLT_MAX, 16777216.0f,
                            16777215.0f, -16777215.0f, 16777218.0f, 0.1f, 1.0f / 3, 2.0f / 3, 1e10f, 123456792.0f,
                            -51954272.0f, 9.999999e-5f, 1e-4f, 0.3f, 8.589973e9f, INFINITY, -INFINITY, NAN,
                            1.17549421e-38f, 3.0f, -7.0f, 100.0f};
    // Every power of two and its neighbours: the floats whose interval is lopsided.
    for (int e = -149; e <= 127; ++e) {
        // Below a power of two the floats lie half as far apart as above it: 16777216 has 16777215
        // on one side and 16777218 on the other. A shortest-text search that assumes equal gaps
        // fails here. At e = -149 the lower neighbour is 0.
        const float p = std::ldexp(1.0f, e);
        v.insert(v.end(), {p, std::nextafter(p, 0.0f), std::nextafter(p, INFINITY), -p});
    }
    // The fixed seed gives the same bit patterns on every run, so a failing value index can be
    // reproduced. With 1232 values asked for and 1137 chosen, 95 come from here.
    std::mt19937 rng(14);
    while (v.size() < count) {
        uint32_t bits = rng();
        float f;
        memcpy(&f, &bits, sizeof f);
        v.push_back(f);
    }
    // This only shortens the list when count is below the number of chosen values, and then the
    // largest powers of two are lost.
    v.resize(count);
    return v;
}

// The size is passed explicitly because the data holds zero bytes, which would end a C string. The
// bytes keep the host's order, while the Python script reads them as little-endian.
std::string raw_bytes(const void *data, size_t size) { return std::string((const char *)data, size); }

// The frames of the drawlog at path as the reader gives them (rows x columns each).
std::vector<float> read_back(const std::string &path, int r, int c, int *frame_count)
{
    // An open that fails returns an empty vector and a count of 0, so callers see it as a wrong
    // size and a wrong count.
    std::vector<float> out;
    *frame_count = 0;
    txt_stream *f = txt_open(path.c_str());
    if (!f) return out;
    // A null matrix ends the loop. Each matrix belongs to this loop and is dropped once its values
    // are copied out; its indices start at 1, not 0.
    while (matrix *m = mtx_read_datos(f, (int16_t)r, (int16_t)c)) {
        for (int i = 1; i <= r; ++i)
            for (int j = 1; j <= c; ++j) out.push_back(mtx_get(m, (uint16_t)i, (uint16_t)j));
        mtx_drop(m);
        ++*frame_count;
    }
    txt_close(f);
    return out;
}

// Bit for bit, except that a NaN need only read back as a NaN (the text carries no payload).
void expect_same_floats(const std::vector<float> &want, const std::vector<float> &got)
{
    // A size mismatch leaves only this helper, not the calling test, and keeps the loop below from
    // indexing past the end of got.
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
        if (std::isnan(want[k])) {
            EXPECT_TRUE(std::isnan(got[k])) << "value " << k;
            continue;
        }
        // Comparing bits instead of values tells -0 from 0, which == would call equal.
        uint32_t a, b;
        memcpy(&a, &want[k], 4);
        memcpy(&b, &got[k], 4);
        EXPECT_EQ(a, b) << "value " << k << ": " << want[k] << " read back as " << got[k];
    }
}

// The shortest of "%.1g" .. "%.9g" that reads back as v (the ceiling for every written value).
size_t shortest_g(float v)
{
    // 99 is longer than any text tried here. Nine significant digits are enough for every finite
    // float to read back exactly, so a finite v always replaces it.
    size_t best = 99;
    char buf[64];
    for (int p = 1; p <= 9; ++p) {
        snprintf(buf, sizeof buf, "%.*g", p, (double)v);
        float back = strtof(buf, nullptr);
        // The first precision that reads back need not give the shortest text, so all nine are
        // tried: 100 at precision 1 is "1e+02", five characters, but at precision 3 it is "100",
        // three characters.
        if (memcmp(&back, &v, 4) == 0 && strlen(buf) < best) best = strlen(buf);
    }
    return best;
}

// One line per row, `c` values to a line separated by one blank, each finite value no longer
// than its shortest "%g" text (a whole number at most that long too).
void expect_layout(const std::string &text, const std::vector<float> &values, int c)
{
    size_t at = 0, k = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without its line end fails here.
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(at, end - at);
        int fields = 0;
        // The bound is <= so that a trailing blank yields one more, empty field and breaks the
        // count. For "1 2" the fields start at 0 and 2, then p becomes 4, past the length 3, and
        // the loop stops with fields at 2.
        for (size_t p = 0; p <= line.size(); ++fields) {
            size_t q = line.find(' ', p);
            if (q == std::string::npos) q = line.size();
            std::string token = line.substr(p, q - p);
            // Stops before values[k] is read out of range when the text holds more fields than
            // were written.
            ASSERT_LT(k, values.size());
            if (std::isfinite(values[k])) EXPECT_LE(token.size(), shortest_g(values[k])) << token;
            else EXPECT_TRUE(token == "+INF" || token == "-INF" || token == "+NAN") << token;
            ++k;
            p = q + 1;
        }
        EXPECT_EQ(fields, c);
        at = end + 1;
    }
    // Catches a text that ends early: with c fields on every line, this total also fixes the
    // number of lines.
    EXPECT_EQ(k, values.size());
}

// The destructor removes the folder even when an ASSERT leaves the test early. It must not be
// copied, as each copy would remove the same tree.
struct workdir {
    std::string path = proc_temp_dir("writers");
    ~workdir() { proc_remove_tree(path); }
};

TEST(CWriter, FloatsReadBackBitForBitInTheirShortestText)
{
    workdir dir;
    std::vector<float> values = test_floats((size_t)rows * columns * frames);
    proc_write_file(dir.path + "/values", raw_bytes(values.data(), values.size() * 4));
    proc_result r = proc_run({WRITER_PROBE, "floats", dir.path + "/values", dir.path + "/run.drw",
                              std::to_string(rows), std::to_string(columns)});
    EXPECT_EQ(r.out, "frames: " + std::to_string(frames) + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    int count = 0;
    // read_back runs while the arguments are evaluated, so count is set by the time the next
    // statement checks it.
    expect_same_floats(values, read_back(dir.path + "/run.drw", rows, columns, &count));
    EXPECT_EQ(count, frames);
    expect_layout(proc_read_file(dir.path + "/run.drw"), values, columns);
}

TEST(CWriter, IntsReadBackAsTheirNearestFloat)
{
    workdir dir;
    // Twelve values at 2 x 3 make two frames. 16777217 has no float of its own and becomes
    // 16777216, and INT32_MAX becomes 2147483648.
    std::vector<int32_t> ints = {0, 1, -1, 16777216, 16777217, -16777217, INT32_MAX, INT32_MIN, 3, 2, 1, 0};
    std::vector<float> want;
    for (int32_t v : ints) want.push_back((float)v);
    proc_write_file(dir.path + "/values", raw_bytes(ints.data(), ints.size() * 4));
    proc_result r = proc_run({WRITER_PROBE, "ints", dir.path + "/values", dir.path + "/run.drw", "2", "3"});
    EXPECT_EQ(r.out, "frames: 2\n");
    EXPECT_EQ(r.status, 0);
    int count = 0;
    expect_same_floats(want, read_back(dir.path + "/run.drw", 2, 3, &count));
    EXPECT_EQ(count, 2);
    // The text keeps 16777217 and 2147483647 exactly, so the rounding seen above happens in
    // reading; a writer that went through float would fail here.
    EXPECT_EQ(proc_read_file(dir.path + "/run.drw"),
              "0 1 -1\n16777216 16777217 -16777217\n2147483647 -2147483648 3\n2 1 0\n");
}

TEST(CWriter, ErrorsAreReturnedAndNothingIsPrinted)
{
    workdir dir;
    proc_options o;
    // The probe names "unused.drw" without a folder, so a file created by a refused open would
    // land in this directory and show in the listing below.
    o.cwd = dir.path;
    proc_result r = proc_run({WRITER_PROBE, "errors", dir.path}, o);
    EXPECT_EQ(r.out, "open in a missing folder: ENOENT\n"
                     "zero rows: EINVAL\n"
                     "too many columns: EINVAL\n"
                     "write on a writer never opened: EINVAL\n"
                     "open, close: 0 0\n"
                     "write after close: EINVAL\n"
                     "close twice: EINVAL\n"
                     "full device: 0 ENOSPC ENOSPC ENOSPC\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Only the open that succeeded may leave a file: a refused size must be turned down before
    // anything is created.
    EXPECT_EQ(proc_list_dir(dir.path), std::vector<std::string>{"closed.drw"});
}

// The Python module, given the values as raw float32 or int32, in one of its forms.
const char *const python_writer = R"(
import gzip, os, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import drawlog
form, values, out = sys.argv[2:5]
f, r, c = (int(x) for x in sys.argv[5:8])
kind = '<i4' if form == 'ints' else '<f4'
a = np.fromfile(values, dtype=kind).reshape(f, r, c)

def on_disk():
    data = open(out, 'rb').read()
    if out.endswith('.gz'):
        data = __import__('zlib').decompressobj(31).decompress(data)
    return data.count(b'\n')

def one_by_one(frames):
    for k, frame in enumerate(frames):
        if on_disk() != k * r:
            print('frame', k, 'was not whole in the file')
        with np.errstate(invalid='ignore'):   # signalling NaNs among the values
            yield frame.astype(np.float64)

if form in ('array', 'ints'):
    n = drawlog.write(out, a)
else:
    n = drawlog.write(out, one_by_one(a))
    if on_disk() != f * r:
        print('the last frame was not whole in the file')
print('frames:', n)
)";

// The form selects the script's branch: "array" hands over the whole 3-D array, "frames" a
// generator of one frame at a time. The name's ending decides whether the output is gzip.
struct python_case {
    const char *form, *name;
};

TEST(PythonWriter, FramesReadBackBitForBit)
{
    const python_case cases[] = {{"array", "run.drw"}, {"frames", "run.drw"}, {"frames", "run.drw.gz"}, {"array", "run.drw.gz"}};
    std::vector<float> values = test_floats((size_t)rows * columns * frames);
    for (const python_case &c : cases) {
        SCOPED_TRACE(std::string(c.form) + " " + c.name);
        workdir dir;
        proc_write_file(dir.path + "/values", raw_bytes(values.data(), values.size() * 4));
        const std::string out = dir.path + "/" + c.name;
        // In the "frames" form the generator counts the line ends on disk before it yields frame k
        // and expects k x rows, so the file must exist before the first frame is taken. The last
        // frame has no later yield and is checked after the write. Frames go in as float64, yet
        // the text must be the shortest for float32.
        proc_result r = proc_run({PYTHON_BIN, "-c", python_writer, WRITERS_DIR, c.form, dir.path + "/values", out,
                                  std::to_string(frames), std::to_string(rows), std::to_string(columns)});
        EXPECT_EQ(r.out, "frames: " + std::to_string(frames) + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        int count = 0;
        expect_same_floats(values, read_back(out, rows, columns, &count));
        EXPECT_EQ(count, frames);
        const std::string bytes = proc_read_file(out);
        // 0x1f 0x8b opens every gzip file; the size test comes first so that a very short file is
        // not indexed past its end.
        const bool gzip = bytes.size() > 2 && (unsigned char)bytes[0] == 0x1f && (unsigned char)bytes[1] == 0x8b;
        EXPECT_EQ(gzip, std::string(c.name).ends_with(".gz"));
        // Compressed bytes have no lines to inspect, so for those the read-back above is the
        // check.
        if (!gzip) expect_layout(bytes, values, columns);
    }
}

TEST(PythonWriter, IntegerArraysAreWrittenAsIntegers)
{
    workdir dir;
    std::vector<int32_t> ints = {0, 1, -1, 16777217, INT32_MAX, INT32_MIN};
    proc_write_file(dir.path + "/values", raw_bytes(ints.data(), ints.size() * 4));
    proc_result r = proc_run({PYTHON_BIN, "-c", python_writer, WRITERS_DIR, "ints", dir.path + "/values",
                              dir.path + "/run.drw", "1", "2", "3"});
    EXPECT_EQ(r.out, "frames: 1\n");
    EXPECT_EQ(r.status, 0);
    // 16777217 would come out as 16777216 had the array been turned into float32 first.
    EXPECT_EQ(proc_read_file(dir.path + "/run.drw"), "0 1 -1\n16777217 2147483647 -2147483648\n");
}

// The last line Python prints for an uncaught exception.
std::string last_line(const std::string &text)
{
    // One final line end is left out before searching backwards. For "a\nb\n" end is 3, the search
    // from 2 finds the line end at 1, and the result is "b"; an empty text gives an empty line.
    size_t end = text.size() && text.back() == '\n' ? text.size() - 1 : text.size();
    size_t begin = text.rfind('\n', end ? end - 1 : 0);
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1));
}

// The call is Python source placed at the end of a small script where out, np and drawlog are
// defined; the error is the complete final line of the traceback.
struct refusal_case {
    const char *call, *error;
};

TEST(PythonWriter, RefusesWhatNoDrawlogOrColourTableHolds)
{
    // Each call breaks one rule and keeps the others. 1.00000001 is above 1 as a double but rounds
    // to 1 as a 32-bit float, so those bounds do not increase. 32 bounds with 31 colours match in
    // number, leaving only the limit of 30 to refuse them.
    const refusal_case cases[] = {
        {"drawlog.write(out, [np.zeros((3, 2)), np.zeros((2, 3))])", "ValueError: frame 2 has the shape (2, 3), the first (3, 2)"},
        {"drawlog.write(out, np.zeros((3, 2)))", "ValueError: frames must be a 3-D array (frames, rows, columns), not 2-D"},
        {"drawlog.write(out, [np.zeros(4)])", "ValueError: a frame must be a 2-D array, not 1-D"},
        {"drawlog.colour_table(out, [0, 1, 2], [1])", "ValueError: there must be one bound more than colours (3 bounds, 1 colours)"},
        {"drawlog.colour_table(out, [0, 2, 1], [1, 2])", "ValueError: the bounds must be finite and increasing as 32-bit floats"},
        {"drawlog.colour_table(out, [1, 1.00000001], [1])", "ValueError: the bounds must be finite and increasing as 32-bit floats"},
        {"drawlog.colour_table(out, [0, np.inf], [1])", "ValueError: the bounds must be finite and increasing as 32-bit floats"},
        {"drawlog.colour_table(out, [0, 1], [16])", "ValueError: colours are 0 to 15"},
        {"drawlog.colour_table(out, np.arange(32), range(31))", "ValueError: a colour table holds 1 to 30 intervals, not 31"},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.call);
        workdir dir;
        const std::string script = std::string("import sys\nsys.path.insert(0, sys.argv[1])\nimport numpy as np, drawlog\n"
                                                "out = sys.argv[2]\n") + c.call + "\n";
        proc_result r = proc_run({PYTHON_BIN, "-c", script, WRITERS_DIR, dir.path + "/out"});
        EXPECT_EQ(last_line(r.err), c.error);
        // Python ends with status 1 after an uncaught exception.
        EXPECT_EQ(r.status, 1);
    }
}

TEST(PythonWriter, ColourTableLoadsWithNoWarning)
{
    workdir dir;
    const std::string table = dir.path + "/colours.txt";
    const char *script = "import sys\nsys.path.insert(0, sys.argv[1])\nimport numpy as np, drawlog\n"
                         "drawlog.colour_table(sys.argv[2], np.linspace(-1, 0.1, 8), [1, 9, 3, 2, 14, 12, 4])\n";
    proc_result made = proc_run({PYTHON_BIN, "-c", script, WRITERS_DIR, table});
    ASSERT_EQ(made.status, 0) << made.err;
    // The first interval is closed at both ends and the others are open below, so each inner bound
    // belongs to exactly one interval, the one it ends.
    EXPECT_EQ(proc_read_file(table), "[ -1 , -0.8428571 ] 1\n( -0.8428571 , -0.6857143 ] 9\n"
                                     "( -0.6857143 , -0.5285714 ] 3\n( -0.5285714 , -0.37142858 ] 2\n"
                                     "( -0.37142858 , -0.21428572 ] 14\n( -0.21428572 , -0.057142857 ] 12\n"
                                     "( -0.057142857 , 0.1 ] 4\n");

    // The load has to come before the checks of COLORES and clr_match, which look at the table it
    // leaves in memory.
    const std::vector<std::string> warnings = cc_load_table(table, std::string(QUADREL_EXAMPLES) + "/tiny.drw");
    EXPECT_TRUE(warnings.empty()) << (warnings.empty() ? "" : warnings[0]);
    // The step is 1.1 / 7. Each bound is worked out in double and rounded once to float, because
    // the comparisons below are exact: the text -0.8428571 must read back as the float nearest to
    // -1 + 1.1 / 7.
    const float bounds[8] = {-1.0f, (float)(-1 + 1.1 / 7), (float)(-1 + 2.2 / 7), (float)(-1 + 3.3 / 7),
                             (float)(-1 + 4.4 / 7), (float)(-1 + 5.5 / 7), (float)(-1 + 6.6 / 7), 0.1f};
    const int16_t colours[7] = {1, 9, 3, 2, 14, 12, 4};
    for (int k = 0; k < 7; ++k) {
        // In the loaded table 1 stands for an interval closed at both ends and 4 for one open
        // below.
        EXPECT_EQ(COLORES[k].cmp, k == 0 ? 1 : 4) << k;
        EXPECT_EQ(COLORES[k].color, colours[k]) << k;
        EXPECT_EQ(COLORES[k].valueinf, bounds[k]) << k;
        EXPECT_EQ(COLORES[k].valuesup, bounds[k + 1]) << k;
        // An upper bound takes the colour of the interval it ends, not of the one that starts
        // there: -0.8428571 gives 1, not 9.
        EXPECT_EQ(clr_match(bounds[k + 1]), colours[k]) << k;
    }
    EXPECT_EQ(clr_match(-1.0f), 1);
    // The entry after the seventh stays 0, so no eighth interval was loaded.
    EXPECT_EQ(COLORES[7].cmp, 0);
}

// Each example as its header tells: it makes the drawlog and its colour table, says how to play
// them, and quadrel plays them to the end with no warning.
struct example_case {
    const char *name;
    std::vector<std::string> make;   // {program, ...}; OUT is the drawlog's path
    // The file name is not passed to the program; the example must choose it itself and put it
    // beside the drawlog.
    std::string table;
    int rows, columns, frames;
    // The value expected after -e in the printed command. The Ising example gets only 16 and 4 as
    // sizes, so its 28 is its own choice.
    std::string side;
};

TEST(WriterExamples, MakeADrawlogThatQuadrelPlays)
{
    const example_case cases[] = {
        {"forest fire in C", {FOREST_FIRE_BIN, "OUT", "20", "30", "5"}, "fire_color.txt", 20, 30, 5, "20"},
        {"Ising model in Python", {PYTHON_BIN, std::string(WRITERS_DIR) + "/ising.py", "OUT", "16", "4"}, "ising_color.txt", 16, 16, 4, "28"},
    };
    for (const example_case &c : cases) {
        SCOPED_TRACE(c.name);
        workdir dir;
        const std::string out = dir.path + "/run.drw", table = dir.path + "/" + c.table;
        std::vector<std::string> argv = c.make;
        // The cases are constant and the folder is new for each, so the path is filled into a
        // copy, and only where a whole argument is OUT.
        for (std::string &a : argv)
            if (a == "OUT") a = out;
        proc_result made = proc_run(argv);
        const std::string sizes = " -x" + std::to_string(c.rows) + " -y" + std::to_string(c.columns) + " -e" + c.side;
        // The printed command must carry the same paths, sizes and side that the headless run
        // below is started with, so what is tested is what a user is told to type.
        EXPECT_EQ(made.out, "play it: quadrel -f" + out + " -c" + table + sizes + "\n");
        EXPECT_EQ(made.err, "");
        EXPECT_EQ(made.status, 0);
        int count = 0;
        read_back(out, c.rows, c.columns, &count);
        EXPECT_EQ(count, c.frames);

        proc_options o;
        // No key is supplied, so the run has to reach its end without one.
        o.close_stdin = true;
        proc_result run = proc_run({QUADREL_BIN, "-f" + out, "-c" + table, "-x" + std::to_string(c.rows),
                                    "-y" + std::to_string(c.columns), "-e" + c.side, "--driver=headless"}, o);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
    }
}

} // namespace
