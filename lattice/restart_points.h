// restart_points.h: places in compressed data where decoding can begin again, kept as the data
// is decoded, so that a reader that goes back decodes from the last place before it rather than
// from the data's start (the text source's txs_keep_points and txs_restart_at use them).
//
// Usage:
//     rsp_points *ps = rsp_new(spacing);          // points at least `spacing` bytes apart
//     if (rsp_until_due(ps, out) == 0) rsp_add(ps, point, window, window_size); // while decoding
//     rsp_point *p = rsp_restart_point(ps, offset); // a copy of the last point at or before offset
//     ... start a decoder at p (rsp_window gives its window back) ..., then rsp_point_free(p)
//     rsp_hold(ps);                               // another stream shares them: one rsp_free each
//     rsp_free(ps);                               // the last user's call frees them
// Every call may run on any thread: the decoders add while the readers look.
#pragma once

#include <cstddef>
#include <cstdint>

// At most this many points are kept: when they are all used, every other one is let go and the
// spacing doubles, so they take at most 512 x 32 KiB whatever the data's size.
enum { RSP_MAX_POINTS = 512 };

enum rsp_point_kind {
    RSP_START,    // a gzip member's or a zstd frame's start: the codec starts as at the data's start
    RSP_WINDOW,   // within a deflate stream, at a block boundary, with the window before it
    RSP_BLOCK,    // a block of the file's own index (xz)
};

struct rsp_point {
    uint64_t in;            // compressed offset of the first whole byte to read
    uint64_t out;           // decompressed offset
    rsp_point_kind kind;
    uint8_t bits;           // bits of the byte before `in` still to be read (0..7)
    uint32_t crc, length;   // the gzip member's CRC-32 and length (mod 2^32) up to here
    unsigned char *window;  // the window, zlib-compressed when that is smaller
    uint32_t window_size, window_stored;
};

struct rsp_points;

// New points, none kept yet, at least `spacing` decompressed bytes apart. Null without memory.
rsp_points *rsp_new(uint64_t spacing);
// One more user of the points (a stream that shares them); each user calls rsp_free once.
void rsp_hold(rsp_points *ps);
// Lets go of the points; the last of their users frees them. Null is let go of as nothing.
void rsp_free(rsp_points *ps);

// Decompressed bytes from `out` until a point would be far enough from the last one (0: a point
// may stand at out); UINT64_MAX when ps is null.
uint64_t rsp_until_due(rsp_points *ps, uint64_t out);
// Keeps a point, when it is far enough from the last one (its window, window_size bytes of a
// RSP_WINDOW point, is copied, compressed when that is smaller). Without memory it is not kept.
void rsp_add(rsp_points *ps, const rsp_point &p, const unsigned char *window, uint32_t window_size);

size_t rsp_count(rsp_points *ps);
uint64_t rsp_offset(rsp_points *ps, size_t k);          // decompressed offset of point k (0 past the end)
uint64_t rsp_before(rsp_points *ps, uint64_t offset);   // of the last point at or before (0: none)
uint64_t rsp_bytes(rsp_points *ps);                     // memory the points take

// A copy of the last point at or before `offset`, window and all (another user may let the
// original go meanwhile, when the points are thinned); null when there is none or no memory.
// Freed with rsp_point_free.
rsp_point *rsp_restart_point(rsp_points *ps, uint64_t offset);
void rsp_point_free(rsp_point *p);
// The point's window, unpacked into window (32 KiB of room); its size in *size. False when it
// does not unpack to the size kept.
bool rsp_window(const rsp_point *p, unsigned char *window, uint32_t *size);

// A format's own index of the data (xz's), read once for all the users: rsp_claim_index is true
// for the first caller only, who reads it and hands it over with rsp_set_index (freed with the
// points by index_free); rsp_index is that index, null until then or when it could not be read.
bool rsp_claim_index(rsp_points *ps);
void rsp_set_index(rsp_points *ps, void *index, void (*index_free)(void *));
void *rsp_index(rsp_points *ps);
