// source_plain.cpp: the plain kinds of source: a file descriptor (read(2), its first bytes read
// apart to tell the format) and a memory array; the descriptor's reading is shared with the
// followed file (source_follow.cpp), which differs only at the data's end and after each read.
#include "text_source_internal.h"
#include "text_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

int txs_fd_sniff(txt_source *src, bool wait)
{
    while (src->pre_len < TXS_MAGIC) {
        ssize_t r = read(src->fd, src->pre + src->pre_len, TXS_MAGIC - src->pre_len);
        if (r < 0) {
            if (errno == EINTR) {
                if (txt_on_interrupt) txt_on_interrupt();
                continue;
            }
            src->error_number = errno;
            return 0;
        }
        if (r == 0) {
            // The data ends here (a followed file's only when the reader stops).
            const int end = src->ops->at_end(src, wait);
            if (end == TXS_AT_END) break;
            if (end == TXS_NOTHING_YET) return TXS_NOTHING_YET;
            if (end == TXS_READ_ANEW) src->pre_len = 0;
            continue;
        }
        if (!src->ops->took(src, src->pre + src->pre_len, (size_t)r, TXS_MAGIC - src->pre_len)) {
            src->pre_len = 0;
            continue;
        }
        src->pre_len += (size_t)r;
        src->file_offset += (uint64_t)r;
        if (!txs_may_be_magic(src->pre, src->pre_len)) break;
    }
    src->format = txs_sniff(src->pre, src->pre_len);
    return 1;
}

long txs_fd_read(txt_source *src, unsigned char **buf, size_t cap, size_t, bool wait)
{
    if (src->pre_pos < src->pre_len) {
        // The sniffed bytes alone: a read now could wait on a writer that has paused.
        size_t n = std::min(cap, src->pre_len - src->pre_pos);
        memcpy(*buf, src->pre + src->pre_pos, n);
        src->pre_pos += n;
        return (long)n;
    }
    if (src->stopped) return 0;
    for (;;) {
        ssize_t r = read(src->fd, *buf, cap);
        if (r > 0) {
            if (!src->ops->took(src, *buf, (size_t)r, cap)) continue;
            src->file_offset += (uint64_t)r;
            return (long)r;
        }
        if (r == 0) {
            // The end of the data, or of what a followed file's writer has written so far.
            const int end = src->ops->at_end(src, wait);
            if (end == TXS_AT_END) return 0;
            if (end == TXS_NOTHING_YET) return TXS_NOTHING_YET;
            continue;
        }
        if (errno == EINTR) {
            if (txt_on_interrupt) txt_on_interrupt();
            continue;
        }
        src->error_number = errno;
        return -1;
    }
}

static int txs_fd_at_end(txt_source *, bool) { return TXS_AT_END; }

static bool txs_fd_took(txt_source *, const unsigned char *, size_t, size_t) { return true; }

static long txs_fd_read_at(const txt_source *src, unsigned char *buf, size_t n, uint64_t at, int *err)
{
    // The descriptor's offset is where txs_read's next read begins (its sniffed bytes are all
    // handed on); pread leaves it where it is.
    const off_t base = lseek(src->fd, 0, SEEK_CUR);
    if (base < 0) {
        *err = errno;
        return -1;
    }
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(src->fd, buf + got, n - got, base + (off_t)(at + got));
        if (r > 0) {
            got += (size_t)r;
            continue;
        }
        if (r == 0) break;
        if (errno == EINTR) continue;
        if (got) break; // the read that follows these bytes meets the failure again
        *err = errno;
        return -1;
    }
    return (long)got;
}

static void txs_fd_skip(txt_source *src, uint64_t n)
{
    if (n && lseek(src->fd, (off_t)n, SEEK_CUR) < 0) src->error_number = errno;
    src->file_offset += n;
}

static void txs_no_close(txt_source *) {}

const txs_ops txs_fd_ops = {
    txs_fd_sniff, txs_fd_read, txs_fd_at_end, txs_fd_took, txs_fd_read_at, txs_fd_skip, txs_no_close,
};

static int txs_memory_sniff(txt_source *src, bool)
{
    src->format = txs_sniff(src->mem, src->mem_left);
    return 1;
}

static long txs_memory_read(txt_source *src, unsigned char **buf, size_t cap, size_t, bool)
{
    size_t n = std::min(cap, src->mem_left);
    memcpy(*buf, src->mem, n);
    src->mem += n;
    src->mem_left -= n;
    src->drained = src->mem_left == 0; // known at once: no empty read needed
    return (long)n;
}

static long txs_memory_read_at(const txt_source *src, unsigned char *buf, size_t n, uint64_t at, int *)
{
    if (at >= src->mem_left) return 0;
    const size_t k = std::min(n, (size_t)(src->mem_left - at));
    memcpy(buf, src->mem + at, k);
    return (long)k;
}

static void txs_memory_skip(txt_source *src, uint64_t n)
{
    src->mem += n;
    src->mem_left -= n;
    src->drained = src->mem_left == 0;
}

const txs_ops txs_memory_ops = {
    txs_memory_sniff, txs_memory_read, nullptr, nullptr, txs_memory_read_at, txs_memory_skip, txs_no_close,
};
