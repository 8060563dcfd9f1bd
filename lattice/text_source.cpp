// text_source.cpp: the sources of text_source.h: a file descriptor, a memory array, and the
// decoder of gzip (zlib), zstd (libzstd) and xz (liblzma) data on its own thread.
//
// The decoder thread fills free blocks and queues them; the reader takes queued blocks (by
// exchanging its own block when the sizes match, by copying otherwise) and gives used ones back.
// The thread never holds more than TXS_SLOTS blocks, an input buffer and the codec's state.
#include "text_source.h"
#include "text_stream.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

static const size_t txs_min_slot = 64 * 1024;  // blocks below this would cost a hand-over each
static const size_t txs_in_size = 128 * 1024;  // compressed bytes read at a time
static const uint64_t txs_xz_memlimit = 256u << 20; // xz -9 needs 65 MiB; more is refused
static const int txs_wait_ms = 100;            // the reader's wait between interrupt checks

txs_format txs_sniff(const void *data, size_t size)
{
    const unsigned char *p = (const unsigned char *)data;
    if (size >= 2 && p[0] == 0x1F && p[1] == 0x8B) return TXS_GZIP;
    if (size >= 4 && p[0] == 0x28 && p[1] == 0xB5 && p[2] == 0x2F && p[3] == 0xFD) return TXS_ZSTD;
    if (size >= 4 && (p[0] & 0xF0) == 0x50 && p[1] == 0x2A && p[2] == 0x4D && p[3] == 0x18) return TXS_ZSTD;
    if (size >= 6 && !memcmp(p, "\xFD" "7zXZ\0", 6)) return TXS_XZ;
    return TXS_PLAIN;
}

const char *txs_format_name(txs_format f)
{
    switch (f) {
    case TXS_GZIP: return "gzip";
    case TXS_ZSTD: return "zstd";
    case TXS_XZ: return "xz";
    default: return "plain";
    }
}

// Whether these first bytes could still grow into a format's signature.
static bool txs_may_be_magic(const unsigned char *p, size_t n)
{
    static const unsigned char gz[] = {0x1F, 0x8B}, zs[] = {0x28, 0xB5, 0x2F, 0xFD}, skip[] = {0x50, 0x2A, 0x4D, 0x18},
                               xz[] = {0xFD, '7', 'z', 'X', 'Z', 0};
    auto prefix = [&](const unsigned char *m, size_t len, unsigned char mask0) {
        if (n >= len) return false; // long enough to have been recognised already
        for (size_t k = 0; k < n; ++k)
            if ((p[k] & (k == 0 ? mask0 : 0xFF)) != m[k]) return false;
        return true;
    };
    return prefix(gz, 2, 0xFF) || prefix(zs, 4, 0xFF) || prefix(skip, 4, 0xF0) || prefix(xz, 6, 0xFF);
}

// ---------------------------------------------------------------------------------------------
// The decoder

struct txs_decoder {
    txs_format format;
    // input: the sniffed bytes first, then the descriptor or the memory array
    int fd;
    const unsigned char *mem;
    size_t mem_left;
    unsigned char pre[TXS_MAGIC];
    size_t pre_len;
    unsigned char *in;
    const unsigned char *in_pos;
    size_t in_len;
    bool input_ended, last_read_short;
    // codec
    z_stream z;
    ZSTD_DCtx *zd;
    lzma_stream xz;
    bool codec_ready, at_boundary, output_pending;
    uint64_t produced; // decompressed bytes queued so far
    // blocks
    size_t slot_size;
    unsigned char *free_blocks[TXS_SLOTS];
    int free_count;
    unsigned char *queue[TXS_SLOTS];
    size_t queue_len[TXS_SLOTS];
    int queue_head, queue_count;
    // the reader's current block when it copies out of it
    unsigned char *cur;
    size_t cur_len, cur_pos;
    // the thread
    pthread_t thread;
    bool thread_started;
    pthread_mutex_t mu;
    pthread_cond_t ready, room;
    bool stop;            // the reader has gone: the thread ends
    bool finished;        // the thread has queued its last block
    bool fault;
    int fault_errno;
    char reason[200];
    uint64_t fault_offset;
    int wake[2];          // a byte here ends a wait for input
};

