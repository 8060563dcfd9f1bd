// decode_xz.cpp: the xz codec of the decoder (liblzma), concatenated streams read as one.
//
// Restart points: the stream decoder gives no place to begin again, but the blocks of a stream
// are independent and the file's own index (lzma_file_info_decoder, read when a point is first
// asked for) says where each begins. Decoding from a block is liblzma's block decoder, block
// after block of that stream, each checked against the index as the stream decoder checks them
// (a difference is told where the stream decoder tells it: at the stream's end); after the
// stream's index and footer the stream decoder takes over again. A file whose index cannot be
// read (cut short, corrupt) has no points: it is decoded from its start, as is one of a single
// block.
#include "text_source_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <lzma.h>

static const uint64_t txs_xz_memlimit = 256u << 20; // xz -9 needs 65 MiB; more is refused
static const uint64_t txs_xz_index_limit = 16u << 20;   // memory for an xz file's index

// xz decoding begun at a block: the stream decoder (after the stream's end), a block header
// being read, a block's data, or what follows the stream's last block being passed over.
enum { TXS_XZ_STREAM = 0, TXS_XZ_HEADER, TXS_XZ_BLOCK, TXS_XZ_SKIP };

struct txs_xz {
    lzma_stream xz;
    bool ready;                // xz is initialised (or LZMA_STREAM_INIT, from a block)
    // from a block: the blocks of its stream one after another, then the stream decoder
    int mode;                  // TXS_XZ_*
    lzma_index_iter iter;      // the block being decoded
    lzma_block block;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    unsigned char header[LZMA_BLOCK_HEADER_SIZE_MAX];
    uint32_t header_got;
    uint64_t skip;             // bytes to pass over: the stream's index, footer and padding
    bool at_end;               // after them, the end of the file
    bool mismatch;             // a block differs from the index: told at the stream's end
    uint64_t file_size;
};

static txs_xz *txs_xz_of(txs_decoder *d) { return (txs_xz *)d->state; }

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

static bool txs_xz_start(txs_decoder *d)
{
    txs_xz *x = txs_xz_of(d);
    x->xz = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&x->xz, txs_xz_memlimit, LZMA_CONCATENATED) != LZMA_OK) return false;
    x->ready = true;
    return true;
}

static bool txs_xz_start_at(txs_decoder *d, const rsp_point *p)
{
    if (p->kind != RSP_BLOCK) return false;
    txs_xz *x = txs_xz_of(d);
    struct stat st;
    lzma_index *ix = d->points ? (lzma_index *)rsp_index(d->points) : nullptr;
    if (!ix || fstat(d->fd, &st) != 0) return false;
    lzma_index_iter_init(&x->iter, ix);
    if (lzma_index_iter_locate(&x->iter, p->out) || x->iter.block.compressed_file_offset != p->in) return false;
    x->xz = LZMA_STREAM_INIT;
    x->ready = true;
    x->mode = TXS_XZ_HEADER;
    x->file_size = (uint64_t)st.st_size;
    return true;
}

// The options that a block header's filters were given (lzma_block_header_decode allocates them).
static void txs_xz_free_filters(txs_xz *x)
{
    for (lzma_filter &f : x->filters) {
        free(f.options);
        f.options = nullptr;
        f.id = LZMA_VLI_UNKNOWN;
    }
}

// One call of liblzma's decoder (the stream's or a block's) over the input at hand: the bytes it
// used and made, and whether it filled the room.
static lzma_ret txs_xz_code(txs_decoder *d, txs_xz *x, unsigned char *out, size_t room, size_t *used, size_t *made)
{
    x->xz.next_in = d->in_pos;
    x->xz.avail_in = d->in_len;
    x->xz.next_out = out;
    x->xz.avail_out = room;
    lzma_ret r = lzma_code(&x->xz, d->input_ended ? LZMA_FINISH : LZMA_RUN);
    *used = (size_t)(x->xz.next_in - d->in_pos);
    *made = (size_t)(x->xz.next_out - out);
    d->output_pending = x->xz.avail_out == 0;
    return r;
}

