// restart_points.cpp: the list of restart points of restart_points.h, under one lock, thinned
// to every other point when it is full. A window is kept zlib-compressed when that is smaller.
#include "restart_points.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include <zlib.h>

// Keeps a bounded, ascending list of places where decoding can begin again and hands out copies of
// them. A decoder offers points through rsp_add, which packs the window before taking the lock and
// appends the point only if it lies far enough past the last one. Readers search the same list by
// decompressed offset and get a private copy, so thinning can't pull a window from under them. One
// mutex guards the list, the user count and the index; the last rsp_free releases everything.
struct rsp_points {
    pthread_mutex_t mu;     // the decoders add while the readers look
    int users;              // the sources that share them (rsp_hold)
    bool index_claimed;     // the format's own index has been looked for
    uint64_t spacing;
    void *index;            // it (null when it could not be read)
    void (*index_free)(void *);
    size_t count;
    // Ascending by out, because points are only appended past the last one; rsp_find's binary
    // search depends on this.
    rsp_point list[RSP_MAX_POINTS];
};

rsp_points *rsp_new(uint64_t spacing)
{
    rsp_points *ps = (rsp_points *)calloc(1, sizeof(rsp_points));
    if (!ps) return nullptr;
    pthread_mutex_init(&ps->mu, nullptr);
    ps->spacing = spacing;
    ps->users = 1;
    return ps;
}

void rsp_hold(rsp_points *ps)
{
    pthread_mutex_lock(&ps->mu);
    ++ps->users;
    pthread_mutex_unlock(&ps->mu);
}

void rsp_free(rsp_points *ps)
{
    if (!ps) return;
    pthread_mutex_lock(&ps->mu);
    // Decided under the lock: once it is released, another user's call may free ps, so a caller
    // that isn't last must not touch it again.
    const bool last = --ps->users == 0;
    pthread_mutex_unlock(&ps->mu);
    if (!last) return;
    for (size_t k = 0; k < ps->count; ++k) free(ps->list[k].window);
    if (ps->index) ps->index_free(ps->index);
    pthread_mutex_destroy(&ps->mu);
    free(ps);
}

size_t rsp_count(rsp_points *ps)
{
    pthread_mutex_lock(&ps->mu);
    size_t n = ps->count;
    pthread_mutex_unlock(&ps->mu);
    return n;
}

uint64_t rsp_offset(rsp_points *ps, size_t k)
{
    pthread_mutex_lock(&ps->mu);
    // Thinning renumbers the points, so a k taken from an earlier rsp_count may now name a later
    // point or none.
    uint64_t at = k < ps->count ? ps->list[k].out : 0;
    pthread_mutex_unlock(&ps->mu);
    return at;
}

// The last point at or before offset; -1 when none. Under the lock.
static long rsp_find(const rsp_points *ps, uint64_t offset)
{
    // With points at 100, 200 and 300 and offset 250, lo goes 0, 2 and hi 3, 2, giving index 1;
    // offset 50 ends at lo = 0, giving -1.
    size_t lo = 0, hi = ps->count;   // points [0, lo) are at or before offset
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (ps->list[mid].out <= offset) lo = mid + 1;
        else hi = mid;
    }
    return (long)lo - 1;
}

uint64_t rsp_before(rsp_points *ps, uint64_t offset)
{
    pthread_mutex_lock(&ps->mu);
    long k = rsp_find(ps, offset);
    uint64_t at = k >= 0 ? ps->list[k].out : 0;
    pthread_mutex_unlock(&ps->mu);
    return at;
}

uint64_t rsp_bytes(rsp_points *ps)
{
    pthread_mutex_lock(&ps->mu);
    // The struct holds the whole fixed array, so unused entries count too; the format's index does
    // not.
    uint64_t n = sizeof *ps;
    for (size_t k = 0; k < ps->count; ++k) n += ps->list[k].window_stored;
    pthread_mutex_unlock(&ps->mu);
    return n;
}

uint64_t rsp_until_due(rsp_points *ps, uint64_t out)
{
    if (!ps) return UINT64_MAX;
    pthread_mutex_lock(&ps->mu);
    // With no points the distance is measured from offset 0. For spacing 1000 and a last point at
    // 4000, out = 4300 gives 700.
    const uint64_t due = (ps->count == 0 ? 0 : ps->list[ps->count - 1].out) + ps->spacing;
    pthread_mutex_unlock(&ps->mu);
    return out >= due ? 0 : due - out;
}

