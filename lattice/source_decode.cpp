// source_decode.cpp: the decoder kind of source: compressed data decoded on a thread of its own
// by its format's codec (decode_gzip.cpp, decode_zstd.cpp, decode_xz.cpp), and the hand-over of
// the decoded blocks to the reader.
//
// The decoder thread fills free blocks and queues them; the reader takes queued blocks (by
// exchanging its own block when the sizes match, by copying otherwise) and gives used ones back.
// The thread never holds more than TXS_SLOTS blocks, an input buffer and the codec's state.
// As it decodes, the codec tells where restart points stand; they go to the source's
// restart_points.h list.
#include "text_source_internal.h"
#include "text_stream.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

// The codecs, by format: a new format is a decode_*.cpp file and a row here.
const txs_codec *const txs_codecs[] = {&txs_gzip_codec, &txs_zstd_codec, &txs_xz_codec};
const size_t txs_codec_count = sizeof txs_codecs / sizeof txs_codecs[0];

const txs_codec *txs_codec_of(txs_format f)
{
    for (size_t k = 0; k < txs_codec_count; ++k)
        if (txs_codecs[k]->format == f) return txs_codecs[k];
    return nullptr;
}

static void txs_set_fault(txs_decoder *d, int err, const char *what)
{
    d->fault = true;
    d->fault_errno = err;
    d->fault_offset = d->produced;
    snprintf(d->reason, sizeof d->reason, "%s decoding failed after %llu decompressed bytes: %s",
             d->codec->name, (unsigned long long)d->produced, what);
}

void txs_fault_after(txs_decoder *d, size_t made, int err, const char *what)
{
    d->produced += made;
    txs_set_fault(d, err, what);
    d->produced -= made;   // txs_decode counts them
}

// Starts the codec at the decoder's start point (the data's start, or a restart point).
static bool txs_codec_start_at(txs_decoder *d)
{
    const rsp_point &p = d->start;
    d->produced = p.out;
    if (p.out == 0) return d->codec->start(d);
    d->file_offset = p.in;
    if (p.kind == RSP_START) {
        // A member or frame begins here: the codec starts as at the data's start, and the data
        // could end here.
        if (!d->codec->start(d)) return false;
        d->at_boundary = true;
        return true;
    }
    return d->codec->start_at && d->codec->start_at(d, &p);
}

// One decoding step from the pending input into out[0, room). Returns the bytes produced; on a
// fault (then set) they are the bytes decoded before it, which still go on to the reader.
static long txs_decode(txs_decoder *d, unsigned char *out, size_t room)
{
    txs_step s = {};
    if (!d->codec->step(d, out, room, &s)) {
        d->produced += s.made;
        return (long)s.made;
    }
    d->in_pos += s.used;
    d->in_len -= s.used;
    d->produced += s.made;
    if (s.want_point && d->points) rsp_add(d->points, s.point, s.window, s.window_size);
    return (long)s.made;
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

// Starts the codec again for a file read anew from its start.
static void txs_restart(txs_decoder *d, int why)
{
    d->codec->end(d);
    if (!d->codec->start(d)) txs_set_fault(d, ENOMEM, strerror(ENOMEM));
    d->at_boundary = d->output_pending = false;
    d->in_len = 0;
    d->pre_len = 0;
    d->file_offset = 0;
    d->restart_pending = why;
    txs_forget_tail(&d->followed);
}

enum { TXS_INPUT = 1, TXS_INPUT_END = 0, TXS_INPUT_PAUSE = -1 };

// Reads more input: TXS_INPUT, TXS_INPUT_END at the end of the input (or on a fault, which is
// then set, or when the reader stops), TXS_INPUT_PAUSE at the current end of a followed file.
static int txs_fill_input(txs_decoder *d)
{
    if (d->pre_len > 0) {
        d->in_pos = d->pre;
        d->in_len = d->pre_len;
        d->pre_len = 0;
        d->last_read_short = false;
        return TXS_INPUT;
    }
    if (d->fd < 0) {
        if (d->mem_left == 0) return TXS_INPUT_END;
        d->in_pos = d->mem;
        d->in_len = d->mem_left;
        d->mem += d->mem_left;
        d->mem_left = 0;
        return TXS_INPUT;
    }
    for (;;) {
        if (!txs_wait_input(d)) return TXS_INPUT_END;
        ssize_t r = read(d->fd, d->in, txs_in_size);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r < 0) {
            txs_set_fault(d, errno, strerror(errno));
            return TXS_INPUT_END;
        }
        if (d->follow && r > 0) {
            if (txs_rewritten(d->fd, &d->followed, d->file_offset)) {
                // Truncated and written again: these bytes are the new data's, past its start.
                lseek(d->fd, 0, SEEK_SET);
                txs_restart(d, TXS_RESTART_SHORTER);
                return TXS_INPUT_PAUSE;
            }
            txs_keep_tail(&d->followed, d->in, (size_t)r);
        }
        if (d->follow) d->followed.reached_end = (size_t)r < txs_in_size;
        d->in_pos = d->in;
        d->in_len = (size_t)r;
        d->file_offset += (uint64_t)r;
        d->last_read_short = (size_t)r < txs_in_size;
        if (r > 0) return TXS_INPUT;
        return d->follow ? TXS_INPUT_PAUSE : TXS_INPUT_END;
    }
}

