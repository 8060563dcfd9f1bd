// text_block_test.cpp: the block interface of text_block.h: the view of the current block (its
// unread bytes, start, source offset, serial and size), txt_block_take, the view of the block
// read ahead and its pieces; and txt_read_byte, the byte-at-a-time read of text_stream.h.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "text_block.h"
#include "text_stream.h"

namespace {

std::string numbers_text(int n)
{
    std::string text;
    for (int k = 0; k < n; ++k) text += std::to_string(k % 1000) + (k % 7 == 6 ? "\n" : " ");
    return text;
}

// At every number of a text read in blocks of each size, the view's place is the stream's: its
// offset and the bytes before pos are what txt_tell counts, its bytes are the text's bytes there.
TEST(TextBlock, ViewIsTheStreamsPlaceInEveryBlock)
{
    const std::string text = numbers_text(400);
    for (size_t block : {(size_t)4, (size_t)16, (size_t)64, (size_t)4096}) {
        SCOPED_TRACE(block);
        txt_stream *s = txt_open_memory_sized(text.data(), text.size(), "m", block);
        ASSERT_NE(s, nullptr);
        float v;
        size_t blocks_seen = 0;
        uint64_t last_offset = UINT64_MAX;
        while (txt_read_float(s, &v) == TXT_OK) {
            const txt_block_view b = txt_view_block(s);
            ASSERT_EQ(b.size, block);
            ASSERT_LE(b.start, b.pos);
            ASSERT_LE(b.pos, b.end);
            ASSERT_LE((size_t)(b.end - b.start), block);
            ASSERT_EQ(*b.end, 0);
            ASSERT_EQ(b.offset + (uint64_t)(b.pos - b.start), txt_tell(s));
            ASSERT_EQ(0, memcmp(b.start, text.data() + b.offset, (size_t)(b.end - b.start)));
            if (b.offset != last_offset) ++blocks_seen, last_offset = b.offset;
        }
        EXPECT_GE(blocks_seen, text.size() / block);
        txt_close(s);
    }
}

// Each stream has a serial of its own, which its blocks keep; a block not read ahead has no
// read-ahead serial.
TEST(TextBlock, SerialIsTheStreamsOwn)
{
    const std::string text = numbers_text(100);
    txt_stream *a = txt_open_memory_sized(text.data(), text.size(), "a", 16);
    txt_stream *b = txt_open_memory_sized(text.data(), text.size(), "b", 16);
    ASSERT_TRUE(a && b);
    txt_peek(a);
    txt_peek(b);
    const uint64_t sa = txt_view_block(a).stream, sb = txt_view_block(b).stream;
    EXPECT_NE(sa, 0u);
    EXPECT_NE(sa, sb);
    float v;
    for (int k = 0; k < 50; ++k) ASSERT_EQ(txt_read_float(a, &v), TXT_OK);
    EXPECT_NE(txt_view_block(a).offset, 0u);
    EXPECT_EQ(txt_view_block(a).stream, sa);
    EXPECT_EQ(txt_view_block(a).ahead_serial, 0u);
    txt_close(a);
    txt_close(b);
}

// A reader that consumed bytes of the view moves the stream after them: reading goes on there,
// and positions count the bytes taken.
TEST(TextBlock, TakeMovesTheStreamAfterTheBytesConsumed)
{
    static const struct {
        const char *text;
        size_t take; // bytes after the first number's end
        float next;
        long column; // of the next unread byte after the take
    } cases[] = {
        {"1 22 333 4444", 3, 333.0f, 5},  // " 22": the next number is 333
        {"1 22 333 4444", 0, 22.0f, 2},   // nothing taken
        {"1 22 333 4444", 1, 22.0f, 3},   // the blank only
        {"1 22 333 4444", 7, 4444.0f, 9}, // " 22 333"
        {"1 2\n3 4", 4, 4.0f, 2},         // " 2\n3", across the line end: line 2, column 2
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text + std::string(" take ") + std::to_string(c.take));
        txt_stream *s = txt_open_memory(c.text, strlen(c.text), "m");
        ASSERT_NE(s, nullptr);
        float v;
        ASSERT_EQ(txt_read_float(s, &v), TXT_OK);
        const txt_block_view b = txt_view_block(s);
        ASSERT_LE(b.pos + c.take, b.end);
        txt_block_take(s, b.pos + c.take);
        EXPECT_EQ(txt_tell(s), 1 + c.take);
        long line, column;
        txt_where(s, &line, &column);
        EXPECT_EQ(column, c.column);
        ASSERT_EQ(txt_read_float(s, &v), TXT_OK);
        EXPECT_EQ(v, c.next);
        txt_close(s);
    }
}