static void txs_set_fault(txs_decoder *d, int err, const char *what)
{
    d->fault = true;
    d->fault_errno = err;
    d->fault_offset = d->produced;
    snprintf(d->reason, sizeof d->reason, "%s decoding failed after %llu decompressed bytes: %s",
             txs_format_name(d->format), (unsigned long long)d->produced, what);
}

static const char *txs_lzma_text(lzma_ret r)
{
    switch (r) {
    case LZMA_MEM_ERROR: return "cannot allocate memory";
    case LZMA_MEMLIMIT_ERROR: return "memory usage limit reached";
    case LZMA_FORMAT_ERROR: return "file format not recognized";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_DATA_ERROR: return "compressed data is corrupt";
    case LZMA_BUF_ERROR: return "unexpected end of input";
    default: return "internal error";
    }
}

static bool txs_codec_start(txs_decoder *d)
{
    switch (d->format) {
    case TXS_GZIP:
        memset(&d->z, 0, sizeof d->z);
        if (inflateInit2(&d->z, 15 + 16) != Z_OK) return false;
        break;
    case TXS_ZSTD:
        d->zd = ZSTD_createDCtx();
        if (!d->zd) return false;
        break;
    case TXS_XZ:
        d->xz = LZMA_STREAM_INIT;
        if (lzma_stream_decoder(&d->xz, txs_xz_memlimit, LZMA_CONCATENATED) != LZMA_OK) return false;
        break;
    default: return false;
    }
    d->codec_ready = true;
    return true;
}

static void txs_codec_end(txs_decoder *d)
{
    if (!d->codec_ready) return;
    switch (d->format) {
    case TXS_GZIP: inflateEnd(&d->z); break;
    case TXS_ZSTD: ZSTD_freeDCtx(d->zd); break;
    case TXS_XZ: lzma_end(&d->xz); break;
    default: break;
    }
    d->codec_ready = false;
}

// One decoding step from the pending input into out[0, room). Returns the bytes produced; on a
// fault (then set) they are the bytes decoded before it, which still go on to the reader. Sets output_pending when the codec may hold more output without
// further input, and at_boundary when the data could end here.
static long txs_decode(txs_decoder *d, unsigned char *out, size_t room)
{
    size_t made = 0, used = 0;
    switch (d->format) {
    case TXS_GZIP: {
        if (d->at_boundary && d->in_len > 0) {
            inflateReset(&d->z); // the next member of concatenated gzip data
            d->at_boundary = false;
        }
        if (d->at_boundary) break;
        d->z.next_in = (Bytef *)d->in_pos;
        d->z.avail_in = (uInt)std::min<size_t>(d->in_len, 1u << 30);
        d->z.next_out = out;
        d->z.avail_out = (uInt)std::min<size_t>(room, 1u << 30);
        int r = inflate(&d->z, Z_NO_FLUSH);
        used = (size_t)(d->z.next_in - d->in_pos);
        made = (size_t)(d->z.next_out - out);
        d->output_pending = d->z.avail_out == 0;
        if (r == Z_STREAM_END) {
            d->at_boundary = true;
            d->output_pending = false;
        } else if (r == Z_BUF_ERROR) {
            // no progress possible: more input is needed
        } else if (r != Z_OK) {
            d->produced += made;
            txs_set_fault(d, EIO, d->z.msg ? d->z.msg : r == Z_MEM_ERROR ? "out of memory" : "invalid data");
            return (long)made;
        }
        break;
    }
    case TXS_ZSTD: {
        ZSTD_inBuffer in = {d->in_pos, d->in_len, 0};
        ZSTD_outBuffer ob = {out, room, 0};
        size_t r = ZSTD_decompressStream(d->zd, &ob, &in);
        used = in.pos;
        made = ob.pos;
        if (ZSTD_isError(r)) {
            d->produced += made;
            txs_set_fault(d, EIO, ZSTD_getErrorName(r));
            return (long)made;
        }
        d->output_pending = ob.pos == ob.size && r != 0;
        if (r == 0) d->at_boundary = true;
        else if (used > 0 || made > 0) d->at_boundary = false;
        break;
    }
    case TXS_XZ: {
        d->xz.next_in = d->in_pos;
        d->xz.avail_in = d->in_len;
        d->xz.next_out = out;
        d->xz.avail_out = room;
        lzma_ret r = lzma_code(&d->xz, d->input_ended ? LZMA_FINISH : LZMA_RUN);
        used = (size_t)(d->xz.next_in - d->in_pos);
        made = (size_t)(d->xz.next_out - out);
        d->output_pending = d->xz.avail_out == 0;
        if (r == LZMA_STREAM_END) {
            d->at_boundary = true;
            d->output_pending = false;
        } else if (r == LZMA_BUF_ERROR && !d->input_ended) {
            // more input is needed
        } else if (r != LZMA_OK) {
            d->produced += made;
            txs_set_fault(d, EIO, txs_lzma_text(r));
            return (long)made;
        }
        break;
    }
    default: break;
    }
    d->in_pos += used;
    d->in_len -= used;
    d->produced += made;
    return (long)made;
}

