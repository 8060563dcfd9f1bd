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
// A followed source (txs_follow: a regular file that a running program appends to) does not end
// at the end of the data: it waits for more (inotify, or a short poll where that is not
// available), asking the text stream's txt_on_wait hook meanwhile whether to stop. A file that
// becomes shorter than what was read, or that is replaced by a new one of the same name, is read
// again from its start, with one line on standard error naming it. A file truncated and written
// again at once (a program run anew with its output sent to the same name) may be as long as
// what was read by the time it is looked at: it is told by the bytes just before the offset
// read up to, which are kept (TXS_TAIL of them) and read again when data comes after the reader
// had reached the file's end, and read again from its start as a shorter file is. A file put
// in place of the followed one that cannot be read (a directory, a FIFO, no permission) is told
// in one line on standard error, once; the old file is read on until the name holds a readable
// one, which is then read from its start. Compressed data that the writer flushes is handed on
// up to its last flush.
//
// Restart points (txs_keep_points, for a reader that goes back: the player): as compressed data
// from a descriptor is decoded, places where decoding can begin again are kept, at least
// QUADREL_RESTART_SPACING decompressed bytes apart (1 MiB unless that variable says otherwise):
// gzip at a deflate block boundary, with the 32 KiB window before it (kept compressed), or at a
// member's start; zstd at a frame's start; xz at a block's start, as the file's own index gives
// them. zstd data of one frame, and xz data of one block or without a readable index, have none:
// it is decoded again from its start. At most TXS_MAX_POINTS are kept: when they are all used, every
// other one is let go and the spacing doubles, so they take at most 512 x 32 KiB whatever the
// data's size. txs_restart_at then goes back to one of them.
//
// Each kind of source (descriptor, memory array, followed file, decoder) is a table of operations,
// and each format a codec of one step function (text_source_internal.h): a new format is a
// decode_*.cpp file, a row of txs_codecs (source_decode.cpp) and a txs_format value. The restart
// points are restart_points.h's.
//
// Usage (the text stream does this; nothing above it sees a source):
//     txt_source src;
//     txs_init_fd(&src, fd);                      // or txs_init_memory(&src, data, size)
//     long n = txs_read(&src, &buf, cap);         // > 0 bytes, 0 at the end, -1 on a failure
//     txs_close(&src);                            // stops the decoder; does not close fd
#pragma once

#include <cstddef>
#include <cstdint>

#include "restart_points.h"

enum txs_format {
    TXS_PLAIN = 0,
    TXS_GZIP,
    TXS_ZSTD,
    TXS_XZ,
};

enum { TXS_SLOTS = 4 };   // blocks the decoder may fill ahead of the reader
enum { TXS_MAGIC = 6 };   // bytes that tell the formats apart

enum { TXS_TAIL = 32 };    // bytes kept from just before a followed file's offset

// What the reader of a followed file keeps to tell that the file has changed under it.
struct txs_follow_state {
    const char *path;               // the followed file's name (for a replacement), owned
    int watch_fd;                   // watches the followed file; -1 without inotify
    unsigned char tail[TXS_TAIL];   // the last bytes read, the ones just before the offset
    uint32_t tail_len;              // how many (fewer at the file's start)
    bool reached_end;               // the last read reached the file's end (empty or short)
    bool unreadable_told;           // a replacement that cannot be read has been told:
    uint64_t unreadable_dev, unreadable_ino; // this one
    bool awaited;                   // the name held no file yet (txs_absent_stand_in): the
                                    // first to appear there is the file itself, not a replacement
};

struct txs_ops;     // the kind of source: how its bytes are had (text_source_internal.h)
struct txs_decoder; // the decoding thread and its blocks (source_decode.cpp)
struct rsp_points;  // restart points of compressed data (restart_points.h)
struct rsp_point;   // one of them

enum { TXS_MAX_POINTS = RSP_MAX_POINTS };

struct txt_source {
    const txs_ops *ops;             // the kind: a descriptor, a memory array, a followed file or
                                    // (once compressed data is told) its decoder
    int fd;                         // -1 for a memory array
    const unsigned char *mem;       // memory array: bytes not yet handed on
    size_t mem_left;
    bool sniffed;                   // the first bytes have been looked at
    txs_format format;
    unsigned char pre[TXS_MAGIC];   // a descriptor's first bytes, read to tell the format
    size_t pre_len, pre_pos;
    bool drained;                   // no more data will come (known without another read)
    txs_decoder *dec;               // compressed data: the decoder, null otherwise
    bool follow;                    // wait for more data at the end (a regular file only)
    bool stopped;                   // txt_on_wait asked to stop: the data ends here
    bool restarted;                 // the file was read again from its start (the stream
                                    // clears this when it has begun counting anew)
    int restart_kind;               // why: 1 it became shorter, 2 it was replaced
    unsigned restarts;              // times the file was read again from its start (a reader
                                    // that keeps places in it counts them)
    uint64_t file_offset;           // bytes read from the descriptor so far
    txs_follow_state followed;      // txs_follow: the followed file, as read so far
    int error_number;               // the failure's errno (EIO for a decoder's fault)
    char reason[200];               // a decoder's fault, ready for a message; empty otherwise
    uint64_t fault_offset;          // decompressed bytes handed on before the fault
    rsp_points *points;             // restart points (txs_keep_points), null when none are kept
    rsp_point *start;               // txs_restart_at: a copy of the point the next decoder begins at
};

