// text_source.cpp: the public calls of text_source.h: the choice of the kind of source (by the
// call that makes it, then by the data's first bytes) and the dispatch to its operations
// (text_source_internal.h), and the restart points kept for a source (restart_points.h).
// The kinds are in source_plain.cpp, source_follow.cpp and source_decode.cpp; the formats'
// codecs in decode_gzip.cpp, decode_zstd.cpp and decode_xz.cpp.
#include "text_source.h"
#include "env.h"
#include "text_source_internal.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

static const uint64_t txs_default_spacing = 1u << 20; // decompressed bytes between restart points

// Whether p[0, n) begins like the signature (all of it when whole is true).
static bool txs_signature_fits(const txs_signature &sig, const unsigned char *p, size_t n, bool whole)
{
    if (sig.len == 0 || (whole ? n < sig.len : n >= sig.len)) return false;
    const size_t len = whole ? sig.len : n;
    for (size_t k = 0; k < len; ++k)
        if ((p[k] & (k == 0 ? sig.mask0 : 0xFF)) != sig.bytes[k]) return false;
    return true;
}

txs_format txs_sniff(const void *data, size_t size)
{
    const unsigned char *p = (const unsigned char *)data;
    for (size_t k = 0; k < txs_codec_count; ++k)
        for (const txs_signature &sig : txs_codecs[k]->signatures)
            if (txs_signature_fits(sig, p, size, true)) return txs_codecs[k]->format;
    return TXS_PLAIN;
}

const char *txs_format_name(txs_format f)
{
    const txs_codec *c = txs_codec_of(f);
    return c ? c->name : "plain";
}

bool txs_may_be_magic(const unsigned char *p, size_t n)
{
    // A prefix as long as a signature would have been recognised already.
    for (size_t k = 0; k < txs_codec_count; ++k)
        for (const txs_signature &sig : txs_codecs[k]->signatures)
            if (txs_signature_fits(sig, p, n, false)) return true;
    return false;
}

void txs_init_fd(txt_source *src, int fd)
{
    memset(src, 0, sizeof *src);
    src->ops = &txs_fd_ops;
    src->fd = fd;
    src->followed.watch_fd = -1;
}

void txs_init_memory(txt_source *src, const void *data, size_t size)
{
    memset(src, 0, sizeof *src);
    src->ops = &txs_memory_ops;
    src->fd = -1;
    src->followed.watch_fd = -1;
    src->mem = (const unsigned char *)data;
    src->mem_left = data ? size : 0;
    src->drained = src->mem_left == 0;
}

long txs_read(txt_source *src, unsigned char **buf, size_t cap, size_t guard, bool wait)
{
    if (src->reason[0] || (src->error_number && !src->dec && src->sniffed)) return -1;
    if (src->stopped && src->pre_pos >= src->pre_len) return 0;
    if (!src->sniffed) {
        int told = src->ops->sniff(src, wait);
        if (told == TXS_NOTHING_YET) return TXS_NOTHING_YET;
        src->sniffed = true;
        if (!told) return -1;
    }
    if (src->format != TXS_PLAIN && !src->dec) {
        // Compressed data, just told or restarted at a point (txs_restart_at): its decoder.
        src->dec = txs_decoder_new(src, cap, guard);
        if (!src->dec) {
            src->error_number = ENOMEM;
            snprintf(src->reason, sizeof src->reason, "%s decoding failed after 0 decompressed bytes: %s",
                     txs_format_name(src->format), strerror(ENOMEM));
            return -1;
        }
        src->ops = &txs_decoder_ops;
    }
    return src->ops->read(src, buf, cap, guard, wait);
}

bool txs_reads_at(const txt_source *src)
{
    return src->sniffed && src->format == TXS_PLAIN && src->ops->read_at && !src->stopped &&
           src->pre_pos >= src->pre_len && !src->reason[0] && !src->error_number;
}

long txs_read_at(const txt_source *src, unsigned char *buf, size_t n, uint64_t at, int *err)
{
    assert(src->ops->read_at);
    return src->ops->read_at(src, buf, n, at, err);
}

void txs_skip(txt_source *src, uint64_t n)
{
    assert(src->ops->skip);
    src->ops->skip(src, n);
}

unsigned char *txs_block_new(size_t bytes)
{
    const size_t page = 4096;
    return (unsigned char *)aligned_alloc(page, (bytes + page - 1) / page * page);
}

void txs_close(txt_source *src)
{
    if (src->ops) src->ops->close(src);   // a source never made has nothing to let go of
    rsp_free(src->points);
    src->points = nullptr;
    rsp_point_free(src->start);
    src->start = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Restart points

static uint64_t txs_spacing(void)
{
    uint64_t n = 0;
    return env_uint("QUADREL_RESTART_SPACING", 1, UINT64_MAX, "bytes", &n) ? n : txs_default_spacing;
}

bool txs_keep_points(txt_source *src)
{
    if (src->fd < 0) return false;   // a memory array is decoded once only
    if (src->points) return true;
    src->points = rsp_new(txs_spacing());
    return src->points != nullptr;
}

bool txs_share_points(txt_source *dst, txt_source *src)
{
    if (!src->points || dst->fd < 0 || dst->points) return false;
    rsp_hold(src->points);
    dst->points = src->points;
    return true;
}

// The points of the file's own index (xz), the first time points are asked for.
static void txs_index_points(txt_source *src)
{
    if (!src->points || !src->sniffed || src->fd < 0) return;
    const txs_codec *c = txs_codec_of(src->format);
    if (!c || !c->index_points || !rsp_claim_index(src->points)) return;
    c->index_points(src->fd, src->points);
}

size_t txs_point_count(txt_source *src)
{
    if (!src->points) return 0;
    txs_index_points(src);
    return rsp_count(src->points);
}

uint64_t txs_point_offset(txt_source *src, size_t k)
{
    return src->points ? rsp_offset(src->points, k) : 0;
}

uint64_t txs_point_before(txt_source *src, uint64_t offset)
{
    if (!src->points) return 0;
    txs_index_points(src);
    return rsp_before(src->points, offset);
}

uint64_t txs_points_bytes(txt_source *src)
{
    return src->points ? rsp_bytes(src->points) : 0;
}

bool txs_restart_at(txt_source *src, uint64_t offset, uint64_t *from)
{
    txs_index_points(src);
    rsp_points *ps = src->points;
    const txs_format format = src->format;
    const bool told = src->sniffed;
    const int fd = src->fd;
    src->points = nullptr;   // not freed with the decoder
    txs_close(src);
    txs_init_fd(src, fd);
    src->points = ps;
    *from = 0;
    rsp_point *p = ps && told && format != TXS_PLAIN ? rsp_restart_point(ps, offset) : nullptr;
    if (!p) return lseek(fd, 0, SEEK_SET) >= 0;   // from the start, its format told again
    if (lseek(fd, (off_t)p->in, SEEK_SET) < 0) {
        rsp_point_free(p);
        return false;
    }
    src->start = p;
    src->sniffed = true;
    src->format = format;
    src->file_offset = p->in;
    *from = p->out;
    return true;
}
