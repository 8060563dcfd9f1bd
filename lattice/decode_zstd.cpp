// decode_zstd.cpp: the zstd codec of the decoder (libzstd), concatenated frames read as one
// stream. Restart points stand at a frame's start, where the codec simply starts again.
#include "text_source_internal.h"

#include <algorithm>
#include <cerrno>

#include <zstd.h>

static const size_t txs_zstd_frame_prefix = 5; // a zstd frame's magic number and descriptor
static const size_t txs_zstd_header = 3;       // a zstd block's header

struct txs_zstd {
    ZSTD_DCtx *zd;
    size_t want;   // the input its next call asks for
};

static txs_zstd *txs_zstd_of(txs_decoder *d) { return (txs_zstd *)d->state; }

static bool txs_zstd_start(txs_decoder *d)
{
    txs_zstd *z = txs_zstd_of(d);
    z->zd = ZSTD_createDCtx();
    if (!z->zd) return false;
    z->want = txs_zstd_frame_prefix;
    return true;
}

static bool txs_zstd_step(txs_decoder *d, unsigned char *out, size_t room, txs_step *s)
{
    txs_zstd *z = txs_zstd_of(d);
    if (d->at_boundary && d->in_len > 0) {
        s->point.kind = RSP_START;   // the next frame begins here
        s->point.in = d->file_offset - d->in_len;
        s->point.out = d->produced;
        s->want_point = true;
    }
    // libzstd leaves the output position where it was when a call fails, so the bytes a
    // call has written before its fault are lost. Each call therefore decodes one block at
    // most: it is given the input asked for (less the next block's header, which comes in a
    // call of its own), and none while it still has output to hand on.
    size_t give = std::min(d->in_len, z->want > txs_zstd_header ? z->want - txs_zstd_header : z->want);
    if (d->output_pending) give = 0;
    ZSTD_inBuffer in = {d->in_pos, give, 0};
    ZSTD_outBuffer ob = {out, std::min(room, ZSTD_DStreamOutSize()), 0};
    size_t r = ZSTD_decompressStream(z->zd, &ob, &in);
    s->used = in.pos;
    s->made = ob.pos;
    if (ZSTD_isError(r)) {
        txs_fault_after(d, s->made, EIO, ZSTD_getErrorName(r));
        return false;
    }
    d->output_pending = ob.pos == ob.size && r != 0;
    z->want = r != 0 ? r : txs_zstd_frame_prefix;
    if (r == 0) d->at_boundary = true;
    else if (s->used > 0 || s->made > 0) d->at_boundary = false;
    return true;
}

static void txs_zstd_end(txs_decoder *d)
{
    txs_zstd *z = txs_zstd_of(d);
    ZSTD_freeDCtx(z->zd);
    z->zd = nullptr;
}

const txs_codec txs_zstd_codec = {
    TXS_ZSTD, "zstd",
    {{{0x28, 0xB5, 0x2F, 0xFD}, 4, 0xFF}, {{0x50, 0x2A, 0x4D, 0x18}, 4, 0xF0}},   // a frame, a skippable frame
    sizeof(txs_zstd), false, "unexpected end of file",
    txs_zstd_start, nullptr, txs_zstd_step, txs_zstd_end, nullptr,
};
