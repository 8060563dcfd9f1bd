// matrix_test.cpp: the matrix record: creation, zero fill, the 16-bit column sum, stores and
// fetches in-process, and every failure message with its exit status through mtx_tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/sysinfo.h>
#include <vector>

#include "case_name.h"
#include "grilla.h"
#include "run_process.h"
#include "tool_case.h"

namespace {

const char alloc_msg[] = "mtx_new: Error en la alocacion de la memoria\n";

uint32_t bits(float v)
{
    uint32_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

float from_bits(uint32_t b)
{
    float v;
    memcpy(&v, &b, sizeof v);
    return v;
}

// Every element of every row, extension columns included, is +0.0 and the rows are separate,
// non-overlapping blocks of the full row length.
void expect_zero_matrix(const matrix *m)
{
    unsigned width = (uint16_t)(m->Columnas + m->ColExt);
    for (unsigned i = 1; i <= m->Filas; ++i)
        for (unsigned j = 1; j <= width; ++j)
            ASSERT_EQ(bits(mtx_get(m, (uint16_t)i, (uint16_t)j)), 0u) << "at " << i << "," << j;
    std::vector<const float *> rows(m->Datos, m->Datos + m->Filas);
    std::sort(rows.begin(), rows.end());
    for (size_t k = 1; k < rows.size(); ++k) ASSERT_GE(rows[k], rows[k - 1] + width) << "rows overlap";
}

struct new_case {
    uint16_t filas, columnas, colext;
};

class MatrixNew : public ::testing::TestWithParam<new_case> {};

TEST_P(MatrixNew, CountsZeroFillAndSeparateRows)
{
    new_case c = GetParam();
    matrix *m = c.colext ? mtx_new_ext(c.filas, c.columnas, c.colext) : mtx_new(c.filas, c.columnas);
    EXPECT_EQ(m->Filas, c.filas);
    EXPECT_EQ(m->Columnas, c.columnas);
    EXPECT_EQ(m->ColExt, c.colext);
    expect_zero_matrix(m);
    mtx_drop(m);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MatrixNew,
                         ::testing::Values(new_case{3, 4, 0}, new_case{1, 1, 0}, new_case{7, 13, 0},
                                           new_case{1, 65535, 0}, new_case{65535, 1, 0},
                                           new_case{2, 3, 2}, new_case{1, 0, 4},
                                           // 65535 + 3 is 2 in 16 bits: rows of two elements
                                           new_case{2, 65535, 3}, new_case{300, 200, 100}));

TEST(Matrix, StoresEveryElementOfEveryColumnIndependently)
{
    // Each element gets its own value; a store anywhere must not disturb any other element.
    matrix *m = mtx_new_ext(4, 3, 2);
    for (unsigned i = 1; i <= 4; ++i)
        for (unsigned j = 1; j <= 5; ++j) mtx_set(m, (uint16_t)i, (uint16_t)j, (float)(i * 10 + j));
    for (unsigned i = 1; i <= 4; ++i)
        for (unsigned j = 1; j <= 5; ++j) EXPECT_EQ(mtx_get(m, (uint16_t)i, (uint16_t)j), (float)(i * 10 + j));
    EXPECT_EQ(m->Datos[2][4], 35.0f); // element (3, 5) is row block 2, position 4
    mtx_drop(m);
}

TEST(Matrix, ValuesAreStoredUnchangedBitForBit)
{
    const uint32_t patterns[] = {
        0x00000000u, 0x80000000u,             // +0, -0
        0x7f800000u, 0xff800000u,             // +inf, -inf
        0x7fc00001u, 0xffa00123u,             // quiet NaN with payload, signalling-looking NaN
        0x00000001u, 0x007fffffu,             // subnormals
        0x7f7fffffu, 0x3f800000u, 0xbf000000u // max, 1, -0.5
    };
    matrix *m = mtx_new(1, (uint16_t)(sizeof patterns / sizeof patterns[0]));
    for (unsigned j = 0; j < sizeof patterns / sizeof patterns[0]; ++j) mtx_set(m, 1, (uint16_t)(j + 1), from_bits(patterns[j]));
    for (unsigned j = 0; j < sizeof patterns / sizeof patterns[0]; ++j)
        EXPECT_EQ(bits(mtx_get(m, 1, (uint16_t)(j + 1))), patterns[j]) << "column " << j + 1;
    mtx_drop(m);
}

TEST(Matrix, LargestCornersAreReachable)
{
    matrix *tall = mtx_new(65535, 1);
    mtx_set(tall, 65535, 1, 7.0f);
    EXPECT_EQ(mtx_get(tall, 65535, 1), 7.0f);
    EXPECT_EQ(mtx_get(tall, 1, 1), 0.0f);
    mtx_drop(tall);
    matrix *wide = mtx_new_ext(1, 65000, 535);
    mtx_set(wide, 1, 65535, 9.0f);
    EXPECT_EQ(mtx_get(wide, 1, 65535), 9.0f);
    EXPECT_EQ(wide->Datos[0][65534], 9.0f);
    mtx_drop(wide);
}

// Every matrix made is counted until it is dropped. That its blocks are given back too is
// checked under valgrind and LeakSanitizer by the leak table (mtx_tool cycles).
TEST(Matrix, ManyCreateDropCyclesLeaveNothingBehind)
{
    long before = mtx_live();
    for (int k = 0; k < 200; ++k) {
        matrix *m = (k & 1) ? mtx_new_ext(17, 5, 3) : mtx_new(9, 11);
        ASSERT_EQ(mtx_live(), before + 1) << "cycle " << k;
        mtx_set(m, 1, 1, (float)k);
        mtx_drop(m);
    }
    EXPECT_EQ(mtx_live(), before);
}

// A dropped matrix is kept for the next one made unset with its shape (the frame reader's
// frames), never for a cleared one nor for another shape; kept ones are not counted as live.
TEST(Matrix, DroppedOnesServeTheNextUnsetOfTheirShapeOnly)
{
    long before = mtx_live();
    matrix *a = mtx_try_new_unset(37, 41);
    ASSERT_NE(a, nullptr);
    for (uint16_t i = 1; i <= 37; ++i)
        for (uint16_t j = 1; j <= 41; ++j) mtx_set(a, i, j, 7.0f);
    mtx_drop(a);
    EXPECT_EQ(mtx_live(), before);
    matrix *cleared = mtx_new(37, 41);
    for (uint16_t i = 1; i <= 37; ++i)
        for (uint16_t j = 1; j <= 41; ++j) EXPECT_EQ(mtx_get(cleared, i, j), 0.0f) << i << "," << j;
    matrix *other = mtx_try_new_unset(41, 37);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->Filas, 41);
    EXPECT_EQ(other->Columnas, 37);
    matrix *same = mtx_try_new_unset(37, 41);
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(same->Filas, 37);
    EXPECT_EQ(same->Columnas, 41);
    EXPECT_EQ(same->ColExt, 0);
    EXPECT_EQ(mtx_get(same, 37, 41), 7.0f); // a's rows, kept (a shape no other test uses)
    EXPECT_EQ(mtx_live(), before + 3);
    mtx_drop(cleared);
    mtx_drop(other);
    mtx_drop(same);
    // Wider matrices (extension columns) are given back, never kept for an ordinary one.
    matrix *ext = mtx_new_ext(3, 2, 2);
    mtx_set(ext, 3, 4, 5.0f);
    mtx_drop(ext);
    EXPECT_EQ(mtx_live(), before);
}

// ---- process level: exact standard output and exit status -------------------------------

TEST_P(MatrixTool, StdoutAndStatus)
{
    const tool_case &c = GetParam();
    std::vector<std::string> argv{MTX_TOOL};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    proc_result r = proc_run(argv);
    EXPECT_FALSE(r.signalled) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status) << r.err;
}

