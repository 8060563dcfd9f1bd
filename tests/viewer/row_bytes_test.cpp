// row_bytes_test.cpp: a frame's rows as bytes (viewer/row_bytes.h) by every kind of instructions
// the processor has against the rule itself, and whole frames as bytes or as copied floats.
#include "grilla.h"
#include "renderer.h"
#include "row_bytes.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <utility>
#include <vector>

namespace {

// A row as bytes by every kind of instructions the processor has, against the rule itself: every
// value a whole number of 0..255, -0 not; the bytes, then zeros to the row's end. Each value that
// is no byte stands at the first, a middle and the last place of rows of every length around the
// kinds' steps of 16, 32 and 64 values.
TEST(RowBytes, RowsAsBytesByEveryKindFollowTheRule)
{
    const float unlike[] = {-0.0f, std::nanf(""), -std::nanf(""), INFINITY, -INFINITY, 256.0f, -1.0f, 255.5f, 0.5f,
                            1e9f, 1e-45f, -1e-45f, 2147483648.0f, 4294967296.0f, 4294967040.0f, 4294967296.0f + 255.0f};
    const float like[] = {0.0f, 1.0f, 9.0f, 128.0f, 254.0f, 255.0f};
    std::mt19937 rng(3);
    int tried[3] = {};
    for (unsigned n : {1u, 2u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 63u, 64u, 65u, 100u, 127u, 128u, 129u, 200u, 1000u}) {
        const size_t stride = (n + 63) & ~(size_t)63;
        std::vector<float> row(n);
        for (float &x : row) x = like[rng() % 6];
        // One row of bytes only, then each odd value at three places.
        std::vector<std::pair<unsigned, float>> cases = {{0, like[0]}};
        for (float odd : unlike)
            for (unsigned at : {0u, n / 2, n - 1}) cases.push_back({at, odd});
        for (const auto &c : cases) {
            std::vector<float> v = row;
            v[c.first] = c.first == 0 && c.second == like[0] ? v[0] : c.second;
            bool want = true;
            for (float x : v) want = want && x >= 0.0f && x <= 255.0f && (float)(int)x == x && !std::signbit(x);
            for (rwb_kind kind : {RWB_PLAIN, RWB_AVX2, RWB_AVX512}) {
                alignas(64) uint8_t out[1024 + 64];
                memset(out, 0xaa, sizeof out);
                const int got = rwb_row_to_bytes(kind, v.data(), n, out, stride);
                if (got < 0) continue; // the processor lacks it
                ++tried[kind];
                ASSERT_EQ(got, want ? 1 : 0) << "kind " << kind << ", " << n << " values, " << c.second << " at " << c.first;
                if (!want) continue;
                for (unsigned k = 0; k < n; ++k) ASSERT_EQ(out[k], (uint8_t)v[k]) << "kind " << kind << ", " << n << " values, at " << k;
                for (size_t k = n; k < stride; ++k) ASSERT_EQ(out[k], 0) << "kind " << kind << ", " << n << " values, padding at " << k;
                EXPECT_EQ(out[stride], 0xaa) << "kind " << kind << ": a byte past the row written";
            }
        }
    }
    EXPECT_GT(tried[RWB_PLAIN], 0);
    printf("[ kinds    ] plain %d rows, AVX2 %d, AVX-512 %d\n", tried[0], tried[1], tried[2]);
}

struct frame_case {
    const char *name;
    uint16_t rows, columns;
    float odd;        // put at (odd_row, odd_column) of a frame of bytes; 0: none
    uint16_t odd_row, odd_column;
    bool whole;       // what rwb_frame_to_cells answers
};

// A frame of every value a byte becomes the bytes in rows of whole lines of 64, zeros after each
// row's values; one value that is no byte, anywhere, makes it no frame of bytes. Its copy holds
// every value bit for bit, whether bytes or not.
TEST(RowBytes, FramesAsBytesOrAsCopiedFloats)
{
    const frame_case cases[] = {
        {"one_cell", 1, 1, 0, 0, 0, true},
        {"rows_of_a_line", 3, 64, 0, 0, 0, true},
        {"rows_past_a_line", 4, 65, 0, 0, 0, true},
        {"wide", 2, 300, 0, 0, 0, true},
        {"fraction_first", 5, 33, 1.5f, 1, 1, false},
        {"minus_zero_last", 5, 33, -0.0f, 5, 33, false},
        {"too_large_middle", 7, 100, 256.0f, 4, 50, false},
        {"nan_in_last_row", 3, 17, NAN, 3, 2, false},
    };
    std::mt19937 rng(9);
    for (const frame_case &c : cases) {
        matrix *m = mtx_new(c.rows, c.columns);
        for (unsigned i = 0; i < c.rows; ++i)
            for (unsigned j = 0; j < c.columns; ++j) m->Datos[i][j] = (float)(rng() % 256);
        if (c.odd_row) m->Datos[c.odd_row - 1][c.odd_column - 1] = c.odd;
        const size_t stride = ((size_t)c.columns + 63) & ~(size_t)63;
        uint8_t *bytes = (uint8_t *)aligned_alloc(64, stride * c.rows);
        ASSERT_NE(bytes, nullptr);
        memset(bytes, 0xaa, stride * c.rows);
        vg_cells cells = {c.rows, c.columns, stride, bytes};
        const bool whole = rwb_frame_to_cells(m, &cells);
        rwb_fence();
        EXPECT_EQ(whole, c.whole) << c.name;
        for (unsigned i = 0; whole && i < c.rows; ++i) {
            for (size_t j = 0; j < stride; ++j) {
                ASSERT_EQ(bytes[i * stride + j], j < c.columns ? (uint8_t)m->Datos[i][j] : 0)
                    << c.name << ", row " << i << ", byte " << j;
            }
        }
        free(bytes);

        matrix *copy = mtx_new(c.rows, c.columns);
        rwb_copy_frame(copy, m);
        rwb_fence();
        for (unsigned i = 0; i < c.rows; ++i)
            ASSERT_EQ(memcmp(copy->Datos[i], m->Datos[i], sizeof(float) * c.columns), 0) << c.name << ", row " << i;
        mtx_drop(copy);
        mtx_drop(m);
    }
}

} // namespace