// At the current end of a followed file, with nothing decoded to hand on: waits for it to grow
// or change. False when the reader has gone.
static bool txs_follow_pause(txs_decoder *d)
{
    if (txs_wait_change(d->followed.watch_fd, d->wake[0])) return false;
    int unreadable;
    if (int why = txs_changed(d->fd, d->file_offset, &d->followed, &unreadable)) txs_restart(d, why);
    if (unreadable) {
        // Told by the reader: this thread writes no line.
        pthread_mutex_lock(&d->mu);
        d->unreadable = unreadable;
        pthread_cond_signal(&d->ready);
        pthread_mutex_unlock(&d->mu);
    }
    return true;
}

// Fills one block; the count of bytes put in it. Sets input_ended (and perhaps the fault).
static size_t txs_fill_block(txs_decoder *d, unsigned char *out)
{
    const bool finishes = d->codec->finishes;
    size_t filled = 0;
    while (filled < d->slot_size && !d->fault) {
        if (d->in_len == 0 && !d->output_pending) {
            if (d->input_ended) {
                if (!finishes || d->at_boundary) break; // the codec may still have to finish
            } else {
                // A pause in the input: what is decoded goes on to the reader before waiting.
                if (filled > 0 && d->last_read_short) break;
                int got = txs_fill_input(d);
                // A read after the file's end was reached begins a block: a file read anew
                // never shares one with the old data.
                assert(!d->restart_pending || filled == 0);
                if (got == TXS_INPUT_PAUSE) {
                    if (filled > 0) break;
                    if (d->restart_pending) break;   // rewritten: the next block begins it anew
                    if (!txs_follow_pause(d)) break; // stopped: the thread sees it
                    if (d->restart_pending) break;   // the next block begins the file anew
                    continue;
                }
                if (got == TXS_INPUT_END) {
                    if (d->fault) break;
                    d->input_ended = true;
                    if (!finishes) break;
                }
            }
        }
        filled += (size_t)txs_decode(d, out + filled, d->slot_size - filled);
        if (finishes && d->input_ended && d->at_boundary) break;
    }
    if (d->input_ended && !d->fault && !d->at_boundary && !d->output_pending && d->in_len == 0)
        txs_set_fault(d, EIO, d->codec->cut_short);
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
            d->queue_restart[at] = d->restart_pending;
            d->restart_pending = 0;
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
    if (d->state) d->codec->end(d);
    free(d->state);
    for (int k = 0; k < d->free_count; ++k) free(d->free_blocks[k]);
    for (int k = 0; k < d->queue_count; ++k) free(d->queue[(d->queue_head + k) % TXS_SLOTS]);
    free(d->cur);
    free(d->in);
    free((void *)d->followed.path);
    if (d->followed.watch_fd >= 0) close(d->followed.watch_fd);
    if (d->wake[0] >= 0) close(d->wake[0]);
    if (d->wake[1] >= 0) close(d->wake[1]);
    pthread_mutex_destroy(&d->mu);
    pthread_cond_destroy(&d->ready);
    pthread_cond_destroy(&d->room);
    free(d);
}

