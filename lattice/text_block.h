// text_block.h: a text stream's block in memory, for readers that work on its bytes themselves
// (the drawlog's threaded reader): the unread bytes of the current block, the place after the
// bytes such a reader consumed, and the block read ahead with its pieces (txt_prefetch_begin).
//
// Usage:
//     txt_block_view b = txt_view_block(s);
//     const unsigned char *p = b.pos;            // [b.pos, b.end): cleaned text, *b.end == 0
//     ... read numbers from p by txt_read_span ...
//     txt_block_take(s, p);                      // the stream goes on after them
// A view holds until the next call that reads the stream (a refill replaces the block).
#pragma once

#include <cstddef>
#include <cstdint>

struct txt_stream;

enum { TXT_PIECES = 32 }; // the most pieces a block is read ahead in (txt_prefetch_begin)

struct txt_block_view {
    const unsigned char *pos;   // the next unread byte
    const unsigned char *end;   // after the block's last byte; a zero guard follows
    const unsigned char *start; // the block's first byte: [start, pos) was read already
    uint64_t offset;            // the source offset of start (decompressed bytes before it)
    uint64_t stream;            // the stream's serial: never the same for two streams of the process
    uint64_t ahead_serial;      // the read-ahead serial (txt_ahead_view::serial) of the block read
                                // ahead that this one is, 0 when it was read otherwise
    size_t size;                // the block size: the most bytes a block holds
};
txt_block_view txt_view_block(const txt_stream *s);

// Moves the stream's position to `to`, a byte of the current block at or after its position and
// at most its end, after the bytes a reader consumed from the view.
void txt_block_take(txt_stream *s, const unsigned char *to);

// The block read ahead by txt_prefetch_begin .. txt_prefetch_end, which the next refill takes.
struct txt_ahead_view {
    const unsigned char *buf; // its bytes, the pieces' places counting from here
    long len;                 // bytes read into it, -1 for a failure
    bool as_read;             // the refill takes its bytes as they were read (no carriage return
                              // removed, not cut at a Ctrl-Z)
    uint64_t serial;          // its read-ahead serial, which the block then has (ahead_serial)
};
txt_ahead_view txt_view_ahead(const txt_stream *s);

// Piece k of the block being read ahead (k below txt_prefetch_begin's count), as
// txt_prefetch_piece(s, k) left it: on the thread that ran that, or after txt_prefetch_end.
struct txt_piece_view {
    size_t from, len; // its place in the block read ahead
    long got;         // bytes read (short at the end of the data), -1 for a failure
    bool dirty;       // a Ctrl-Z or a carriage return among them: the block is cleaned whole
};
txt_piece_view txt_view_piece(const txt_stream *s, int k);
