// text_source.h: where a text stream's bytes come from, below the stream (text_stream.h).
//
// A source hands on the bytes of a file descriptor or of a memory array, decompressed when they
// are gzip, zstd or xz data. The kind of data is recognised by its first bytes, whatever the
// file's name: gzip 1F 8B, zstd 28 B5 2F FD (or a skippable frame, 5? 2A 4D 18), xz FD 37 7A 58
// 5A 00; anything else is plain text. Concatenated gzip members, zstd frames and xz streams read
// as one stream.
//
// Compressed data is decoded on a thread of its own, ahead of the reader, into a few blocks
// (TXS_SLOTS of them, each the stream's block size or 64 KiB, whichever is larger): memory stays
// bounded whatever the data expands to. The thread hands on what it has decoded as soon as its
// input pauses, so a writer that flushes its compressor is read up to its last flush.
//
// A fault in compressed data (corrupt, cut short, a read error under the decoder) comes after
// every byte decoded before it, as a read failure whose reason names the format, the number of
// decompressed bytes before it and the decoder's own words.
//
// Usage (the text stream does this; nothing above it sees a source):
//     txt_source src;
//     txs_init_fd(&src, fd);                      // or txs_init_memory(&src, data, size)
//     long n = txs_read(&src, &buf, cap);         // > 0 bytes, 0 at the end, -1 on a failure
//     txs_close(&src);                            // stops the decoder; does not close fd
#pragma once

#include <cstddef>
#include <cstdint>

enum txs_format {
    TXS_PLAIN = 0,
    TXS_GZIP,
    TXS_ZSTD,
    TXS_XZ,
};

enum { TXS_SLOTS = 4 };   // blocks the decoder may fill ahead of the reader
enum { TXS_MAGIC = 6 };   // bytes that tell the formats apart

struct txs_decoder; // the decoding thread and its blocks (text_source.cpp)

struct txt_source {
    int fd;                         // -1 for a memory array
    const unsigned char *mem;       // memory array: bytes not yet handed on
    size_t mem_left;
    bool sniffed;                   // the first bytes have been looked at
    txs_format format;
    unsigned char pre[TXS_MAGIC];   // a descriptor's first bytes, read to tell the format
    size_t pre_len, pre_pos;
    bool drained;                   // no more data will come (known without another read)
    txs_decoder *dec;               // compressed data: the decoder, null otherwise
    int error_number;               // the failure's errno (EIO for a decoder's fault)
    char reason[200];               // a decoder's fault, ready for a message; empty otherwise
    uint64_t fault_offset;          // decompressed bytes handed on before the fault
};

// The format that data beginning with these bytes is in (size may be short: TXS_PLAIN then).
txs_format txs_sniff(const void *data, size_t size);
const char *txs_format_name(txs_format f); // "plain", "gzip", "zstd", "xz"

void txs_init_fd(txt_source *src, int fd);
void txs_init_memory(txt_source *src, const void *data, size_t size);

// Hands on the next bytes: into *buf (cap bytes, with guard room after them), or by exchanging
// *buf for another block of the same size (cap + guard bytes, from the same allocator), which
// the caller then owns. guard is the room after cap that every block of the caller has.
// Returns the count (> 0), 0 at the end of the data, or -1 on a failure: error_number is set,
// and for a decoder's fault reason and fault_offset too. After 0 or -1 it keeps returning that.
long txs_read(txt_source *src, unsigned char **buf, size_t cap, size_t guard);

// Stops and frees the decoder (if any). The descriptor is the caller's to close.
void txs_close(txt_source *src);