// Waits until the descriptor can be read or the reader stops. False when stopped.
static bool txs_wait_input(txs_decoder *d)
{
    for (;;) {
        pollfd p[2] = {{d->fd, POLLIN, 0}, {d->wake[0], POLLIN, 0}};
        int n = poll(p, 2, -1);
        if (n < 0 && errno != EINTR) return true; // let the read report it
        if (p[1].revents) return false;
        if (n > 0) return true;
    }
}

// Reads more input. Returns false at the end of the input (or on a fault, which is then set).
static bool txs_fill_input(txs_decoder *d)
{
    if (d->pre_len > 0) {
        d->in_pos = d->pre;
        d->in_len = d->pre_len;
        d->pre_len = 0;
        d->last_read_short = false;
        return true;
    }
    if (d->fd < 0) {
        if (d->mem_left == 0) return false;
        d->in_pos = d->mem;
        d->in_len = d->mem_left;
        d->mem += d->mem_left;
        d->mem_left = 0;
        return true;
    }
    for (;;) {
        if (!txs_wait_input(d)) return false;
        ssize_t r = read(d->fd, d->in, txs_in_size);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r < 0) {
            txs_set_fault(d, errno, strerror(errno));
            return false;
        }
        d->in_pos = d->in;
        d->in_len = (size_t)r;
        d->last_read_short = (size_t)r < txs_in_size;
        return r > 0;
    }
}

// Fills one block; the count of bytes put in it. Sets input_ended (and perhaps the fault).
static size_t txs_fill_block(txs_decoder *d, unsigned char *out)
{
    size_t filled = 0;
    while (filled < d->slot_size && !d->fault) {
        if (d->in_len == 0 && !d->output_pending) {
            if (d->input_ended) {
                if (d->format != TXS_XZ || d->at_boundary) break; // xz still has to finish
            } else {
                // A pause in the input: what is decoded goes on to the reader before waiting.
                if (filled > 0 && d->last_read_short) break;
                if (!txs_fill_input(d)) {
                    if (d->fault) break;
                    d->input_ended = true;
                    if (d->format != TXS_XZ) break;
                }
            }
        }
        filled += (size_t)txs_decode(d, out + filled, d->slot_size - filled);
        if (d->format == TXS_XZ && d->input_ended && d->at_boundary) break;
    }
    if (d->input_ended && !d->fault && !d->at_boundary && !d->output_pending && d->in_len == 0)
        txs_set_fault(d, EIO, d->format == TXS_XZ ? txs_lzma_text(LZMA_BUF_ERROR) : "unexpected end of file");
    return filled;
}

static void *txs_thread(void *arg)
{
    txs_decoder *d = (txs_decoder *)arg;
    for (;;) {
        pthread_mutex_lock(&d->mu);
        while (d->free_count == 0 && !d->stop) pthread_cond_wait(&d->room, &d->mu);
        if (d->stop) {
            pthread_mutex_unlock(&d->mu);
            return nullptr;
        }
        unsigned char *out = d->free_blocks[--d->free_count];
        pthread_mutex_unlock(&d->mu);

        size_t n = txs_fill_block(d, out);
        bool last = d->fault || (d->input_ended && !d->output_pending && d->in_len == 0 && d->at_boundary);

        pthread_mutex_lock(&d->mu);
        if (n > 0) {
            int at = (d->queue_head + d->queue_count) % TXS_SLOTS;
            d->queue[at] = out;
            d->queue_len[at] = n;
            ++d->queue_count;
        } else {
            d->free_blocks[d->free_count++] = out;
        }
        if (last) d->finished = true;
        pthread_cond_signal(&d->ready);
        bool stop = d->stop;
        pthread_mutex_unlock(&d->mu);
        if (last || stop) return nullptr;
    }
}

