// decode_gzip.cpp: the gzip codec of the decoder (zlib), concatenated members read as one stream.
//
// Restart points: once the spacing has been decoded since the last point, zlib is asked to stop
// at a block boundary (Z_BLOCK), where the point keeps the compressed offset, the bits of the
// byte before it that are still to be read, the decompressed offset, the member's CRC-32 and
// length so far and the window (inflateGetDictionary). Decoding from such a point is a raw
// inflate primed with those bits (inflatePrime) and given the window (inflateSetDictionary);
// the member's trailer is then checked here, from the kept CRC and length, with zlib's own
// words, so that a fault reads the same as when the data is decoded from its start. The
// following members are gzip again. A member's start needs no window: the codec starts there.
#include "text_source_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <zlib.h>

struct txs_gzip {
    z_stream z;
    bool ready;                // z is initialised
    bool raw;                  // within a member begun at a window point (raw deflate)
    bool in_trailer;           // raw: the deflate data has ended; its trailer is being read
    uint32_t crc, length;      // raw: the member's CRC-32 and length so far
    unsigned char trailer[8];
    int trailer_got;
    unsigned char *window;     // room for a window being kept (made when the first is due)
};

static txs_gzip *txs_gzip_of(txs_decoder *d) { return (txs_gzip *)d->state; }

static bool txs_gzip_start(txs_decoder *d)
{
    txs_gzip *g = txs_gzip_of(d);
    memset(&g->z, 0, sizeof g->z);
    if (inflateInit2(&g->z, 15 + 16) != Z_OK) return false;
    g->ready = true;
    return true;
}

static bool txs_gzip_start_at(txs_decoder *d, const rsp_point *p)
{
    if (p->kind != RSP_WINDOW) return false;
    txs_gzip *g = txs_gzip_of(d);
    unsigned char window[TXS_WINDOW];
    uint32_t size = 0;
    if (!rsp_window(p, window, &size)) return false;
    unsigned char before = 0;
    if (p->bits > 0 && pread(d->fd, &before, 1, (off_t)p->in - 1) != 1) return false;
    memset(&g->z, 0, sizeof g->z);
    if (inflateInit2(&g->z, -15) != Z_OK) return false;
    g->ready = true;
    if ((p->bits > 0 && inflatePrime(&g->z, p->bits, before >> (8 - p->bits)) != Z_OK) ||
        (size > 0 && inflateSetDictionary(&g->z, window, (uInt)size) != Z_OK))
        return false;
    g->raw = true;
    g->crc = p->crc;
    g->length = p->length;
    return true;
}

static bool txs_gzip_step(txs_decoder *d, unsigned char *out, size_t room, txs_step *s)
{
    txs_gzip *g = txs_gzip_of(d);
    if (d->at_boundary && d->in_len > 0) {
        // the next member of concatenated gzip data
        if (g->raw) inflateReset2(&g->z, 15 + 16);
        else inflateReset(&g->z);
        g->raw = false;
        d->at_boundary = false;
        s->point.kind = RSP_START;
        s->point.in = d->file_offset - d->in_len;
        s->point.out = d->produced;
        s->want_point = true;
        return true;   // the member is decoded from the next step on
    }
    if (d->at_boundary) return true;
    if (g->in_trailer) {
        // After raw deflate data: the member's CRC-32 and length, little-endian.
        const int take = (int)std::min<size_t>((size_t)(8 - g->trailer_got), d->in_len);
        memcpy(g->trailer + g->trailer_got, d->in_pos, (size_t)take);
        const int had = g->trailer_got;
        g->trailer_got += take;
        s->used = (size_t)take;
        auto le32 = [&](int at) {
            return (uint32_t)g->trailer[at] | (uint32_t)g->trailer[at + 1] << 8 |
                   (uint32_t)g->trailer[at + 2] << 16 | (uint32_t)g->trailer[at + 3] << 24;
        };
        if (had < 4 && g->trailer_got >= 4 && le32(0) != g->crc) {
            txs_fault_after(d, 0, EIO, "incorrect data check");
            return false;
        }
        if (g->trailer_got == 8) {
            if (le32(4) != g->length) {
                txs_fault_after(d, 0, EIO, "incorrect length check");
                return false;
            }
            g->in_trailer = false;
            d->at_boundary = true;
        }
        return true;
    }
    // Once the spacing has been decoded since the last point, inflate stops at the next
    // block boundary, where a point can be kept; until then it decodes no further than that.
    const uint64_t until = rsp_until_due(d->points, d->produced);
    const bool due = until == 0;
    g->z.next_in = (Bytef *)d->in_pos;
    g->z.avail_in = (uInt)std::min<size_t>(d->in_len, 1u << 30);
    g->z.next_out = out;
    g->z.avail_out = (uInt)std::min<uint64_t>(std::min<uint64_t>(room, until == 0 ? room : until), 1u << 30);
    int r = inflate(&g->z, due ? Z_BLOCK : Z_NO_FLUSH);
    const size_t used = (size_t)(g->z.next_in - d->in_pos);
    const size_t made = (size_t)(g->z.next_out - out);
    s->used = used;
    s->made = made;
    if (g->raw) {
        g->crc = (uint32_t)crc32(g->crc, out, (uInt)made);
        g->length += (uint32_t)made;
    }
    d->output_pending = g->z.avail_out == 0;
    if (r == Z_STREAM_END && g->raw) {
        g->in_trailer = true;
        g->trailer_got = 0;
        d->output_pending = false;
    } else if (r == Z_STREAM_END) {
        d->at_boundary = true;
        d->output_pending = false;
    } else if (r == Z_OK && due && (g->z.data_type & 128) && !(g->z.data_type & 64)) {
        // At a block boundary that is not the end of the member: a point after this step's
        // bytes, with the window before it (none without memory for it: no point here).
        s->point.kind = RSP_WINDOW;
        s->point.bits = (uint8_t)(g->z.data_type & 7);
        s->point.crc = g->raw ? g->crc : (uint32_t)g->z.adler;
        s->point.length = g->raw ? g->length : (uint32_t)g->z.total_out;
        s->point.in = d->file_offset - (d->in_len - used);
        s->point.out = d->produced + made;
        uInt size = 0;
        if (!g->window) g->window = (unsigned char *)malloc(TXS_WINDOW);
        if (g->window && inflateGetDictionary(&g->z, g->window, &size) == Z_OK) {
            s->want_point = true;
            s->window = g->window;
            s->window_size = size;
        }
    } else if (r == Z_BUF_ERROR) {
        // no progress possible: more input is needed
    } else if (r != Z_OK) {
        txs_fault_after(d, made, EIO, g->z.msg ? g->z.msg : r == Z_MEM_ERROR ? "out of memory" : "invalid data");
        return false;
    }
    return true;
}

static void txs_gzip_end(txs_decoder *d)
{
    txs_gzip *g = txs_gzip_of(d);
    if (g->ready) inflateEnd(&g->z);
    g->ready = false;
    free(g->window);
    g->window = nullptr;
}

const txs_codec txs_gzip_codec = {
    TXS_GZIP, "gzip", {{{0x1F, 0x8B}, 2, 0xFF}, {}}, sizeof(txs_gzip), false, "unexpected end of file",
    txs_gzip_start, txs_gzip_start_at, txs_gzip_step, txs_gzip_end, nullptr,
};
