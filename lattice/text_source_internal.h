// text_source_internal.h: what the files of the text source share (text_source.h is the
// interface): the table of operations of each kind of source (descriptor, memory array, followed
// file, decoder), the table of each compressed format's decoder, and the decoder thread's state.
// Nothing outside lattice/text_source.cpp, source_*.cpp and decode_*.cpp includes it.
#pragma once

#include "restart_points.h"
#include "text_source.h"

#include <pthread.h>

static const size_t txs_min_slot = 64 * 1024;  // blocks below this would cost a hand-over each
static const size_t txs_in_size = 128 * 1024;  // compressed bytes read at a time
static const int txs_wait_ms = 100;            // the reader's wait between interrupt checks
static const int txs_follow_ms = 40;           // a followed file's wait between looks
enum { TXS_WINDOW = 32768 };                   // deflate's window

// ---------------------------------------------------------------------------------------------
// Kinds of source: a descriptor, a memory array, a followed file, a decoder over any of them.
// txs_init_* and txs_follow choose the kind; the first read, once the data's first bytes tell
// its format, puts a decoder in place for compressed data.

// What txs_ops.at_end found at the end of a descriptor's data.
enum {
    TXS_AT_END = 0,        // the data ends (src->stopped tells whether the reader stopped it)
    TXS_READ_AGAIN = 1,    // more may be read now
    TXS_READ_ANEW = 2,     // the file is read again from its start
};

struct txs_ops {
    // Tells the data's format from its first bytes: 1 when told, 0 on a read failure
    // (error_number set), TXS_NOTHING_YET when too few bytes can be had without waiting.
    int (*sniff)(txt_source *src, bool wait);
    // Hands on the next bytes, as txs_read, once the format is told.
    long (*read)(txt_source *src, unsigned char **buf, size_t cap, size_t guard, bool wait);
    // A descriptor's read gave no byte: TXS_AT_END, TXS_READ_AGAIN, TXS_READ_ANEW or
    // TXS_NOTHING_YET (when wait is false).
    int (*at_end)(txt_source *src, bool wait);
    // A descriptor's read gave n > 0 bytes of `asked`: false when they are to be dropped (the
    // file turned out to be written anew and is read from its start).
    bool (*took)(txt_source *src, const unsigned char *data, size_t n, size_t asked);
    // Reads in pieces, as txs_read_at and txs_skip; null where the bytes come in order only.
    long (*read_at)(const txt_source *src, unsigned char *buf, size_t n, uint64_t at, int *err);
    void (*skip)(txt_source *src, uint64_t n);
    // Lets go of what the kind holds (the decoder, the followed file's watch and name).
    void (*close)(txt_source *src);
};

extern const txs_ops txs_fd_ops;       // source_plain.cpp
extern const txs_ops txs_memory_ops;   // source_plain.cpp
extern const txs_ops txs_follow_ops;   // source_follow.cpp
extern const txs_ops txs_decoder_ops;  // source_decode.cpp

// The descriptor kinds' shared steps (source_plain.cpp): the format told by the first bytes,
// and the reading of the bytes after them, each through the kind's at_end and took.
int txs_fd_sniff(txt_source *src, bool wait);
// Whether these first bytes could still grow into a format's signature (text_source.cpp).
bool txs_may_be_magic(const unsigned char *p, size_t n);
long txs_fd_read(txt_source *src, unsigned char **buf, size_t cap, size_t guard, bool wait);

// ---------------------------------------------------------------------------------------------
// Following a growing file (source_follow.cpp), for the reader's side and the decoder's.

enum { TXS_RESTART_SHORTER = 1, TXS_RESTART_REPLACED = 2 };
enum { TXS_NOT_REGULAR = -1 };

int txs_watch(const char *path);
bool txs_wait_change(int watch_fd, int wake_fd);
void txs_keep_tail(txs_follow_state *fs, const unsigned char *data, size_t n);
void txs_forget_tail(txs_follow_state *fs);
bool txs_rewritten(int fd, const txs_follow_state *fs, uint64_t offset);
int txs_changed(int fd, uint64_t offset, txs_follow_state *fs, int *unreadable);
void txs_tell_unreadable(const char *path, int err);
void txs_follow_release(txt_source *src);