static bool rsp_due(rsp_points *ps, uint64_t out)
{
    return out > 0 && rsp_until_due(ps, out) == 0;   // the data's start is always a place to begin
}

void rsp_add(rsp_points *ps, const rsp_point &p, const unsigned char *window, uint32_t window_size)
{
    // Must come before the lock below, since rsp_until_due takes the same mutex. A null ps is
    // never due, so it returns here.
    if (!rsp_due(ps, p.out)) return;
    rsp_point q = p;
    q.window = nullptr;
    q.window_size = q.window_stored = 0;
    if (p.kind == RSP_WINDOW && window_size > 0) {
        uLongf room = compressBound(window_size);
        unsigned char *packed = (unsigned char *)malloc(room);
        if (!packed) return;   // no memory: decoding goes back to an earlier point
        // Strictly smaller, because rsp_window takes equal stored and full sizes to mean an
        // unpacked window.
        const bool smaller = compress2(packed, &room, window, window_size, 1) == Z_OK && room < window_size;
        q.window_stored = smaller ? (uint32_t)room : window_size;
        q.window = (unsigned char *)malloc(q.window_stored);
        if (q.window) memcpy(q.window, smaller ? packed : window, q.window_stored);
        free(packed);
        if (!q.window) return;
        q.window_size = window_size;
    }
    pthread_mutex_lock(&ps->mu);
    if (ps->count == RSP_MAX_POINTS) {
        // Even indexes stay. With spacing 100 and points at 100 to 51200, those at 100, 300, ...
        // 51100 remain, 256 of them, and the spacing becomes 200.
        size_t kept = 0;
        for (size_t k = 0; k < ps->count; ++k) {
            if (k % 2 == 0) ps->list[kept++] = ps->list[k];
            else free(ps->list[k].window);
        }
        ps->count = kept;
        ps->spacing *= 2;
    }
    // Checked again because another decoder may have added a point since rsp_due, or the thinning
    // just doubled the spacing.
    const bool far_enough = ps->count == 0 || q.out >= ps->list[ps->count - 1].out + ps->spacing;
    if (far_enough) ps->list[ps->count++] = q;
    pthread_mutex_unlock(&ps->mu);
    if (!far_enough) free(q.window);
}

rsp_point *rsp_restart_point(rsp_points *ps, uint64_t offset)
{
    rsp_point *p = nullptr;
    pthread_mutex_lock(&ps->mu);
    const long k = rsp_find(ps, offset);
    if (k >= 0 && (p = (rsp_point *)malloc(sizeof *p)) != nullptr) {
        *p = ps->list[k];
        // The struct copy brought the list's own pointer along; it is cleared so that
        // rsp_point_free never frees the list's window.
        p->window = nullptr;
        if (p->window_stored > 0 && (p->window = (unsigned char *)malloc(p->window_stored)) != nullptr)
            memcpy(p->window, ps->list[k].window, p->window_stored);
        if (p->window_stored > 0 && !p->window) {
            free(p);
            p = nullptr;   // no memory: from the start
        }
    }
    pthread_mutex_unlock(&ps->mu);
    return p;
}

void rsp_point_free(rsp_point *p)
{
    if (p) free(p->window);
    free(p);
}

bool rsp_window(const rsp_point *p, unsigned char *window, uint32_t *size)
{
    if (p->window_stored == p->window_size) {
        if (p->window_size > 0) memcpy(window, p->window, p->window_size);
        *size = p->window_size;
        return true;
    }
    uLongf got = 32768;   // deflate's window: the room given
    if (uncompress(window, &got, p->window, p->window_stored) != Z_OK || got != p->window_size) return false;
    *size = (uint32_t)got;
    return true;
}

bool rsp_claim_index(rsp_points *ps)
{
    pthread_mutex_lock(&ps->mu);
    const bool first = !ps->index_claimed;
    // Set in the same lock hold as the test, so two callers can't both be first; it stays set even
    // if reading the index fails.
    ps->index_claimed = true;
    pthread_mutex_unlock(&ps->mu);
    return first;
}

void rsp_set_index(rsp_points *ps, void *index, void (*index_free)(void *))
{
    pthread_mutex_lock(&ps->mu);
    ps->index = index;
    ps->index_free = index_free;
    pthread_mutex_unlock(&ps->mu);
}

void *rsp_index(rsp_points *ps)
{
    pthread_mutex_lock(&ps->mu);
    // The stored pointer itself, not a copy: it lasts only while the caller still counts as a
    // user.
    void *ix = ps->index;
    pthread_mutex_unlock(&ps->mu);
    return ix;
}