// The block read ahead in pieces: the pieces cover the block, each read whole; its bytes are the
// text's next block; the refill that takes it gives the block its read-ahead serial. A carriage
// return in a piece makes it dirty and the block not used as read.
TEST(TextBlock, ReadAheadViewShowsThePiecesAndTheBlockTheRefillTakes)
{
    const size_t block = 256;
    for (bool cr : {false, true}) {
        SCOPED_TRACE(cr ? "a carriage return in the next block" : "plain");
        std::string text = numbers_text(300);
        if (cr) text[block + 100] = '\r';
        txt_stream *s = txt_open_memory_sized(text.data(), text.size(), "m", block);
        ASSERT_NE(s, nullptr);
        float v;
        ASSERT_EQ(txt_read_float(s, &v), TXT_OK);
        ASSERT_TRUE(txt_can_prefetch(s));
        const int pieces = txt_prefetch_begin(s, 4, 0);
        ASSERT_EQ(pieces, 4);
        for (int k = 0; k < pieces; ++k) txt_prefetch_piece(s, k);
        size_t at = 0;
        bool dirty = false;
        for (int k = 0; k < pieces; ++k) {
            const txt_piece_view p = txt_view_piece(s, k);
            EXPECT_EQ(p.from, at);
            EXPECT_EQ(p.got, (long)p.len);
            dirty = dirty || p.dirty;
            at += p.len;
        }
        EXPECT_EQ(at, block);
        EXPECT_EQ(dirty, cr);
        txt_prefetch_end(s);
        const txt_ahead_view ahead = txt_view_ahead(s);
        EXPECT_EQ(ahead.len, (long)block);
        EXPECT_EQ(ahead.as_read, !cr);
        EXPECT_NE(ahead.serial, 0u);
        std::string next = text.substr(block, block); // the bytes the refill takes, cleaned
        if (cr) next.erase(next.find('\r'), 1);
        EXPECT_EQ(std::string((const char *)ahead.buf, next.size()), next);
        EXPECT_EQ(txt_view_block(s).ahead_serial, 0u); // the current block was read otherwise
        while (txt_view_block(s).offset == 0) ASSERT_EQ(txt_read_float(s, &v), TXT_OK);
        const txt_block_view b = txt_view_block(s);
        EXPECT_EQ(b.offset, block);
        EXPECT_EQ(b.ahead_serial, ahead.serial);
        txt_close(s);
    }
}

// txt_read_byte reads every byte as txt_peek shows it, white space too, carriage returns
// removed, and -1 at the end with the end-of-file indicator set.
TEST(TextBlock, ReadByteTakesEveryByteThenTheEnd)
{
    const std::string text = "a \r\nb\t7\x1A" "after";
    for (size_t block : {(size_t)0, (size_t)1, (size_t)3}) {
        SCOPED_TRACE(block);
        txt_stream *s = txt_open_memory_sized(text.data(), text.size(), "m", block);
        ASSERT_NE(s, nullptr);
        std::string got;
        for (int c; (c = txt_read_byte(s)) >= 0;) {
            ASSERT_FALSE(txt_eof(s));
            got += (char)c;
        }
        EXPECT_EQ(got, "a \nb\t7");
        EXPECT_TRUE(txt_eof(s));
        EXPECT_EQ(txt_read_byte(s), -1);
        txt_close(s);
    }
}

} // namespace
