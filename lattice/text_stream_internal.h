// text_stream_internal.h: what the text stream's own files share (text_stream.cpp the stream,
// text_number.cpp the number syntax, text_scan.cpp the boundary scanners, text_prefetch.cpp the
// read-ahead): the guard after a block, the byte classes and the calls between those files.
// Other modules use text_stream.h only.
#pragma once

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