// xz from a block: one step of the block mode (header, block data, or the bytes passed over
// after the stream's last block). Returns false on a fault (then set).
static bool txs_xz_block_step(txs_decoder *d, txs_xz *x, unsigned char *out, size_t room, size_t *used, size_t *made)
{
    if (x->mode == TXS_XZ_SKIP && x->skip == 0 && x->at_end) {
        *used = d->in_len;   // past the file's end as it was indexed
        return true;
    }
    if (d->in_len == 0 && x->mode != TXS_XZ_BLOCK) {
        if (!d->input_ended) return true;
        txs_fault_after(d, 0, EIO, txs_lzma_text(LZMA_BUF_ERROR));
        return false;
    }
    if (x->mode == TXS_XZ_SKIP) {
        *used = (size_t)std::min<uint64_t>(x->skip, d->in_len);
        x->skip -= *used;
        if (x->skip > 0 || x->at_end) return true;
        // The next stream: the stream decoder as at the data's start.
        if (lzma_stream_decoder(&x->xz, txs_xz_memlimit, LZMA_CONCATENATED) != LZMA_OK) {
            txs_fault_after(d, 0, ENOMEM, txs_lzma_text(LZMA_MEM_ERROR));
            return false;
        }
        x->mode = TXS_XZ_STREAM;
        return true;
    }
    if (x->mode == TXS_XZ_HEADER) {
        if (x->header_got == 0 && d->in_pos[0] == 0) {
            txs_fault_after(d, 0, EIO, txs_lzma_text(LZMA_DATA_ERROR));   // the index, where a block should be
            return false;
        }
        const uint32_t size = x->header_got ? lzma_block_header_size_decode(x->header[0])
                                            : lzma_block_header_size_decode(d->in_pos[0]);
        *used = (size_t)std::min<uint64_t>(size - x->header_got, d->in_len);
        memcpy(x->header + x->header_got, d->in_pos, *used);
        x->header_got += (uint32_t)*used;
        if (x->header_got < size) return true;
        x->header_got = 0;
        txs_xz_free_filters(x);
        x->block = lzma_block{};
        x->block.version = 1;
        x->block.header_size = size;
        x->block.check = x->iter.stream.flags->check;
        x->block.filters = x->filters;
        lzma_ret r = lzma_block_header_decode(&x->block, nullptr, x->header);
        if (r == LZMA_OK && lzma_raw_decoder_memusage(x->filters) > txs_xz_memlimit) r = LZMA_MEMLIMIT_ERROR;
        if (r == LZMA_OK) r = lzma_block_decoder(&x->xz, &x->block);
        if (r != LZMA_OK) {
            txs_fault_after(d, 0, r == LZMA_MEM_ERROR ? ENOMEM : EIO, txs_lzma_text(r));
            return false;
        }
        x->mode = TXS_XZ_BLOCK;
        return true;
    }
    lzma_ret r = txs_xz_code(d, x, out, room, used, made);
    if (r == LZMA_BUF_ERROR && !d->input_ended) return true;
    if (r != LZMA_OK && r != LZMA_STREAM_END) {
        txs_fault_after(d, *made, r == LZMA_MEM_ERROR ? ENOMEM : EIO, txs_lzma_text(r));
        return false;
    }
    if (r == LZMA_OK) return true;
    d->output_pending = false;
    if (lzma_block_unpadded_size(&x->block) != x->iter.block.unpadded_size ||
        x->block.uncompressed_size != x->iter.block.uncompressed_size)
        x->mismatch = true;
    txs_xz_free_filters(x);
    const lzma_index_iter block_done = x->iter;
    if (block_done.block.number_in_stream < block_done.stream.block_count &&
        !lzma_index_iter_next(&x->iter, LZMA_INDEX_ITER_BLOCK)) {
        x->mode = TXS_XZ_HEADER;
        return true;
    }
    x->iter = block_done;
    if (x->mismatch) {
        txs_fault_after(d, *made, EIO, txs_lzma_text(LZMA_DATA_ERROR));
        return false;
    }
    // The stream's index, footer and padding were checked when the index was read.
    const uint64_t here = d->file_offset - (d->in_len - *used);
    const uint64_t next = x->iter.stream.compressed_offset + x->iter.stream.compressed_size + x->iter.stream.padding;
    x->skip = next > here ? next - here : 0;
    x->at_end = next >= x->file_size;
    x->mode = TXS_XZ_SKIP;
    return true;
}