// ---------------------------------------------------------------------------------------------
// Decoders (source_decode.cpp runs them; decode_gzip.cpp, decode_zstd.cpp, decode_xz.cpp)

struct txs_decoder;

// What one decoding step did.
struct txs_step {
    size_t used, made;           // input bytes taken, output bytes made
    bool want_point;             // a restart point stands after the step (at point.in, point.out)
    rsp_point point;
    const unsigned char *window; // a RSP_WINDOW point's window
    uint32_t window_size;
};

// A signature of a format: its first bytes (the first one masked).
struct txs_signature {
    unsigned char bytes[TXS_MAGIC];
    uint8_t len;                 // 0: none
    unsigned char mask0;
};

struct txs_codec {
    txs_format format;
    const char *name;            // in messages and txs_format_name
    txs_signature signatures[2];
    size_t state_size;           // the format's state (txs_decoder.state), zeroed at first
    bool finishes;               // called again after the input's end, to finish its output
    const char *cut_short;       // its words for input that ends inside the data
    // Starts at the data's start, or at a member's or frame's. False without memory.
    bool (*start)(txs_decoder *d);
    // Starts at a restart point of another kind than RSP_START (null: the format has none).
    bool (*start_at)(txs_decoder *d, const rsp_point *p);
    // Decodes from the pending input (d->in_pos, d->in_len) into out[0, room): sets output_pending
    // when it may hold more output without further input, at_boundary when the data could end
    // here. False on a fault (set with txs_fault_after, after the bytes made before it).
    bool (*step)(txs_decoder *d, unsigned char *out, size_t room, txs_step *s);
    // Lets go of the codec's state (it may be started again).
    void (*end)(txs_decoder *d);
    // The restart points of the file's own index, read with pread (null: the format keeps none).
    void (*index_points)(int fd, rsp_points *ps);
};

extern const txs_codec txs_gzip_codec;   // decode_gzip.cpp
extern const txs_codec txs_zstd_codec;   // decode_zstd.cpp
extern const txs_codec txs_xz_codec;     // decode_xz.cpp

// The codecs, a row per compressed format (source_decode.cpp).
extern const txs_codec *const txs_codecs[];
extern const size_t txs_codec_count;
// The codec of a compressed format; null for TXS_PLAIN.
const txs_codec *txs_codec_of(txs_format f);

struct txs_decoder {
    const txs_codec *codec;
    void *state;          // the codec's own (codec->state_size bytes)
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
    bool follow;          // a followed file: the end of the input is a pause
    txs_follow_state followed; // the followed file as read so far (its own name and watch)
    uint64_t file_offset; // compressed bytes read from the descriptor
    int restart_pending;  // TXS_RESTART_* to hand on with the next block
    bool at_boundary, output_pending;
    uint64_t produced; // decompressed bytes queued so far
    // restart points
    rsp_points *points;        // where they go; null when none are kept
    rsp_point start;           // where decoding began (kind RSP_START at 0: the data's start)
    // blocks
    size_t slot_size;
    unsigned char *free_blocks[TXS_SLOTS];
    int free_count;
    unsigned char *queue[TXS_SLOTS];
    size_t queue_len[TXS_SLOTS];
    int queue_restart[TXS_SLOTS]; // the block's data begins the file anew (TXS_RESTART_*)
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
    int unreadable;       // a replacement that cannot be read, for the reader to tell
                          // (txs_changed's *unreadable; 0 when none)
};

// Sets the decoder's fault after `made` bytes decoded in the current step (which are handed on).
void txs_fault_after(txs_decoder *d, size_t made, int err, const char *what);

// The decoder of src's format, its thread started (null without memory or thread); src->start,
// when set, is where it begins, and is let go.
txs_decoder *txs_decoder_new(txt_source *src, size_t cap, size_t guard);
