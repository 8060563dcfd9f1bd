// matrix_files_test.cpp: matrix text files (plain and extended), writing, printing and copying.
// Values are checked in-process; messages, exit statuses and printed forms through mtx_tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <charconv>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "case_name.h"
#include "grilla.h"
#include "run_process.h"
#include "tool_case.h"

namespace {

// Tests matrix files on two levels. Values, shapes and exact bytes are checked by calling the
// matrix functions directly, while failures run MTX_TOOL as a child process, because a failed
// operation ends its program with a message and status 255. Reading, writing and printing cases
// sit in tables that feed parameterised tests; the targets with special file kinds or permissions
// have tests of their own. File tests work in a fresh temporary folder, and listing that folder
// afterwards shows whether a write left anything behind.
const char alloc_msg[] = "mtx_new: Error en la alocacion de la memoria\n";
const char write_msg[] = "mtx_write_from_file: Error en escritura de archivo\n";
const std::string fixtures = QUADREL_FIXTURES;

// Gives the bit pattern, so that comparisons tell -0.0 from 0.0 and let a NaN equal the same NaN;
// the operator == on floats does neither. memcpy reads the bytes without breaking the aliasing
// rules.
uint32_t bits(float v)
{
    uint32_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

// A temporary folder for one test, removed at its end.
class TempDir : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override { dir = proc_temp_dir("matrix-files"); }
    void TearDown() override { proc_remove_tree(dir); }
    // Writes the bytes exactly as given, NUL and carriage return included, and returns the full
    // path for the reader or the tool.
    std::string put(const std::string &name, const std::string &bytes)
    {
        std::string path = dir + "/" + name;
        proc_write_file(path, bytes);
        return path;
    }
    // Sorted, because directory_iterator gives names in no specified order and the tests compare
    // the whole list. A stray temporary file therefore shows up as an extra name.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Builds a matrix from values listed row by row, extension columns included. With c = 2 and e = 1
// a row is 3 wide, so values[4] goes to row 4 / 3 + 1 = 2, column 4 % 3 + 1 = 2. The width must
// not be 0 when there are values, since it is the divisor.
matrix *make(uint16_t r, uint16_t c, uint16_t e, const std::vector<float> &values)
{
    matrix *m = e ? mtx_new_ext(r, c, e) : mtx_new(r, c);
    // The cast keeps the sum to 16 bits, as the matrix's own row width is: 65535 + 3 gives 2.
    unsigned width = (uint16_t)(c + e);
    for (size_t k = 0; k < values.size(); ++k)
        mtx_set(m, (uint16_t)(k / width + 1), (uint16_t)(k % width + 1), values[k]);
    return m;
}

// Compares shape first, then each element by its bits. The ASSERT lines leave only this helper,
// not the calling test, but they do so before mtx_get is asked for an element outside the matrix,
// which would end the whole test program.
void expect_matrix(const matrix *m, uint16_t r, uint16_t c, uint16_t e, const std::vector<float> &values)
{
    ASSERT_EQ(m->Filas, r);
    ASSERT_EQ(m->Columnas, c);
    ASSERT_EQ(m->ColExt, e);
    unsigned width = (uint16_t)(c + e);
    // Extension values count too. For 1 row of 65535 + 3 columns the width wraps to 2, so the list
    // must hold 2 values.
    ASSERT_EQ(values.size(), (size_t)r * width);
    for (size_t k = 0; k < values.size(); ++k) {
        float got = mtx_get(m, (uint16_t)(k / width + 1), (uint16_t)(k % width + 1));
        EXPECT_EQ(bits(got), bits(values[k])) << "element " << k << ": " << got << " vs " << values[k];
    }
}

// ---- reading: values ------------------------------------------------------------------------

struct read_case {
    const char *name;
    std::string bytes;   // file content; empty with a fixture name
    const char *fixture; // file under fixtures/, or nullptr
    bool extended;
    uint16_t r, c, e;
    // Row by row, each row's extension columns after its ordinary ones.
    std::vector<float> values;
};

// GoogleTest calls this to show the parameter in its messages; without it the struct would appear
// as a dump of raw bytes.
void PrintTo(const read_case &c, std::ostream *os) { *os << c.name; }

// TempDir brings the test base class, so only the parameter interface is added; TestWithParam
// would bring a second base class.
class ReadValues : public TempDir, public ::testing::WithParamInterface<read_case> {};

TEST_P(ReadValues, GivesTheMatrix)
{
    const read_case &c = GetParam();
    // A named fixture wins over the bytes; otherwise the bytes become a file in the test's folder.
    std::string path = c.fixture ? fixtures + "/" + c.fixture : put("m.txt", c.bytes);
    matrix *m = c.extended ? mtx_read_from_file_extended(path.c_str()) : mtx_read_from_file(path.c_str());
    expect_matrix(m, c.r, c.c, c.e, c.values);
    mtx_drop(m);
}

const float inf = INFINITY;
// Must stand above the table: objects in one source file are initialised in order, and read_cases
// copies this vector while it is being built.
const std::vector<float> one_to_six{1, 2, 3, 4, 5, 6};

// Counts are taken modulo 65536: -65535 becomes 1, 65537 becomes 1, and an extended width of 65535
// + 3 becomes 2. A carriage return inside a number is skipped, so "1\r2" reads as 12. 16777217 is
// 2^24 + 1, which a float cannot hold, and the tie goes to the even neighbour 16777216. The
// literal is split after \x1a because a hex escape would otherwise swallow the digit 7 that
// follows.
const read_case read_cases[] = {
    {"rows_on_lines", "", "matrix_2x3.txt", false, 2, 3, 0, one_to_six},
    {"all_on_one_line", "2 3 1 2 3 4 5 6\n", nullptr, false, 2, 3, 0, one_to_six},
    {"one_per_line", "2\n3\n1\n2\n3\n4\n5\n6\n", nullptr, false, 2, 3, 0, one_to_six},
    {"crlf_line_ends", "", "matrix_2x3_crlf.txt", false, 2, 3, 0, one_to_six},
    {"mixed_white_space", "\t2\v3\f\n 1\t\t2 3\r\n\n4 5 6   ", nullptr, false, 2, 3, 0, one_to_six},
    {"rows_spanning_lines", "2 3\n1 2\n3 4\n5\n6\n", nullptr, false, 2, 3, 0, one_to_six},
    // the last value complete at the very end of the file is taken
    {"no_final_line_end", "", "matrix_2x3_no_final_eol.txt", false, 2, 3, 0, one_to_six},
    {"ctrl_z_right_after_last_value", std::string("2 3\n1 2 3\n4 5 6\x1a" "7 8 9"), nullptr, false, 2, 3, 0, one_to_six},
    {"text_after_last_value_ignored", "2 3\n1 2 3\n4 5 6\nhello 7 8 - .\n", nullptr, false, 2, 3, 0, one_to_six},
    {"more_values_than_needed", "1 2\n1 2 3 4 5\n", nullptr, false, 1, 2, 0, {1, 2}},
    {"carriage_return_inside_number", "1 2\n1\r2 3\r.5\n", nullptr, false, 1, 2, 0, {12, 3.5f}},
    {"value_syntax",
     "1 8\n-1.5 +.5 5. 1e3 -2.5E-1 -INF +INF 007\n",
     nullptr, false, 1, 8, 0, {-1.5f, 0.5f, 5, 1000, -0.25f, -inf, inf, 7}},
    {"overflow_and_underflow", "1 4\n1e40 -1e40 1e-50 -1e-50\n", nullptr, false, 1, 4, 0, {inf, -inf, 0.0f, -0.0f}},
    {"nearest_float", "1 2\n0.1 16777217\n", nullptr, false, 1, 2, 0, {0.1f, 16777216.0f}},
    {"signed_header", "+2 +1\n3 4\n", nullptr, false, 2, 1, 0, {3, 4}},
    {"negative_count_wraps", "-65535 1\n7\n", nullptr, false, 1, 1, 0, {7}},
    {"count_modulo_65536", "65537 2\n7 8\n", nullptr, false, 1, 2, 0, {7, 8}},
    // an extended header read by the plain reader: its third count is the first value
    {"plain_reader_on_extended_file", "", "matrix_ext_2x2x1.txt", false, 2, 2, 0, {1, 1, 2, 9}},
    // extended files
    {"extended", "", "matrix_ext_2x2x1.txt", true, 2, 2, 1, {1, 2, 9, 3, 4, 8}},
    {"extended_one_line_crlf", "2 2 1\r\n1 2 9 3 4 8", nullptr, true, 2, 2, 1, {1, 2, 9, 3, 4, 8}},
    // a third count that cannot be read is 0, and the reading goes on where it stopped
    {"extended_third_count_missing", "2 2\n.5 2 3 4\n", nullptr, true, 2, 2, 0, {0.5f, 2, 3, 4}},
    {"extended_no_ordinary_columns", "1 0 2\n5 6", nullptr, true, 1, 0, 2, {5, 6}},
    {"extended_width_wraps", "1 65535 3\n5 6\n", nullptr, true, 1, 65535, 3, {5, 6}},
};

INSTANTIATE_TEST_SUITE_P(Files, ReadValues, ::testing::ValuesIn(read_cases), case_name());

// ---- reading: messages and statuses at the process level ---------------------------------

struct read_fail_case {
    const char *name;
    std::string bytes;   // file content
    const char *fixture; // or a fixture file
    bool extended;
    // The whole of standard output, compared exactly, so anything printed before or after the
    // message fails the case.
    std::string out;
};

void PrintTo(const read_fail_case &c, std::ostream *os) { *os << c.name; }

class ReadFails : public TempDir, public ::testing::WithParamInterface<read_fail_case> {};

// Runs the reader in a child process because these inputs end the program; called directly, the
// first case would take the test run down with it.
TEST_P(ReadFails, MessageAndStatus)
{
    const read_fail_case &c = GetParam();
    std::string path = c.fixture ? fixtures + "/" + c.fixture : put("m.txt", c.bytes);
    proc_result r = proc_run({MTX_TOOL, c.extended ? "read_ext" : "read", path});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 255);
    // Status 255 has to come from an ordinary exit, not from a crash or an abort.
    EXPECT_FALSE(r.signalled);
    // An unreadable value also names the file and the place on standard error.
    if (c.out.find("lectura de datos") != std::string::npos) {
        EXPECT_NE(r.err.find(path + ":"), std::string::npos) << r.err;
        // The first line end must be the last character, so there is exactly one line. On empty
        // text both sides would be equal by wrap-around, but the check above has already failed
        // then.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
}

// The two readers put their own names in the message. These strings must be defined before the
// table below, which copies them during initialisation.
const std::string data_msg = "mtx_read_from_file: Error en lectura de datos\n";
const std::string data_msg_ext = "mtx_read_from_file_extended: Error en lectura de datos\n";

// Which message appears depends on where reading stops. A bad or zero count gives a matrix without
// elements and the constructor's message; 65535 + 1 wraps to width 0 and lands there too. With a
// usable header the data message follows: "-1 1" asks for 65535 rows and finds one value, and "1 2
// x" takes 0 as third count, then meets the same x as its first value. The NUL case passes its
// length, 17, since the string would otherwise end at the NUL.
const read_fail_case read_fail_cases[] = {
    // a header that cannot be read leaves its counts at 0: the constructor refuses them
    {"empty_file", "", nullptr, false, alloc_msg},
    {"only_white_space", " \r\n\t\n", nullptr, false, alloc_msg},
    {"begins_with_letter", "x 2 3\n1 2 3 4 5 6\n", nullptr, false, alloc_msg},
    {"second_count_unreadable", "2 x\n1 2\n", nullptr, false, alloc_msg},
    {"lone_sign_stops_the_header", "- 2 3\n1 2 3 4 5 6\n", nullptr, false, alloc_msg},
    {"zero_rows", "0 3\n", nullptr, false, alloc_msg},
    {"zero_columns", "3 0\n", nullptr, false, alloc_msg},
    {"extended_empty_file", "", nullptr, true, alloc_msg},
    {"extended_zero_width", "2 0 0\n", nullptr, true, alloc_msg},
    {"extended_width_wraps_to_zero", "2 65535 1\n1 2\n", nullptr, true, alloc_msg},
    // values missing or unreadable: the mend ends the program instead of repeating the last value
    {"file_ends_early", "", "matrix_2x3_short.txt", false, data_msg},
    {"letter_among_values", "", "matrix_2x3_letter.txt", false, data_msg},
    {"header_only", "2 3\n", nullptr, false, data_msg},
    {"lone_sign", "2 3\n1 - 3 4 5 6\n", nullptr, false, data_msg},
    {"lone_point", "2 3\n1 . 3 4 5 6\n", nullptr, false, data_msg},
    {"exponent_without_digits", "2 3\n1 2e 3 4 5 6\n", nullptr, false, data_msg},
    {"unsigned_inf", "2 3\n1 INF 3 4 5 6\n", nullptr, false, data_msg},
    {"lower_case_inf", "2 3\n1 -inf 3 4 5 6\n", nullptr, false, data_msg},
    {"commas", "2 3\n1,2,3,4,5,6\n", nullptr, false, data_msg},
    {"nul_byte", std::string("2 3\n1 2\0 3 4 5 6\n", 17), nullptr, false, data_msg},
    {"ctrl_z_before_the_last_value", std::string("2 3\n1 2 3 4 5\x1a" "6\n"), nullptr, false, data_msg},
    {"negative_rows_wrap_and_data_ends", "-1 1\n5\n", nullptr, false, data_msg},
    {"extended_file_ends_early", "", "matrix_ext_short.txt", true, data_msg_ext},
    {"extended_letter", "1 1 1\n5 y\n", nullptr, true, data_msg_ext},
    {"extended_third_count_unreadable", "1 2 x\n", nullptr, true, data_msg_ext},
    {"extended_header_of_two_counts_only", "2 2\n", nullptr, true, data_msg_ext},
};

INSTANTIATE_TEST_SUITE_P(Files, ReadFails, ::testing::ValuesIn(read_fail_cases), case_name());

// A name that cannot be opened as a file: the open message, without the name, and status 255.
struct open_case {
    const char *name;
    bool folder; // the test's folder itself, else a file that does not exist in it
};

void PrintTo(const open_case &c, std::ostream *os) { *os << c.name; }

class ReadOpen : public TempDir, public ::testing::WithParamInterface<open_case> {};

TEST_P(ReadOpen, GivesTheOpenMessage)
{
    const open_case &c = GetParam();
    std::string path = c.folder ? dir : dir + "/no-such-file.txt";
    proc_result r = proc_run({MTX_TOOL, "read", path});
    // Exact equality also proves that the path is absent from standard output.
    EXPECT_EQ(r.out, "mtx_read_from_file: Error en lectura de archivo\n");
    EXPECT_EQ(r.status, 255);
    r = proc_run({MTX_TOOL, "read_ext", path});
    EXPECT_EQ(r.out, "mtx_read_from_file_extended: Error en lectura de archivo\n");
    EXPECT_EQ(r.status, 255);
}

// The folder is a case of its own because opening a directory for reading succeeds on POSIX
// systems; the failure only comes when its content is read.
const open_case open_cases[] = {{"missing_file", false}, {"folder", true}};

INSTANTIATE_TEST_SUITE_P(Names, ReadOpen, ::testing::ValuesIn(open_cases), case_name());

// The first line holds rows, ordinary columns and extension columns; the matrix follows in its
// printed form, with two decimals for ordinary values and, after the bar, six for extension
// values.
TEST(ReadPrint, ReadAndPrintAtTheProcessLevel)
{
    proc_result r = proc_run({MTX_TOOL, "read", fixtures + "/matrix_2x3.txt"});
    EXPECT_EQ(r.out, "2 3 0\n[1.00\t2.00\t3.00\t]\n[4.00\t5.00\t6.00\t]\n\n");
    EXPECT_EQ(r.status, 0);
    // A successful read must be silent on standard error as well.
    EXPECT_EQ(r.err, "");
    r = proc_run({MTX_TOOL, "read_ext", fixtures + "/matrix_ext_2x2x1.txt"});
    EXPECT_EQ(r.out, "2 2 1\n[1.00\t2.00\t | 9.000000\t]\n[3.00\t4.00\t | 8.000000\t]\n\n");
    EXPECT_EQ(r.status, 0);
}

// ---- writing --------------------------------------------------------------------------------

struct write_case {
    const char *name;
    uint16_t r, c, e;
    std::vector<float> values;
    // The expected file, byte for byte: counts parted by a tab, then a tab after each value, the
    // last in a row included.
    std::string bytes;
};

void PrintTo(const write_case &c, std::ostream *os) { *os << c.name; }

class WriteBytes : public TempDir, public ::testing::WithParamInterface<write_case> {};

// Checks the exact bytes first, then reads the file back and compares it with what six decimals
// can keep.
TEST_P(WriteBytes, ExactFileThatReadsBack)
{
    const write_case &c = GetParam();
    matrix *m = make(c.r, c.c, c.e, c.values);
    std::string path = dir + "/out.txt";
    mtx_write_to_file(path.c_str(), m);
    EXPECT_EQ(proc_read_file(path), c.bytes);
    EXPECT_EQ(entries(), std::vector<std::string>{"out.txt"}) << "no temporary file left";
    // A file with 0 columns is skipped here: the plain reader's constructor refuses such a header
    // and would end the test program.
    if (c.c > 0) {
        // It reads back: same rows and ordinary columns, no extension columns, the values as
        // written with six decimals.
        matrix *back = mtx_read_from_file(path.c_str());
        EXPECT_EQ(back->Filas, c.r);
        EXPECT_EQ(back->Columnas, c.c);
        // The file carries no extension count, so even an extended matrix comes back as a plain
        // one.
        EXPECT_EQ(back->ColExt, 0);
        for (unsigned i = 1; i <= c.r; ++i)
            for (unsigned j = 1; j <= c.c; ++j) {
                float v = mtx_get(m, (uint16_t)i, (uint16_t)j);
                float w = mtx_get(back, (uint16_t)i, (uint16_t)j);
                if (std::isnan(v) || std::isinf(v)) {
                    // The mask keeps the sign and the eight exponent bits. The text "+NAN" says
                    // nothing of a NaN's remaining bits, so these are not compared.
                    EXPECT_EQ(bits(w) & 0xff800000u, bits(v) & 0xff800000u);
                    // Infinity and NaN share the same exponent bits, so the masked comparison
                    // alone would take one for the other.
                    EXPECT_EQ(std::isnan(w), std::isnan(v));
                } else {
                    // Enough for the widest float: a sign, 39 digits, the point, six decimals and
                    // the final NUL make 48 characters.
                    char text[64];
                    snprintf(text, sizeof text, "%f", (double)v);
                    float expect = 0;
                    // The expected value comes from the text, not from v: 1e-7 is written as
                    // 0.000000 and must come back as 0. from_chars rounds to the nearest float and
                    // ignores the locale.
                    std::from_chars(text, text + strlen(text), expect);
                    EXPECT_EQ(bits(w), bits(expect)) << text;
                }
            }
        mtx_drop(back);
    }
    mtx_drop(m);
}

// Infinities and NaNs carry their sign even when positive, because the plain reader refuses an
// unsigned INF. Without ordinary columns each row is still an empty line. 1e-7 vanishes at six
// decimals, while -0.0 keeps its sign.
const write_case write_cases[] = {
    {"two_by_two", 2, 2, 0, {1, 2, 3, 4}, "2\t2\n1.000000\t2.000000\t\n3.000000\t4.000000\t\n"},
    {"extended_writes_ordinary_columns_only", 2, 2, 1, {1, 2, 9, 3, 4, 8},
     "2\t2\n1.000000\t2.000000\t\n3.000000\t4.000000\t\n"},
    {"no_ordinary_columns", 2, 0, 1, {5, 6}, "2\t0\n\n\n"},
    {"six_decimals", 1, 5, 0, {-0.5f, 0.1f, 1234567.0f, 1e-7f, -0.0f},
     "1\t5\n-0.500000\t0.100000\t1234567.000000\t0.000000\t-0.000000\t\n"},
    {"largest_float", 1, 1, 0, {3.4028234663852886e38f},
     "1\t1\n340282346638528859811704183484516925440.000000\t\n"},
    {"infinities_and_nans", 1, 4, 0, {INFINITY, -INFINITY, NAN, -NAN}, "1\t4\n+INF\t-INF\t+NAN\t-NAN\t\n"},
};

INSTANTIATE_TEST_SUITE_P(Files, WriteBytes, ::testing::ValuesIn(write_cases), case_name());

class Write : public TempDir {};

// The header shows 40000 as a signed 16-bit number, 40000 - 65536 = -25536, and the reader's
// modulo 65536 turns it back into 40000.
TEST_F(Write, CountsAbove32767AreWrittenSignedAndReadBack)
{
    matrix *m = mtx_new(40000, 1);
    // Only the last row is set, so reading 2.5 there and 0 just before it shows that no row was
    // lost or shifted.
    mtx_set(m, 40000, 1, 2.5f);
    std::string path = dir + "/tall.txt";
    mtx_write_to_file(path.c_str(), m);
    std::string text = proc_read_file(path);
    EXPECT_EQ(text.substr(0, 9), "-25536\t1\n");
    // The header takes 9 bytes and each row 10, which makes 400009 in all.
    EXPECT_EQ(text.size(), 9 + 39999 * strlen("0.000000\t\n") + strlen("2.500000\t\n"));
    matrix *back = mtx_read_from_file(path.c_str());
    EXPECT_EQ(back->Filas, 40000);
    EXPECT_EQ(mtx_get(back, 40000, 1), 2.5f);
    EXPECT_EQ(mtx_get(back, 39999, 1), 0.0f);
    mtx_drop(back);
    mtx_drop(m);
}

TEST_F(Write, ManyValuesRoundTrip)
{
    // Values of every size and sign; each reads back as the float nearest its six-decimal text.
    matrix *m = mtx_new(37, 23);
    // A fixed start makes the same values on every run, so a failure can be repeated. The unsigned
    // arithmetic wraps modulo 2^32 by definition.
    uint32_t x = 12345;
    for (unsigned i = 1; i <= 37; ++i)
        for (unsigned j = 1; j <= 23; ++j) {
            x = x * 1664525u + 1013904223u;
            // Reading x as signed gives both signs, and the divisor runs from 1 to 2^30, so values
            // range from about 2^31 down to ones that six decimals round to zero. The remainder by
            // 31 keeps the shift inside the 32-bit type.
            float v = (float)((int32_t)x) / (float)(1u << (x % 31));
            mtx_set(m, (uint16_t)i, (uint16_t)j, v);
        }
    std::string path = dir + "/many.txt";
    mtx_write_to_file(path.c_str(), m);
    matrix *back = mtx_read_from_file(path.c_str());
    for (unsigned i = 1; i <= 37; ++i)
        for (unsigned j = 1; j <= 23; ++j) {
            char text[64];
            snprintf(text, sizeof text, "%f", (double)mtx_get(m, (uint16_t)i, (uint16_t)j));
            float expect = 0;
            std::from_chars(text, text + strlen(text), expect);
            // Stops at the first mismatch instead of reporting up to 851 of them.
            ASSERT_EQ(bits(mtx_get(back, (uint16_t)i, (uint16_t)j)), bits(expect)) << text;
        }
    mtx_drop(back);
    mtx_drop(m);
}

TEST_F(Write, ReplacesTheWholeOldContentAndKeepsItsPermissions)
{
    // Much longer than the new content, so a write that failed to cut the old file would leave z's
    // at the end.
    std::string path = put("old.txt", std::string(5000, 'z'));
    // A mode that a new file would not get under the usual umask of 022, which gives 0644. chmod
    // sets it exactly, whatever the umask is.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    matrix *m = make(1, 2, 0, {1, 2});
    mtx_write_to_file(path.c_str(), m);
    mtx_drop(m);
    EXPECT_EQ(proc_read_file(path), "1\t2\n1.000000\t2.000000\t\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type, which st_mode holds beside the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(), std::vector<std::string>{"old.txt"});
}

// The umask belongs to the whole process, so it is set in the child and the test program keeps its
// own. A new file should get 0666 without the masked bits: 022 gives 0644, 077 gives 0600 and 002
// gives 0664.
TEST_F(Write, NewFileGetsTheUmaskPermissions)
{
    struct umask_case {
        const char *mask;
        mode_t mode;
    } cases[] = {{"022", 0644}, {"077", 0600}, {"002", 0664}};
    for (auto &c : cases) {
        std::string path = dir + "/new-" + c.mask + ".txt";
        proc_result r = proc_run({MTX_TOOL, "--umask", c.mask, "write", path, "1", "1", "0", "3"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << "umask " << c.mask;
        EXPECT_EQ(proc_read_file(path), "1\t1\n3.000000\t\n");
    }
}

TEST_F(Write, WriteProtectedFileIsNotReplaced)
{
    // Without write permission the file must stay as it is, even though the folder would allow
    // a new file beside it. Root may write anything, so as root the tool runs as "nobody".
    std::string path = put("locked.txt", "old\n");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    // Opens the folder to every user, so the tool can reach the file under another user id and the
    // folder cannot be what stops the write.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    std::vector<std::string> argv{MTX_TOOL};
    if (geteuid() == 0) { // nobody's own file, so that only the missing write permission stops it
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        argv.insert(argv.end(), {"--as-user", "65534"});
    }
    argv.insert(argv.end(), {"write", path, "1", "1", "0", "3"});
    proc_result r = proc_run(argv);
    EXPECT_EQ(r.out, write_msg) << r.err;
    EXPECT_EQ(r.status, 255);
    // The message alone would not do: the old content must be intact and no second file may lie
    // beside it.
    EXPECT_EQ(proc_read_file(path), "old\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"locked.txt"});
}

TEST_F(Write, FolderThatCannotBeWrittenGivesTheMessage)
{
    std::string ro = dir + "/read-only";
    ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
    // Lets the other user pass through the outer folder; otherwise the write would fail there and
    // say nothing about the read-only one.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::vector<std::string> argv{MTX_TOOL};
    if (geteuid() == 0) argv.insert(argv.end(), {"--as-user", "65534"}); // root could write anywhere
    argv.insert(argv.end(), {"write", ro + "/new.txt", "1", "1", "0", "3"});
    proc_result r = proc_run(argv);
    EXPECT_EQ(r.out, write_msg) << r.err;
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(std::filesystem::is_empty(ro));
}

TEST_F(Write, SymbolicLinkStaysALinkAndItsFileIsReplaced)
{
    std::string real = put("real.txt", "old\n");
    std::string link = dir + "/link.txt";
    // The target is relative, so it counts from the link's folder and not from the current
    // directory. A writer that puts a file beside the real one has to resolve it that way.
    ASSERT_EQ(symlink("real.txt", link.c_str()), 0);
    matrix *m = make(1, 1, 0, {4});
    mtx_write_to_file(link.c_str(), m);
    mtx_drop(m);
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report a regular file.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(proc_read_file(real), "1\t1\n4.000000\t\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{"link.txt", "real.txt"}));
}

// Both names share one inode. Renaming a new file over a.txt would give that name a new inode and
// leave b.txt with the old content, so here the bytes have to go into the existing file.
TEST_F(Write, HardLinkedFileIsRewrittenInPlaceForEveryName)
{
    std::string a = put("a.txt", "old content\n");
    std::string b = dir + "/b.txt";
    ASSERT_EQ(link(a.c_str(), b.c_str()), 0);
    matrix *m = make(1, 1, 0, {5});
    mtx_write_to_file(a.c_str(), m);
    mtx_drop(m);
    EXPECT_EQ(proc_read_file(a), "1\t1\n5.000000\t\n");
    EXPECT_EQ(proc_read_file(b), "1\t1\n5.000000\t\n");
}

TEST_F(Write, FifoIsWrittenDirectly)
{
    std::string fifo = dir + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    // Opening a FIFO for reading waits for a writer and the other way round, so the reader needs
    // its own thread, started before the tool. Its loop ends when the tool closes its end and read
    // returns 0.
    std::thread reader([&] {
        int fd = open(fifo.c_str(), O_RDONLY);
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
        close(fd);
    });
    proc_result r = proc_run({MTX_TOOL, "write", fifo, "2", "1", "0", "7", "8"});
    // The join must come before got is looked at, since the thread fills it.
    reader.join();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(got, "2\t1\n7.000000\t\n8.000000\t\n");
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    // A writer that renamed a regular file over the name would have destroyed the pipe.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(entries(), std::vector<std::string>{"pipe"});
}

TEST_F(Write, StandardOutputIsWrittenDirectly)
{
    // /dev/stdout is the pipe to the test here: the whole file arrives through it.
    proc_result r = proc_run({MTX_TOOL, "write", "/dev/stdout", "1", "2", "0", "5", "-6"});
    EXPECT_EQ(r.out, "1\t2\n5.000000\t-6.000000\t\n");
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Write, WriteErrorsGiveTheMessage)
{
    // Each target cannot take the file: a full device, a folder that does not exist, a folder
    // where the file should be, a read-only file system.
    std::string folder = dir + "/folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string targets[] = {"/dev/full", dir + "/missing/out.txt", folder, "/proc/quadrel-matrix-test.txt"};
    for (auto &t : targets) {
        proc_result r = proc_run({MTX_TOOL, "write", t, "2", "2", "0", "1", "2", "3", "4"});
        EXPECT_EQ(r.out, write_msg) << t;
        EXPECT_EQ(r.status, 255) << t;
        // Standard output keeps the fixed message, and the target's name goes to standard error.
        EXPECT_NE(r.err.find(t), std::string::npos) << "names the file: " << r.err;
    }
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // The failed write must not have put a file in the folder's place.
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(entries(), std::vector<std::string>{"folder"});
}

TEST_F(Write, FailedWriteKeepsTheOldFileWhole)
{
    // The file size limit makes the write fail part way, as a full disk would.
    std::string path = put("keep.txt", "2\t1\n1.000000\t\n2.000000\t\n");
    // No values are given, only the 2 x 50 shape. A value takes at least 9 bytes with its tab, so
    // the file needs at least 907 and meets the limit of 100 early. The path stands at index 4,
    // which the second run replaces.
    std::vector<std::string> argv{MTX_TOOL, "--fsize-limit", "100", "write", path, "2", "50", "0"};
    proc_result r = proc_run(argv);
    EXPECT_EQ(r.out, write_msg);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(proc_read_file(path), "2\t1\n1.000000\t\n2.000000\t\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"keep.txt"});
    // A new file that cannot be written completely is not left behind at all.
    argv[4] = dir + "/new.txt";
    r = proc_run(argv);
    EXPECT_EQ(r.out, write_msg);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(entries(), std::vector<std::string>{"keep.txt"});
}

TEST_F(Write, RangeFailureWhileWritingLeavesNoTemporaryFile)
{
    // 65535 + 2 ordinary and extension columns make rows of one element: the writer's fetch of
    // column 2 fails with the range message, and the old file stays as it was.
    std::string path = put("keep.txt", "old\n");
    // 65535 + 2 wraps to a row width of 1, so column 1 can be fetched and column 2 cannot. The
    // failure thus comes after writing has begun, from inside mtx_get and not from a file
    // operation.
    proc_result r = proc_run({MTX_TOOL, "write", path, "1", "65535", "2"});
    EXPECT_EQ(r.out, "mtx_get: Columna fuera de rango (1, 2)");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(proc_read_file(path), "old\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"keep.txt"});
}

// ---- printing and copying -----------------------------------------------------------------

// mtx_print's form, of the matrix and of its copy, in the table of mtx_tool runs.
const tool_case print_cases[] = {
    {"two_by_two", {"print", "2", "2", "0", "1", "2", "3", "4"}, "[1.00\t2.00\t]\n[3.00\t4.00\t]\n\n", 0},
    {"extension_column", {"print", "1", "1", "1", "1", "0.5"}, "[1.00\t | 0.500000\t]\n\n", 0},
    {"no_ordinary_columns", {"print", "2", "0", "2", "1", "2", "3", "4"},
     "[ | 1.000000\t2.000000\t]\n[ | 3.000000\t4.000000\t]\n\n", 0},
    {"rounding_and_signs", {"print", "1", "4", "0", "-0.5", "1234.5", "0.125", "-0.001"},
     "[-0.50\t1234.50\t0.12\t-0.00\t]\n\n", 0},
    {"copy_plain", {"copy", "2", "2", "0", "1", "2", "3", "4"}, "2 2 0\n[1.00\t2.00\t]\n[3.00\t4.00\t]\n\n", 0},
    // only the ordinary columns are copied; the copy's extension columns stay 0.0
    {"copy_extended", {"copy", "2", "2", "1", "1", "2", "9", "3", "4", "8"},
     "2 2 1\n[1.00\t2.00\t | 0.000000\t]\n[3.00\t4.00\t | 0.000000\t]\n\n", 0},
};

// Adds this table to the MatrixTool tests, which are defined outside this file. In the rounding
// case 0.125 is exactly halfway and prints as 0.12, since printf rounds such ties to the even
// digit.
INSTANTIATE_TEST_SUITE_P(Print, MatrixTool, ::testing::ValuesIn(print_cases), case_name());

TEST(Copy, IsASeparateMatrixWithEqualOrdinaryValues)
{
    // Rows are four wide: two ordinary values, then two extension values. The third row brings a
    // NaN and a -0.0, which expect_matrix compares by their bits.
    matrix *m = make(3, 2, 2, {1, 2, 91, 92, 3, 4, 93, 94, NAN, -0.0f, 95, 96});
    matrix *r = mtx_copy(m);
    expect_matrix(r, 3, 2, 2, {1, 2, 0, 0, 3, 4, 0, 0, NAN, -0.0f, 0, 0});
    // Datos counts rows from 0, while mtx_get and mtx_set count from 1. Each row must have storage
    // of its own; a copy of the row pointers alone would pass the value checks above.
    for (unsigned i = 0; i < 3; ++i) EXPECT_NE(r->Datos[i], m->Datos[i]);
    EXPECT_NE(r->Datos, m->Datos);
    mtx_set(r, 1, 1, 42);
    EXPECT_EQ(mtx_get(m, 1, 1), 1.0f) << "the source is untouched";
    // Column 3 is the first extension column: the copy shows 0 there, but the source must keep its
    // 91.
    EXPECT_EQ(mtx_get(m, 1, 3), 91.0f);
    mtx_drop(r);
    mtx_drop(m);

    // The same without extension columns, where make goes through mtx_new instead of mtx_new_ext.
    matrix *p = make(2, 3, 0, {1, 2, 3, 4, 5, 6});
    matrix *q = mtx_copy(p);
    expect_matrix(q, 2, 3, 0, {1, 2, 3, 4, 5, 6});
    mtx_drop(q);
    mtx_drop(p);
}

} // namespace
