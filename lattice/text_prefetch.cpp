// text_prefetch.cpp: the next block of a text stream read ahead on other threads while the
// current one is being read (txt_prefetch_begin, txt_prefetch_piece, txt_prefetch_end), and the
// larger block a stream that reads ahead may ask for (txt_grow_block). The refill that takes the
// block is the stream's (text_stream.cpp).
#include "text_stream_internal.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

// A plain regular file or memory array, read without waiting: the sources read ahead (a pipe's
// read may wait for its writer, where only the reader's own thread acts on Ctrl-C).
bool txt_reads_ahead(const txt_stream *s)
{
    const txt_source *src = &s->source;
    if (s->at_end || !src->sniffed || src->format != TXS_PLAIN || src->dec || src->follow || src->drained)
        return false;
    struct stat st;
    return s->fd < 0 || (fstat(s->fd, &st) == 0 && S_ISREG(st.st_mode));
}

bool txt_can_prefetch(const txt_stream *s) { return !s->ahead && txt_reads_ahead(s); }

// Besides the read, the work of the next refill that does not need the current block to be
// consumed: the new block cleaned, the current one's lines counted from the mark to its end.
int txt_prefetch_begin(txt_stream *s, int pieces, size_t least)
{
    // A larger block asked for comes with the next refill's own read (both buffers change size).
    if (!txt_can_prefetch(s) || s->want_cap > s->cap || !txs_reads_at(&s->source)) return 0;
    if (!s->ahead_buf && !(s->ahead_buf = txs_block_new(s->cap + txt_guard))) return 0;
    const int most = TXT_PIECES;
    if (pieces > most) pieces = most;
    if (least && (size_t)pieces > s->cap / least) pieces = (int)(s->cap / least);
    if (pieces < 1) pieces = 1;
    for (int k = 0; k < pieces; ++k) {
        txt_stream::txt_piece *p = &s->pieces[k];
        p->from = s->cap * (size_t)k / (size_t)pieces;
        p->len = s->cap * (size_t)(k + 1) / (size_t)pieces - p->from;
        p->got = 0;
        p->err = 0;
        p->dirty = false;
        p->lf = 0;
    }
    s->piece_count = pieces;
    return pieces;
}

void txt_prefetch_piece(txt_stream *s, int k)
{
    txt_stream::txt_piece *p = &s->pieces[k];
    unsigned char *at = s->ahead_buf + p->from;
    p->got = txs_read_at(&s->source, at, p->len, p->from, &p->err);
    p->dirty = p->got > 0 && (memchr(at, 0x1A, (size_t)p->got) || memchr(at, '\r', (size_t)p->got));
    const size_t span = (size_t)(s->end - s->mark);
    const unsigned char *from = s->mark + span * (size_t)k / (size_t)s->piece_count;
    const unsigned char *to = s->mark + span * (size_t)(k + 1) / (size_t)s->piece_count;
    p->lf = txt_count_lf(from, to);
}

void txt_prefetch_end(txt_stream *s)
{
    // The pieces' bytes count up to the first short one: the file may have grown meanwhile
    // behind it, but one read would have stopped there too.
    size_t n = 0, lf = 0;
    bool dirty = false, whole = true;
    int failed = 0;
    for (int k = 0; k < s->piece_count; ++k) {
        const txt_stream::txt_piece *p = &s->pieces[k];
        lf += p->lf;
        if (!whole) continue;
        if (p->got < 0) {
            if (n == 0) failed = p->err ? p->err : EIO;
            whole = false;
            continue;
        }
        n += (size_t)p->got;
        dirty = dirty || p->dirty;
        whole = (size_t)p->got == p->len;
    }
    s->piece_count = 0;
    if (failed) {
        s->source.error_number = failed;
        s->ahead_len = -1;
    } else {
        txs_skip(&s->source, n);
        s->ahead_len = (long)n;
    }
    s->ahead_ctrl_z = false;
    s->ahead_clean = dirty ? txt_clean_block(s->ahead_buf, n, &s->ahead_ctrl_z) : n;
    // As txt_count from (0, 0): the column is the bytes after the last line feed.
    const unsigned char *last = s->end > s->mark ? (const unsigned char *)memrchr(s->mark, '\n', (size_t)(s->end - s->mark)) : nullptr;
    s->ahead_line = (long)lf;
    s->ahead_column = last ? (long)(s->end - last) : (long)(s->end - s->mark);
    s->ahead_mark = s->mark;
    s->ahead = true;
    // Counted over every stream: a stream made later at the same address has serials of its own.
    static std::atomic<uint64_t> serials{0};
    s->ahead_serial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool txt_grow_block(txt_stream *s, size_t block)
{
    // Before the first read the source is not known yet: the refill that grows looks again.
    if (block <= s->cap || block <= s->want_cap || !(txt_reads_ahead(s) || !s->source.sniffed)) return false;
    s->want_cap = block;
    return true;
}

// The larger block txt_grow_block asked for, once the current one is consumed and none is held
// read ahead; without memory the old size stays.
void txt_take_grown_block(txt_stream *s)
{
    unsigned char *grown = txs_block_new(s->want_cap + txt_guard);
    if (grown) {
        free(s->buf);
        free(s->ahead_buf);
        s->ahead_buf = nullptr;
        s->buf = grown;
        s->cap = s->want_cap;
    }
    s->want_cap = 0;
}


txt_ahead_view txt_view_ahead(const txt_stream *s)
{
    return {s->ahead_buf, s->ahead_len, s->ahead_clean == (size_t)s->ahead_len && !s->ahead_ctrl_z, s->ahead_serial};
}

txt_piece_view txt_view_piece(const txt_stream *s, int k)
{
    assert(k >= 0 && k < TXT_PIECES);
    const txt_stream::txt_piece *p = &s->pieces[k];
    return {p->from, p->len, p->got, p->dirty};
}