static void txs_decoder_free(txs_decoder *d)
{
    if (!d) return;
    if (d->thread_started) {
        pthread_mutex_lock(&d->mu);
        d->stop = true;
        pthread_cond_broadcast(&d->room);
        pthread_mutex_unlock(&d->mu);
        if (write(d->wake[1], "", 1) < 0) {
            // the pipe holds a byte already or cannot be written: the thread sees stop anyway
        }
        pthread_join(d->thread, nullptr);
    }
    txs_codec_end(d);
    for (int k = 0; k < d->free_count; ++k) free(d->free_blocks[k]);
    for (int k = 0; k < d->queue_count; ++k) free(d->queue[(d->queue_head + k) % TXS_SLOTS]);
    free(d->cur);
    free(d->in);
    if (d->wake[0] >= 0) close(d->wake[0]);
    if (d->wake[1] >= 0) close(d->wake[1]);
    pthread_mutex_destroy(&d->mu);
    pthread_cond_destroy(&d->ready);
    pthread_cond_destroy(&d->room);
    free(d);
}

static txs_decoder *txs_decoder_new(txt_source *src, size_t cap, size_t guard)
{
    txs_decoder *d = (txs_decoder *)calloc(1, sizeof(txs_decoder));
    if (!d) return nullptr;
    d->wake[0] = d->wake[1] = -1;
    pthread_mutex_init(&d->mu, nullptr);
    pthread_cond_init(&d->ready, nullptr);
    pthread_cond_init(&d->room, nullptr);
    d->format = src->format;
    d->fd = src->fd;
    d->mem = src->mem;
    d->mem_left = src->mem_left;
    memcpy(d->pre, src->pre, src->pre_len);
    d->pre_len = src->pre_len;
    d->slot_size = std::max(cap, txs_min_slot);
    bool ok = txs_codec_start(d) && pipe2(d->wake, O_CLOEXEC) == 0;
    if (ok && d->fd >= 0) ok = (d->in = (unsigned char *)malloc(txs_in_size)) != nullptr;
    for (int k = 0; ok && k < TXS_SLOTS; ++k) {
        unsigned char *b = (unsigned char *)malloc(d->slot_size + guard);
        if (!b) ok = false;
        else d->free_blocks[d->free_count++] = b;
    }
    if (ok) {
        // Signals go to the reader's thread, whose handlers and interrupt checks act on them.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        ok = pthread_create(&d->thread, nullptr, txs_thread, d) == 0;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        d->thread_started = ok;
    }
    if (!ok) {
        txs_decoder_free(d);
        return nullptr;
    }
    return d;
}

// The reader's side: the next decoded bytes, as txs_read.
static long txs_decoder_read(txt_source *src, unsigned char **buf, size_t cap)
{
    txs_decoder *d = src->dec;
    if (d->cur && d->cur_pos < d->cur_len) {
        size_t n = std::min(cap, d->cur_len - d->cur_pos);
        memcpy(*buf, d->cur + d->cur_pos, n);
        d->cur_pos += n;
        return (long)n;
    }
    pthread_mutex_lock(&d->mu);
    if (d->cur) { // used up: back to the thread
        d->free_blocks[d->free_count++] = d->cur;
        d->cur = nullptr;
        pthread_cond_signal(&d->room);
    }
    while (d->queue_count == 0 && !d->finished) {
        timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        t.tv_nsec += txs_wait_ms * 1000000L;
        if (t.tv_nsec >= 1000000000L) t.tv_sec += 1, t.tv_nsec -= 1000000000L;
        if (pthread_cond_timedwait(&d->ready, &d->mu, &t) == ETIMEDOUT && txt_on_interrupt) {
            // A silent writer: a pending Ctrl-C is acted on while the decoder waits.
            pthread_mutex_unlock(&d->mu);
            txt_on_interrupt();
            pthread_mutex_lock(&d->mu);
        }
    }
    if (d->queue_count == 0) {
        bool fault = d->fault;
        pthread_mutex_unlock(&d->mu);
        if (!fault) return 0;
        src->error_number = d->fault_errno;
        src->fault_offset = d->fault_offset;
        snprintf(src->reason, sizeof src->reason, "%s", d->reason);
        return -1;
    }
    unsigned char *b = d->queue[d->queue_head];
    size_t len = d->queue_len[d->queue_head];
    d->queue_head = (d->queue_head + 1) % TXS_SLOTS;
    --d->queue_count;
    if (d->slot_size == cap) {
        // The same size: the blocks change hands, nothing is copied.
        d->free_blocks[d->free_count++] = *buf;
        pthread_cond_signal(&d->room);
        pthread_mutex_unlock(&d->mu);
        *buf = b;
        return (long)len;
    }
    pthread_mutex_unlock(&d->mu);
    d->cur = b;
    d->cur_len = len;
    d->cur_pos = 0;
    return txs_decoder_read(src, buf, cap);
}

