// text_stream_internal.h: what the text stream's own files share (text_stream.cpp the stream,
// text_number.cpp the number syntax, text_scan.cpp the boundary scanners, text_prefetch.cpp the
// read-ahead): the guard after a block, the byte classes and the calls between those files.
// Other modules use text_stream.h only.
#pragma once

#include "text_block.h"
#include "text_source.h"
#include "text_stream.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

// Zero bytes after the data: the scanner may load 16 bytes at any position up to end, the
// boundary scanner 64-byte words up to 127 bytes past it, and a zero byte ends every number (it
// is neither white space nor part of one).
static const size_t txt_guard = 128;

// Byte classes: white space (CR included, although refills have removed it already).
struct txt_classes {
    uint8_t space[256];
};
static constexpr txt_classes txt_make_classes(void)
{
    txt_classes t{};
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t.space[c] = 1;
    return t;
}
static constexpr txt_classes txt_class = txt_make_classes();

static inline bool txt_is_space(unsigned c) { return txt_class.space[c] != 0; }
static inline bool txt_is_digit(unsigned c) { return c - '0' < 10u; }

struct txt_stream {
    int fd;                  // the file's descriptor (read by the source), -1 for a memory stream
    char *name;              // the file name given to txt_open ("<memory>" or the given name), owned
    unsigned char *buf;      // block buffer, owned: cap bytes plus a zero-filled guard after the data
                             // (a decompressing source may exchange it for another of the same size)
    size_t cap;              // block size
    txt_source source;       // where the bytes come from: the descriptor or the array, decompressed
    unsigned char *pos, *end; // unread bytes: CR already removed, nothing past a 0x1A; *end == 0
    bool at_end;             // no more data will come (end of file, 0x1A seen, or read error)
    bool eof;                // end-of-file indicator: a read found no more data
    bool error;              // a read(2) or the decompression failed; also sets at_end
    int error_number;        // errno of that failure (EIO for a decompression fault)
    // position for messages: line and column of the byte at mark; the bytes from mark to pos are
    // counted only when a position is asked for, or when the block is replaced
    long line, column;
    const unsigned char *mark;
    uint64_t taken;          // bytes taken from the source so far (decompressed), whole blocks
    uint64_t block_start;    // bytes taken from the source before the current block (its offset)
    uint64_t serial;         // this stream among every stream the process opened, from 1: a
                             // judgement kept of a stream is not taken for a later one that
                             // happens to get the same address
    uint8_t lenient;         // TXT_LENIENT_* flags: the syntax of other programs' numbers (txt_set_lenient)
    // txt_prefetch: the next block, read ahead into a second buffer of the same size (owned),
    // taken by the next refill; ahead_len is what txs_read returned for it, ahead whether it is held
    unsigned char *ahead_buf;
    long ahead_len;
    bool ahead;
    bool ahead_ctrl_z;       // the block read ahead was cut at a Ctrl-Z
    size_t ahead_clean;      // its bytes once cleaned
    long ahead_line, ahead_column;   // the current block's lines counted from mark, from (0, 0)
    const unsigned char *ahead_mark; // the mark they were counted from
    // txt_prefetch_begin .. txt_prefetch_end: the pieces the next block is read in
    struct txt_piece {
        size_t from, len; // of the block read ahead
        long got;         // bytes read (short at the end of the data), -1 for a failure
        int err;          // that failure's errno
        bool dirty;       // a Ctrl-Z or a carriage return among them: the block is cleaned whole
        size_t lf;        // line feeds in this piece's share of the current block, mark to end
    } pieces[TXT_PIECES];
    int piece_count;
    // Which block read ahead this is: ahead_serial counts the blocks txt_prefetch_end made;
    // block_serial is the serial of the current block when a refill took it from there, 0 when it
    // was read otherwise. A reader that worked on a block's bytes while they were read ahead
    // knows by it that the current block is that one.
    uint64_t ahead_serial, block_serial;
    size_t want_cap;         // txt_grow_block: the block size the next refill that reads changes to
};

// text_stream.cpp
// Cleans the n bytes just read into buf: cut at a Ctrl-Z (the data ends there: nothing after it
// is ever read; *ctrl_z is then set), carriage returns removed wherever they stand. Returns the
// bytes left.
size_t txt_clean_block(unsigned char *buf, size_t n, bool *ctrl_z);
// At the end of the block: refills, or marks the end of data. True when a byte is available.
bool txt_more(txt_stream *s);
// Skips white space up to a byte that is not white space, waiting for it on a followed stream
// (whose txt_skip_space stops where the data that has come ends). False at the end of the data.
bool txt_skip_to_data(txt_stream *s);

// text_scan.cpp
// Line feeds in [from, to), counted many bytes at a time by the scanner in use.
size_t txt_count_lf(const unsigned char *from, const unsigned char *to);

// text_prefetch.cpp
// A plain regular file or memory array, read without waiting: the sources read ahead.
bool txt_reads_ahead(const txt_stream *s);
// The larger block txt_grow_block asked for, taken by a refill once the current block is
// consumed and none is held read ahead; without memory the old size stays.
void txt_take_grown_block(txt_stream *s);
