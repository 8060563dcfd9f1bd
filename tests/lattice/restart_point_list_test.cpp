// restart_point_list_test.cpp: the list of restart points (restart_points.h) on its own: points
// kept only as far apart as the spacing asks, thinned to every other one with the spacing doubled
// when the list is full, the last point at or before an offset, windows given back as they were
// kept (packed or not), points shared between users and the format's index freed with them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "restart_points.h"

namespace {

rsp_point start_point(uint64_t in, uint64_t out)
{
    rsp_point p = {};
    p.kind = RSP_START;
    p.in = in;
    p.out = out;
    return p;
}

// A list of points, freed at the end of the test whatever it asserted.
struct point_list {
    rsp_points *ps;
    explicit point_list(uint64_t spacing) : ps(rsp_new(spacing)) {}
    ~point_list() { rsp_free(ps); }
};

TEST(RestartPointList, KeptOnlyAsFarApartAsTheSpacing)
{
    point_list l(100);
    ASSERT_NE(l.ps, nullptr);
    EXPECT_EQ(rsp_until_due(l.ps, 0), 100u);
    EXPECT_EQ(rsp_until_due(nullptr, 5), UINT64_MAX);
    struct add_case {
        uint64_t out;
        size_t count_after;   // points kept once this one is offered
    };
    const add_case cases[] = {
        {0, 0},     // the data's start needs no point
        {99, 0},    // nearer than the spacing
        {100, 1},
        {150, 1},   // nearer than the spacing to the point at 100
        {200, 2},
        {450, 3},
    };
    for (const add_case &c : cases) {
        rsp_add(l.ps, start_point(c.out / 2, c.out), nullptr, 0);
        EXPECT_EQ(rsp_count(l.ps), c.count_after) << "after a point at " << c.out;
    }
    EXPECT_EQ(rsp_offset(l.ps, 0), 100u);
    EXPECT_EQ(rsp_offset(l.ps, 2), 450u);
    EXPECT_EQ(rsp_offset(l.ps, 3), 0u);   // past the end
    EXPECT_EQ(rsp_until_due(l.ps, 500), 50u);
    EXPECT_EQ(rsp_until_due(l.ps, 550), 0u);

    struct before_case {
        uint64_t offset, point;
    };
    const before_case befores[] = {{0, 0}, {99, 0}, {100, 100}, {199, 100}, {200, 200}, {449, 200}, {10000, 450}};
    for (const before_case &c : befores) {
        EXPECT_EQ(rsp_before(l.ps, c.offset), c.point) << "before " << c.offset;
        rsp_point *p = rsp_restart_point(l.ps, c.offset);
        if (c.point == 0) {
            EXPECT_EQ(p, nullptr) << "before " << c.offset;
        } else {
            ASSERT_NE(p, nullptr) << "before " << c.offset;
            EXPECT_EQ(p->out, c.point);
            EXPECT_EQ(p->in, c.point / 2);
            EXPECT_EQ(p->kind, RSP_START);
        }
        rsp_point_free(p);
    }
}

TEST(RestartPointList, AFullListKeepsEveryOtherPointAndDoublesTheSpacing)
{
    point_list l(10);
    for (uint64_t k = 1; k <= RSP_MAX_POINTS; ++k) rsp_add(l.ps, start_point(k, k * 10), nullptr, 0);
    ASSERT_EQ(rsp_count(l.ps), (size_t)RSP_MAX_POINTS);
    const uint64_t bytes_full = rsp_bytes(l.ps);

    const uint64_t next = (RSP_MAX_POINTS + 1) * 10;
    rsp_add(l.ps, start_point(0, next), nullptr, 0);   // the list is thinned before it is kept
    ASSERT_EQ(rsp_count(l.ps), (size_t)RSP_MAX_POINTS / 2 + 1);
    for (size_t k = 0; k < RSP_MAX_POINTS / 2; ++k) EXPECT_EQ(rsp_offset(l.ps, k), 10 + 20 * k) << k;
    EXPECT_EQ(rsp_offset(l.ps, RSP_MAX_POINTS / 2), next);
    EXPECT_EQ(rsp_until_due(l.ps, next + 10), 10u);   // the spacing is 20 now
    rsp_add(l.ps, start_point(0, next + 10), nullptr, 0);
    EXPECT_EQ(rsp_count(l.ps), (size_t)RSP_MAX_POINTS / 2 + 1);
    rsp_add(l.ps, start_point(0, next + 20), nullptr, 0);
    EXPECT_EQ(rsp_count(l.ps), (size_t)RSP_MAX_POINTS / 2 + 2);
    EXPECT_EQ(rsp_bytes(l.ps), bytes_full);   // no windows: the list's own size only
}

TEST(RestartPointList, AWindowComesBackAsItWasKept)
{
    struct window_case {
        const char *name;
        bool packs;   // compresses to fewer bytes
    };
    const window_case cases[] = {{"repetitive", true}, {"random", false}};
    for (const window_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> window(32768);
        unsigned seed = 7;
        for (size_t k = 0; k < window.size(); ++k) {
            seed = seed * 1103515245u + 12345u;
            window[k] = c.packs ? (unsigned char)("0123 456\n"[k % 9]) : (unsigned char)(seed >> 16);
        }
        point_list l(1);
        rsp_point p = {};
        p.kind = RSP_WINDOW;
        p.in = 77;
        p.out = 1000;
        p.bits = 5;
        p.crc = 0xDEADBEEF;
        p.length = 999;
        rsp_add(l.ps, p, window.data(), (uint32_t)window.size());
        ASSERT_EQ(rsp_count(l.ps), 1u);
        const uint64_t kept = rsp_bytes(l.ps) - rsp_bytes(point_list(1).ps);
        if (c.packs) EXPECT_LT(kept, window.size() / 4);
        else EXPECT_EQ(kept, window.size());

        rsp_point *q = rsp_restart_point(l.ps, 5000);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->in, 77u);
        EXPECT_EQ(q->bits, 5);
        EXPECT_EQ(q->crc, 0xDEADBEEFu);
        EXPECT_EQ(q->length, 999u);
        std::vector<unsigned char> back(32768, 0xAA);
        uint32_t size = 0;
        ASSERT_TRUE(rsp_window(q, back.data(), &size));
        EXPECT_EQ(size, window.size());
        EXPECT_EQ(memcmp(back.data(), window.data(), window.size()), 0);
        rsp_point_free(q);
    }
}

int index_frees = 0;
void count_index_free(void *index)
{
    ++index_frees;
    delete (int *)index;
}

TEST(RestartPointList, SharedPointsAndTheirIndexGoWithTheLastUser)
{
    index_frees = 0;
    rsp_points *ps = rsp_new(100);
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(rsp_index(ps), nullptr);
    EXPECT_TRUE(rsp_claim_index(ps));
    EXPECT_FALSE(rsp_claim_index(ps));   // read once for all the users
    int *index = new int(42);
    rsp_set_index(ps, index, count_index_free);
    EXPECT_EQ(rsp_index(ps), index);

    rsp_hold(ps);
    rsp_free(ps);                        // one user goes: the points stay for the other
    EXPECT_EQ(index_frees, 0);
    rsp_add(ps, start_point(10, 300), nullptr, 0);
    EXPECT_EQ(rsp_count(ps), 1u);
    EXPECT_EQ(rsp_index(ps), index);
    rsp_free(ps);
    EXPECT_EQ(index_frees, 1);
    rsp_free(nullptr);
}

} // namespace