// ---------------------------------------------------------------------------------------------
// The plain sources and the choice between them

void txs_init_fd(txt_source *src, int fd)
{
    memset(src, 0, sizeof *src);
    src->fd = fd;
}

void txs_init_memory(txt_source *src, const void *data, size_t size)
{
    memset(src, 0, sizeof *src);
    src->fd = -1;
    src->mem = (const unsigned char *)data;
    src->mem_left = data ? size : 0;
    src->drained = src->mem_left == 0;
}

// Reads the first bytes of a descriptor until they tell the format (or the data ends).
// Returns false on a read error (error_number set).
static bool txs_sniff_fd(txt_source *src)
{
    while (src->pre_len < TXS_MAGIC) {
        ssize_t r = read(src->fd, src->pre + src->pre_len, TXS_MAGIC - src->pre_len);
        if (r < 0) {
            if (errno == EINTR) {
                if (txt_on_interrupt) txt_on_interrupt();
                continue;
            }
            src->error_number = errno;
            return false;
        }
        if (r == 0) break;
        src->pre_len += (size_t)r;
        if (!txs_may_be_magic(src->pre, src->pre_len)) break;
    }
    src->format = txs_sniff(src->pre, src->pre_len);
    return true;
}

long txs_read(txt_source *src, unsigned char **buf, size_t cap, size_t guard)
{
    if (src->reason[0] || (src->error_number && !src->dec && src->sniffed)) return -1;
    if (!src->sniffed) {
        src->sniffed = true;
        if (src->fd >= 0) {
            if (!txs_sniff_fd(src)) return -1;
        } else {
            src->format = txs_sniff(src->mem, src->mem_left);
        }
        if (src->format != TXS_PLAIN) {
            src->dec = txs_decoder_new(src, cap, guard);
            if (!src->dec) {
                src->error_number = ENOMEM;
                snprintf(src->reason, sizeof src->reason, "%s decoding failed after 0 decompressed bytes: %s",
                         txs_format_name(src->format), strerror(ENOMEM));
                return -1;
            }
        }
    }
    if (src->dec) return txs_decoder_read(src, buf, cap);
    if (src->fd < 0) {
        size_t n = std::min(cap, src->mem_left);
        memcpy(*buf, src->mem, n);
        src->mem += n;
        src->mem_left -= n;
        src->drained = src->mem_left == 0; // known at once: no empty read needed
        return (long)n;
    }
    if (src->pre_pos < src->pre_len) {
        // The sniffed bytes alone: a read now could wait on a writer that has paused.
        size_t n = std::min(cap, src->pre_len - src->pre_pos);
        memcpy(*buf, src->pre + src->pre_pos, n);
        src->pre_pos += n;
        return (long)n;
    }
    for (;;) {
        ssize_t r = read(src->fd, *buf, cap);
        if (r >= 0) return (long)r;
        if (errno == EINTR) {
            if (txt_on_interrupt) txt_on_interrupt();
            continue;
        }
        src->error_number = errno;
        return -1;
    }
}

void txs_close(txt_source *src)
{
    txs_decoder_free(src->dec);
    src->dec = nullptr;
}
