// matrix_kept_test.cpp: dropped matrices kept for the next unset one of their shape, large frames
// included: the same memory serves the next frame, cleared ones stay zero, shapes never mix, at
// most two large ones are kept, across threads, given back on request and under a refusal, and a
// use after the drop still caught by AddressSanitizer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "grilla.h"

namespace {

// 2100 x 2100 floats (17.6 MB of rows and a row table): above the small ones' 16 MiB, so kept in
// the large list; 4000 x 4000 (64 MB) as the reading threads' frames.
const uint16_t BIG = 2100;

class MatrixKept : public ::testing::Test {
protected:
    void SetUp() override { mtx_give_back_kept(); live = mtx_live(); }
    void TearDown() override
    {
        EXPECT_EQ(mtx_live(), live) << "a matrix left undropped";
        mtx_give_back_kept();
    }
    long live = 0;
};

void fill(matrix *m, float v)
{
    for (unsigned i = 0; i < m->Filas; ++i)
        for (unsigned j = 0; j < m->Columnas; ++j) m->Datos[i][j] = v;
}

// The cells of every row, without mtx_get's range tests (a test of millions of them).
bool all_equal(const matrix *m, float v)
{
    uint32_t want;
    memcpy(&want, &v, sizeof want);
    for (unsigned i = 0; i < m->Filas; ++i)
        for (unsigned j = 0; j < m->Columnas; ++j) {
            uint32_t got;
            memcpy(&got, &m->Datos[i][j], sizeof got);
            if (got != want) return false;
        }
    return true;
}

struct shape_case {
    const char *name;
    uint16_t filas, columnas;
};

void PrintTo(const shape_case &c, std::ostream *os) { *os << c.name; }

class MatrixKeptShape : public MatrixKept, public ::testing::WithParamInterface<shape_case> {};

// The next unset frame of the shape is the dropped one: its row table, its rows and its values.
TEST_P(MatrixKeptShape, DroppedFrameServesTheNextUnsetOne)
{
    const shape_case c = GetParam();
    matrix *a = mtx_try_new_unset(c.filas, c.columnas);
    ASSERT_NE(a, nullptr);
    fill(a, 3.5f);
    float **rows = a->Datos;
    float *first = a->Datos[0], *last = a->Datos[c.filas - 1];
    mtx_drop(a);
    EXPECT_EQ(mtx_kept_count(), 1);
    EXPECT_EQ(mtx_live(), live);
    matrix *b = mtx_try_new_unset(c.filas, c.columnas);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(mtx_kept_count(), 0);
    EXPECT_EQ(b->Datos, rows);
    EXPECT_EQ(b->Datos[0], first);
    EXPECT_EQ(b->Datos[c.filas - 1], last);
    EXPECT_EQ(b->Filas, c.filas);
    EXPECT_EQ(b->Columnas, c.columnas);
    EXPECT_EQ(b->ColExt, 0);
    EXPECT_EQ(mtx_get(b, c.filas, c.columnas), 3.5f);
    mtx_drop(b);
}

// A cleared matrix of a kept one's shape is made anew, every element +0.0, and leaves it kept.
TEST_P(MatrixKeptShape, ClearedOneOfAKeptShapeIsZero)
{
    const shape_case c = GetParam();
    matrix *a = mtx_try_new_unset(c.filas, c.columnas);
    ASSERT_NE(a, nullptr);
    fill(a, -1.0f);
    mtx_drop(a);
    ASSERT_EQ(mtx_kept_count(), 1);
    matrix *z = mtx_new(c.filas, c.columnas);
    EXPECT_TRUE(all_equal(z, 0.0f));
    EXPECT_EQ(mtx_kept_count(), 1);
    mtx_drop(z);
}

// Other shapes (one more column, one more row, the two counts swapped) are made anew while the
// dropped one stays kept; it still serves its own shape afterwards, values and all.
TEST_P(MatrixKeptShape, OtherShapesDoNotTakeIt)
{
    const shape_case c = GetParam();
    matrix *a = mtx_try_new_unset(c.filas, c.columnas);
    ASSERT_NE(a, nullptr);
    fill(a, 9.0f);
    float *first = a->Datos[0];
    mtx_drop(a);
    const uint16_t others[][2] = {{c.filas, (uint16_t)(c.columnas + 1)},
                                  {(uint16_t)(c.filas + 1), c.columnas},
                                  {c.columnas, c.filas}};
    std::vector<matrix *> made;
    for (const auto &o : others) {
        if (o[0] == c.filas && o[1] == c.columnas) continue; // a square's swap is itself
        matrix *m = mtx_try_new_unset(o[0], o[1]);
        ASSERT_NE(m, nullptr);
        made.push_back(m);
        EXPECT_EQ(m->Filas, o[0]);
        EXPECT_EQ(m->Columnas, o[1]);
        EXPECT_NE(m->Datos[0], first) << o[0] << " x " << o[1];
        EXPECT_EQ(mtx_kept_count(), 1) << o[0] << " x " << o[1];
        fill(m, 1.0f); // every cell its own: nothing shared with the kept one
    }
    matrix *same = mtx_try_new_unset(c.filas, c.columnas);
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(same->Datos[0], first);
    EXPECT_TRUE(all_equal(same, 9.0f));
    mtx_drop(same);
    for (matrix *m : made) mtx_drop(m);
}

const shape_case shape_cases[] = {
    {"small_heap_rows", 37, 53},
    {"one_block_4MB", 1000, 1000},
    {"large_17MB", BIG, BIG},
    {"large_64MB", 4000, 4000},
    {"wide_mapped_rows", 3, 20000},
};

INSTANTIATE_TEST_SUITE_P(Shapes, MatrixKeptShape, ::testing::ValuesIn(shape_cases),
                         [](const ::testing::TestParamInfo<shape_case> &i) { return std::string(i.param.name); });

// Of large frames the last two dropped are kept, the newest taken first; a third drop gives the
// oldest back.
TEST_F(MatrixKept, AtMostTwoLargeFramesAreKept)
{
    matrix *m[3];
    for (auto &p : m) {
        p = mtx_try_new_unset(BIG, BIG);
        ASSERT_NE(p, nullptr);
    }
    for (auto &p : m) mtx_drop(p);
    EXPECT_EQ(mtx_kept_count(), 2);
    matrix *x = mtx_try_new_unset(BIG, BIG);
    matrix *y = mtx_try_new_unset(BIG, BIG);
    ASSERT_NE(x, nullptr);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(x, m[2]);
    EXPECT_EQ(y, m[1]);
    EXPECT_EQ(mtx_kept_count(), 0);
    mtx_drop(x);
    mtx_drop(y);
}

// Matrices with extension columns are never kept, large or small.
TEST_F(MatrixKept, ExtendedOnesAreGivenBack)
{
    mtx_drop(mtx_new_ext(BIG, BIG, 1));
    mtx_drop(mtx_new_ext(3, 2, 2));
    EXPECT_EQ(mtx_kept_count(), 0);
}

TEST_F(MatrixKept, GivenBackOnRequest)
{
    mtx_drop(mtx_try_new_unset(BIG, BIG));
    mtx_drop(mtx_try_new_unset(5, 5));
    EXPECT_EQ(mtx_kept_count(), 2);
    mtx_give_back_kept();
    EXPECT_EQ(mtx_kept_count(), 0);
    matrix *m = mtx_try_new_unset(BIG, BIG);
    ASSERT_NE(m, nullptr);
    fill(m, 2.0f);
    EXPECT_TRUE(all_equal(m, 2.0f));
    mtx_drop(m);
}

// The reading thread makes frames and the drawing thread drops them: frames handed from one
// thread to the other, one at a time, each filled by its maker and checked by its dropper, come
// back to the maker without ever being handed out twice.
TEST_F(MatrixKept, FramesMadeOnOneThreadAndDroppedOnAnother)
{
    const int frames = 24;
    std::vector<matrix *> made(frames, nullptr);
    std::vector<int> ok(frames, 0);
    int reused = 0;
    std::thread maker([&] {
        std::vector<matrix *> seen;
        for (int k = 0; k < frames; ++k) {
            matrix *m = mtx_try_new_unset(BIG, BIG);
            if (!m) return;
            for (matrix *s : seen) reused += s == m;
            seen.push_back(m);
            fill(m, (float)k);
            __atomic_store_n(&made[k], m, __ATOMIC_RELEASE);
            // At most two in flight, as a ring of frames read ahead holds them.
            while (k >= 1 && __atomic_load_n(&ok[k - 1], __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
        }
    });
    std::thread dropper([&] {
        for (int k = 0; k < frames; ++k) {
            matrix *m;
            while ((m = __atomic_load_n(&made[k], __ATOMIC_ACQUIRE)) == nullptr) std::this_thread::yield();
            const bool right = all_equal(m, (float)k);
            mtx_drop(m);
            __atomic_store_n(&ok[k], right ? 1 : 2, __ATOMIC_RELEASE);
        }
    });
    maker.join();
    dropper.join();
    for (int k = 0; k < frames; ++k) EXPECT_EQ(ok[k], 1) << "frame " << k;
    EXPECT_GT(reused, frames / 2) << "frames dropped on the other thread were not taken again";
    EXPECT_EQ(mtx_kept_count(), 2) << "the last two dropped are kept";
}

// In the child: one 256 MB frame kept (more than the heap has free after the other tests), the
// address space capped, a frame of another shape asked for; 0 when it is had and nothing is kept
// any more.
[[maybe_unused]] int take_with_the_address_space_capped(void)
{
    mtx_drop(mtx_try_new_unset(8000, 8000));
    if (mtx_kept_count() != 1) return 3;
    long pages = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f || fscanf(f, "%ld", &pages) != 1) return 4;
    fclose(f);
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (32u << 20);
    if (setrlimit(RLIMIT_AS, &lim) != 0) return 5;
    matrix *m = mtx_try_new_unset(8000, 8001);
    return m && mtx_kept_count() == 0 ? 0 : 1;
}

// A frame the allocator refuses while a kept one holds the memory is had once the kept ones are
// given back. The address space is capped in a child of its own just above what the process
// maps with one frame kept, so a second frame fits only in its place.
TEST_F(MatrixKept, KeptFramesAreGivenBackWhenTheAllocatorRefuses)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer";
#else
    EXPECT_EXIT(_exit(take_with_the_address_space_capped()), ::testing::ExitedWithCode(0), "");
#endif
}

// Kept memory is poisoned: reading a dropped frame is reported, not served from the kept rows.
TEST_F(MatrixKept, UseAfterDropIsStillCaught)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "only AddressSanitizer sees a use of kept memory";
#else
    for (const shape_case &c : shape_cases) {
        EXPECT_DEATH(
            {
                matrix *m = mtx_try_new_unset(c.filas, c.columnas);
                fill(m, 1.0f);
                float **rows = m->Datos;
                float *row = m->Datos[c.filas - 1];
                mtx_drop(m);
                if (mtx_kept_count() != 1) _exit(0);
                volatile float v = row[c.columnas - 1];
                (void)v;
                (void)rows;
            },
            "use-after-poison")
            << c.name;
    }
#endif
}

} // namespace