static bool txs_xz_step(txs_decoder *d, unsigned char *out, size_t room, txs_step *s)
{
    txs_xz *x = txs_xz_of(d);
    if (x->mode != TXS_XZ_STREAM) {
        if (!txs_xz_block_step(d, x, out, room, &s->used, &s->made)) return false;
        if (x->mode == TXS_XZ_SKIP && x->skip == 0 && x->at_end) {
            d->at_boundary = true;   // the file ends after the stream
            d->output_pending = false;
        }
        return true;
    }
    lzma_ret r = txs_xz_code(d, x, out, room, &s->used, &s->made);
    if (r == LZMA_STREAM_END) {
        d->at_boundary = true;
        d->output_pending = false;
    } else if (r == LZMA_BUF_ERROR && !d->input_ended) {
        // more input is needed
    } else if (r != LZMA_OK) {
        txs_fault_after(d, s->made, EIO, txs_lzma_text(r));
        return false;
    }
    return true;
}

static void txs_xz_end(txs_decoder *d)
{
    txs_xz *x = txs_xz_of(d);
    if (x->ready) lzma_end(&x->xz);
    x->ready = false;
    txs_xz_free_filters(x);   // after the block decoder that used them
}

static void txs_xz_index_free(void *ix) { lzma_index_end((lzma_index *)ix, nullptr); }

// The blocks of the file's index as points. The index is read with pread, so the decoder's
// reading goes on undisturbed.
static void txs_xz_index_points(int fd, rsp_points *ps)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_index *ix = nullptr;
    if (lzma_file_info_decoder(&strm, &ix, txs_xz_index_limit, (uint64_t)st.st_size) != LZMA_OK) return;
    unsigned char buf[8192];
    uint64_t at = 0;
    lzma_ret r = LZMA_OK;
    while (r == LZMA_OK) {
        if (strm.avail_in == 0) {
            ssize_t n = pread(fd, buf, sizeof buf, (off_t)at);
            if (n < 0) break;
            at += (uint64_t)n;
            strm.next_in = buf;
            strm.avail_in = (size_t)n;
        }
        r = lzma_code(&strm, strm.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
        if (r == LZMA_SEEK_NEEDED) {
            at = strm.seek_pos;
            strm.avail_in = 0;
            r = LZMA_OK;
        }
    }
    lzma_end(&strm);
    if (r != LZMA_STREAM_END) {
        if (ix) lzma_index_end(ix, nullptr);
        return;
    }
    lzma_index_iter it;
    lzma_index_iter_init(&it, ix);
    while (!lzma_index_iter_next(&it, LZMA_INDEX_ITER_NONEMPTY_BLOCK)) {
        rsp_point p = {};
        p.kind = RSP_BLOCK;
        p.in = it.block.compressed_file_offset;
        p.out = it.block.uncompressed_file_offset;
        rsp_add(ps, p, nullptr, 0);
    }
    rsp_set_index(ps, ix, txs_xz_index_free);
}

const txs_codec txs_xz_codec = {
    TXS_XZ, "xz", {{{0xFD, '7', 'z', 'X', 'Z', 0}, 6, 0xFF}, {}}, sizeof(txs_xz), true, "unexpected end of input",
    txs_xz_start, txs_xz_start_at, txs_xz_step, txs_xz_end, txs_xz_index_points,
};