const tool_case tool_cases[] = {
    // the range tests, row first, numbers shown as signed 16-bit, no line end
    {"get_row_above", {"get", "3", "4", "0", "4", "1"}, "mtx_get: Fila fuera de rango (4, 1)", 255},
    {"get_row_zero", {"get", "3", "4", "0", "0", "2"}, "mtx_get: Fila fuera de rango (0, 2)", 255},
    {"get_col_above", {"get", "3", "4", "0", "2", "5"}, "mtx_get: Columna fuera de rango (2, 5)", 255},
    {"get_col_zero", {"get", "3", "4", "0", "2", "0"}, "mtx_get: Columna fuera de rango (2, 0)", 255},
    {"get_row_65535_is_minus_1", {"get", "3", "4", "0", "65535", "1"}, "mtx_get: Fila fuera de rango (-1, 1)", 255},
    {"get_col_32768", {"get", "3", "4", "0", "1", "32768"}, "mtx_get: Columna fuera de rango (1, -32768)", 255},
    {"get_both_bad_row_wins", {"get", "3", "4", "0", "4", "65535"}, "mtx_get: Fila fuera de rango (4, -1)", 255},
    {"set_row_zero_first", {"set", "3", "4", "0", "0", "9"}, "mtx_set: Fila fuera de rango (0, 9)", 255},
    {"set_row_above", {"set", "3", "4", "0", "4", "4"}, "mtx_set: Fila fuera de rango (4, 4)", 255},
    {"set_col_above", {"set", "3", "4", "0", "2", "5"}, "mtx_set: Columna fuera de rango (2, 5)", 255},
    {"set_col_zero", {"set", "3", "4", "0", "1", "0"}, "mtx_set: Columna fuera de rango (1, 0)", 255},
    {"set_col_40000", {"set", "3", "4", "0", "3", "40000"}, "mtx_set: Columna fuera de rango (3, -25536)", 255},
    {"get_last_element", {"get", "3", "4", "0", "3", "4"}, "0\n", 0},
    {"set_last_element", {"set", "3", "4", "0", "3", "4"}, "1.5\n", 0},
    // extension columns are columns like any other; the width is the 16-bit sum
    {"ext_last_column", {"set", "2", "3", "2", "2", "5"}, "1.5\n", 0},
    {"ext_past_last_column", {"get", "2", "3", "2", "2", "6"}, "mtx_get: Columna fuera de rango (2, 6)", 255},
    {"ext_sum_wraps_ok", {"get", "1", "65535", "3", "1", "2"}, "0\n", 0},
    {"ext_sum_wraps_bad", {"set", "1", "65535", "3", "1", "3"}, "mtx_set: Columna fuera de rango (1, 3)", 255},
    // a run of elements: stored as mtx_set stores each, and at the first element out of range
    // the message mtx_set gives for it
    {"run_whole_row", {"setrun", "3", "4", "0", "2", "1", "4"}, "1 2 3 4\n", 0},
    {"run_inside_row", {"setrun", "3", "4", "0", "3", "2", "2"}, "0 1 2 0\n", 0},
    {"run_empty", {"setrun", "3", "4", "0", "1", "9", "0"}, "0 0 0 0\n", 0},
    {"run_into_ext_columns", {"setrun", "2", "3", "2", "1", "3", "3"}, "0 0 1 2 3\n", 0},
    {"run_past_last_column", {"setrun", "3", "4", "0", "2", "3", "3"}, "mtx_set: Columna fuera de rango (2, 5)", 255},
    {"run_from_column_zero", {"setrun", "3", "4", "0", "2", "0", "2"}, "mtx_set: Columna fuera de rango (2, 0)", 255},
    {"run_row_above", {"setrun", "3", "4", "0", "4", "1", "2"}, "mtx_set: Fila fuera de rango (4, 1)", 255},
    {"run_width_wraps", {"setrun", "1", "65535", "3", "1", "1", "3"}, "mtx_set: Columna fuera de rango (1, 3)", 255},
    {"run_past_65535_wraps", {"setrun", "1", "65535", "0", "1", "65534", "3"}, "mtx_set: Columna fuera de rango (1, 0)", 255},
    // creation
    {"new_counts", {"new", "3", "4"}, "3 4 0\n", 0},
    {"new_ext_counts", {"new_ext", "2", "3", "2"}, "2 3 2\n", 0},
    {"new_ext_no_ordinary", {"new_ext", "1", "0", "4"}, "1 0 4\n", 0},
    {"new_zero_rows", {"new", "0", "5"}, alloc_msg, 255},
    {"new_zero_columns", {"new", "5", "0"}, alloc_msg, 255},
    {"new_zero_both", {"new", "0", "0"}, alloc_msg, 255},
    {"new_ext_zero_width", {"new_ext", "2", "0", "0"}, alloc_msg, 255},
    {"new_ext_width_wraps_to_zero", {"new_ext", "2", "65535", "1"}, alloc_msg, 255},
    {"new_ext_zero_rows", {"new_ext", "0", "3", "2"}, alloc_msg, 255},
    // output written before the failure comes first, and the message without a line end still
    // reaches the pipe
    {"buffered_output_then_range_message",
     {"printget", "2", "2", "0", "3", "1"},
     "[0.00\t0.00\t]\n[0.00\t0.00\t]\n\nmtx_get: Fila fuera de rango (3, 1)",
     255},
};