// The format that data beginning with these bytes is in (size may be short: TXS_PLAIN then).
txs_format txs_sniff(const void *data, size_t size);
const char *txs_format_name(txs_format f); // "plain", "gzip", "zstd", "xz"

void txs_init_fd(txt_source *src, int fd);
void txs_init_memory(txt_source *src, const void *data, size_t size);
// Follows the descriptor's file (named path, which must stay valid), before the first read; a
// descriptor that is not a regular file (a pipe) ends as always. False when it is not one.
bool txs_follow(txt_source *src, const char *path);
// A stand-in for a file to follow whose name holds nothing yet (a simulation not started): the
// descriptor of an empty file of no name, to be read as the followed file's (txs_init_fd, then
// txs_follow with that name). The source waits at its end as at any followed file's, and the
// first file to appear under the name is read from its start with no line (it is the file
// itself); one that appears as something that cannot be read is told as such a replacement is,
// and waited past. -1, errno set, when it cannot be made.
int txs_absent_stand_in(void);

// Hands on the next bytes: into *buf (cap bytes, with guard room after them), or by exchanging
// *buf for another block of the same size (cap + guard bytes, from the same allocator), which
// the caller then owns. guard is the room after cap that every block of the caller has.
// Returns the count (> 0), 0 at the end of the data, or -1 on a failure: error_number is set,
// and for a decoder's fault reason and fault_offset too. After 0 or -1 it keeps returning that.
// A followed source waits at the end of the data unless wait is false: it then returns
// TXS_NOTHING_YET when no byte can be had at once.
enum { TXS_NOTHING_YET = -2 };
long txs_read(txt_source *src, unsigned char **buf, size_t cap, size_t guard, bool wait = true);

// Reading one block in pieces on several threads, where that gives the same bytes as txs_read:
// a plain regular file or memory array, told and not followed, its sniffed bytes handed on, no
// failure met. txs_read_at reads up to n bytes `at` bytes past the next byte txs_read would hand
// on, without moving the source (it may run on any thread, at the same time as others): the
// count, short only at the end of the data, or -1 with *err set. txs_skip then moves the source
// past n bytes so read, as if one txs_read had handed them on.
bool txs_reads_at(const txt_source *src);
long txs_read_at(const txt_source *src, unsigned char *buf, size_t n, uint64_t at, int *err);
void txs_skip(txt_source *src, uint64_t n);

// A block for txs_read of `bytes` bytes (cap plus guard), starting on a page boundary: the
// kernel's copy into a buffer that starts a few bytes past a page boundary runs several times
// slower on some processors. Released with free(). Null when there is no memory.
unsigned char *txs_block_new(size_t bytes);

// Stops and frees the decoder (if any) and the restart points. The descriptor is the caller's
// to close.
void txs_close(txt_source *src);

// Keeps restart points as compressed data from the descriptor is decoded; call before the first
// read. False (nothing kept) for a memory array or without memory.
bool txs_keep_points(txt_source *src);
// dst (a source of the same file, not read yet) adds its points to those of src, and goes back by
// them too: a reader that indexes a file ahead on a thread of its own leaves its points to the
// one that goes back. The points go when the last of the sources that share them closes. False
// when src keeps none or dst is a memory array.
bool txs_share_points(txt_source *dst, txt_source *src);
// The restart points kept so far (their decompressed offsets, rising); safe while decoding goes on.
size_t txs_point_count(txt_source *src);
uint64_t txs_point_offset(txt_source *src, size_t k);
// The decompressed offset of the last restart point at or before `offset` (0, the data's start,
// when there is none).
uint64_t txs_point_before(txt_source *src, uint64_t offset);
// Bytes the restart points take.
uint64_t txs_points_bytes(txt_source *src);
// Stops the decoder and makes the source read again from the last restart point at or before
// decompressed offset `offset`, or from the descriptor's start when there is none (the data's
// format is then told again); *from is where the bytes handed on from now begin. The points stay.
// False when the descriptor cannot be moved there.
bool txs_restart_at(txt_source *src, uint64_t offset, uint64_t *from);