txs_decoder *txs_decoder_new(txt_source *src, size_t cap, size_t guard)
{
    txs_decoder *d = (txs_decoder *)calloc(1, sizeof(txs_decoder));
    if (!d) return nullptr;
    d->wake[0] = d->wake[1] = -1;
    pthread_mutex_init(&d->mu, nullptr);
    pthread_cond_init(&d->ready, nullptr);
    pthread_cond_init(&d->room, nullptr);
    d->codec = txs_codec_of(src->format);
    assert(d->codec);
    d->fd = src->fd;
    d->mem = src->mem;
    d->mem_left = src->mem_left;
    memcpy(d->pre, src->pre, src->pre_len);
    d->pre_len = src->pre_len;
    d->slot_size = std::max(cap, txs_min_slot);
    d->file_offset = src->file_offset;
    d->follow = src->follow;
    d->followed = src->followed;
    d->followed.path = nullptr;   // the thread's own copy, below
    d->followed.watch_fd = -1;
    if (src->fd >= 0 && src->points) {
        d->points = src->points;
        if (src->start) d->start = *src->start;
    }
    d->state = calloc(1, d->codec->state_size);
    bool ok = d->state && txs_codec_start_at(d) && pipe2(d->wake, O_CLOEXEC) == 0;
    if (src->start) {
        // The copy of its window was for the codec's start only.
        rsp_point_free(src->start);
        src->start = nullptr;
        d->start.window = nullptr;
    }
    if (ok && d->follow) {
        ok = (d->followed.path = strdup(src->followed.path)) != nullptr;
        d->followed.watch_fd = txs_watch(d->followed.path);
    }
    if (ok && d->fd >= 0) ok = (d->in = txs_block_new(txs_in_size)) != nullptr;
    for (int k = 0; ok && k < TXS_SLOTS; ++k) {
        unsigned char *b = txs_block_new(d->slot_size + guard);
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
static long txs_decoder_read(txt_source *src, unsigned char **buf, size_t cap, size_t guard, bool wait)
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
        if (d->unreadable) {
            // Told after every byte decoded before it.
            const int err = d->unreadable;
            d->unreadable = 0;
            pthread_mutex_unlock(&d->mu);
            txs_tell_unreadable(src->followed.path, err);
            pthread_mutex_lock(&d->mu);
            continue;
        }
        if (src->follow && !wait) {
            pthread_mutex_unlock(&d->mu);
            return TXS_NOTHING_YET;
        }
        timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        t.tv_nsec += (src->follow ? txs_follow_ms : txs_wait_ms) * 1000000L;
        if (t.tv_nsec >= 1000000000L) t.tv_sec += 1, t.tv_nsec -= 1000000000L;
        if (pthread_cond_timedwait(&d->ready, &d->mu, &t) == ETIMEDOUT) {
            // A silent writer: a pending Ctrl-C is acted on while the decoder waits, and a
            // followed file's reader may be told to stop.
            pthread_mutex_unlock(&d->mu);
            if (txt_on_interrupt) txt_on_interrupt();
            if (src->follow && txt_on_wait && txt_on_wait(0)) {
                src->stopped = true;
                return 0;
            }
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
    if (d->queue_restart[d->queue_head])
        src->restarted = true, src->restart_kind = d->queue_restart[d->queue_head], ++src->restarts;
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
    return txs_decoder_read(src, buf, cap, guard, wait);
}

// The decoder's sniff is never asked: a decoder is put in place once the format is told.
static int txs_decoder_sniff(txt_source *, bool) { return 1; }

static void txs_decoder_close(txt_source *src)
{
    txs_decoder_free(src->dec);
    src->dec = nullptr;
    txs_follow_release(src);   // the file under it, when it was followed
}

const txs_ops txs_decoder_ops = {
    txs_decoder_sniff, txs_decoder_read, nullptr, nullptr, nullptr, nullptr, txs_decoder_close,
};