INSTANTIATE_TEST_SUITE_P(Cases, MatrixTool, ::testing::ValuesIn(tool_cases), case_name());

TEST(MatrixAlloc, AllocatorRefusalGivesTheMessage)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer";
#else
    // 8000 x 8000 floats are 256 MB; with the address space capped at 128 MB malloc fails.
    proc_result r = proc_run({MTX_TOOL, "--as-limit-mb", "128", "new", "8000", "8000"});
    EXPECT_EQ(r.out, alloc_msg);
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(r.signalled);
    // The same limit allows a small matrix, so the limit itself is not what fails.
    r = proc_run({MTX_TOOL, "--as-limit-mb", "128", "new", "100", "100"});
    EXPECT_EQ(r.out, "100 100 0\n");
    EXPECT_EQ(r.status, 0);
#endif
}

TEST(MatrixAlloc, MatrixBeyondTheMachinesMemoryIsRefusedUpFront)
{
    // The preload makes the machine look like 1 GiB without swap. Linux would hand out the rows
    // of a 1.6 GB matrix anyway (overcommit) and kill the process when they are used; the size
    // guard refuses it first. A 400 MB matrix still fits.
    proc_options opt;
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    opt.set_env = {std::string("LD_PRELOAD=") + MTX_TOOL_PRELOAD,
                   "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"};
    proc_result r = proc_run({MTX_TOOL, "new", "20000", "20000"}, opt);
    EXPECT_EQ(r.out, alloc_msg) << r.err;
    EXPECT_EQ(r.status, 255);
    r = proc_run({MTX_TOOL, "new_ext", "10000", "9000", "1000"}, opt);
    EXPECT_EQ(r.out, "10000 9000 1000\n") << r.err;
    EXPECT_EQ(r.status, 0);
    // The guard counts the whole matrix, extension columns included: 1 GiB is 268435456 floats.
    r = proc_run({MTX_TOOL, "new_ext", "16384", "8192", "8192"}, opt);
    EXPECT_EQ(r.out, alloc_msg) << r.err;
    EXPECT_EQ(r.status, 255);
}

TEST(MatrixAlloc, LargestRequestIsRefusedOrHeldNeverKilled)
{
    // 65535 x 65535 floats need about 17.2 GB. A machine with less memory (RAM + swap) must
    // refuse it with the allocation message; a bigger one may hold it. Either way the process
    // must end by itself, never by the out-of-memory killer.
    struct sysinfo si;
    ASSERT_EQ(sysinfo(&si), 0);
    uint64_t machine = ((uint64_t)si.totalram + si.totalswap) * si.mem_unit;
    uint64_t need = 65535ull * 65535ull * 4ull + 65535ull * 8ull;
    proc_options opt;
    opt.timeout_seconds = 120;
    proc_result r = proc_run({MTX_TOOL, "new", "65535", "65535"}, opt);
    EXPECT_FALSE(r.signalled) << "ended by signal " << r.status - 128;
    if (need > machine) {
        EXPECT_EQ(r.out, alloc_msg);
        EXPECT_EQ(r.status, 255);
    } else {
        EXPECT_EQ(r.out, "65535 65535 0\n");
        EXPECT_EQ(r.status, 0);
    }
}

} // namespace
