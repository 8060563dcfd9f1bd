// text_source.cpp: the sources of text_source.h: a file descriptor, a memory array, and the
// decoder of gzip (zlib), zstd (libzstd) and xz (liblzma) data on its own thread.
//
// The decoder thread fills free blocks and queues them; the reader takes queued blocks (by
// exchanging its own block when the sizes match, by copying otherwise) and gives used ones back.
// The thread never holds more than TXS_SLOTS blocks, an input buffer and the codec's state.
//
// Restart points: the thread asks zlib to stop at a block boundary (Z_BLOCK) once the spacing
// has been decoded since the last point, and keeps there the compressed offset, the bits of the
// byte before it that are still to be read, the decompressed offset, the member's CRC-32 and
// length so far and the window (inflateGetDictionary). Decoding from such a point is a raw
// inflate primed with those bits (inflatePrime) and given the window (inflateSetDictionary);
// the member's trailer is then checked here, from the kept CRC and length, with zlib's own
// words, so that a fault reads the same as when the data is decoded from its start. The
// following members are gzip again. A gzip member's start and a zstd frame's start need no
// window: the codec simply starts there.
//
// xz: the stream decoder gives no place to begin again, but the blocks of a stream are
// independent and the file's own index (lzma_file_info_decoder, read when a point is first
// asked for) says where each begins. Decoding from a block is liblzma's block decoder, block
// after block of that stream, each checked against the index as the stream decoder checks them
// (a difference is told where the stream decoder tells it: at the stream's end); after the
// stream's index and footer the stream decoder takes over again. A file whose index cannot be
// read (cut short, corrupt) has no points: it is decoded from its start, as is one of a single
// block.
#include "text_source.h"
#include "env.h"
#include "fail.h"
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
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <charconv>

static const size_t txs_min_slot = 64 * 1024;  // blocks below this would cost a hand-over each
static const size_t txs_in_size = 128 * 1024;  // compressed bytes read at a time
static const uint64_t txs_xz_memlimit = 256u << 20; // xz -9 needs 65 MiB; more is refused
static const int txs_wait_ms = 100;            // the reader's wait between interrupt checks
static const int txs_follow_ms = 40;           // a followed file's wait between looks
static const uint64_t txs_default_spacing = 1u << 20; // decompressed bytes between restart points
enum { TXS_WINDOW = 32768 };                   // deflate's window
static const size_t txs_zstd_frame_prefix = 5; // a zstd frame's magic number and descriptor
static const size_t txs_zstd_header = 3;       // a zstd block's header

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
// Following a growing file

// A watch on the file for changes of its data or its name; -1 where inotify cannot be had.
static int txs_watch(const char *path)
{
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return -1;
    if (inotify_add_watch(fd, path, IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits up to txs_follow_ms for the watched file to change (the whole time without a watch),
// or for a byte on wake_fd (-1: none). True when woken.
static bool txs_wait_change(int watch_fd, int wake_fd)
{
    pollfd p[2] = {{watch_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = poll(p, 2, txs_follow_ms); // a negative descriptor is not looked at
    if (n > 0 && (p[0].revents & POLLIN)) {
        char events[4096];
        while (read(watch_fd, events, sizeof events) > 0) {
        }
    }
    return n > 0 && (p[1].revents & POLLIN);
}

// The last bytes read from a followed file, kept after each read (a copy of TXS_TAIL bytes at
// most: nothing that a growing file's reading would notice).
static void txs_keep_tail(txs_follow_state *fs, const unsigned char *data, size_t n)
{
    if (n >= TXS_TAIL) {
        memcpy(fs->tail, data + n - TXS_TAIL, TXS_TAIL);
        fs->tail_len = TXS_TAIL;
        return;
    }
    const size_t keep = std::min<size_t>(fs->tail_len, TXS_TAIL - n);
    memmove(fs->tail, fs->tail + fs->tail_len - keep, keep);
    memcpy(fs->tail + keep, data, n);
    fs->tail_len = (uint32_t)(keep + n);
}

// A file read anew from its start: nothing of it has been read.
static void txs_forget_tail(txs_follow_state *fs)
{
    fs->tail_len = 0;
    fs->reached_end = false;
}

// Whether the followed file no longer holds, just before `offset`, the bytes read there: it was
// truncated and written again since the reader reached its end, and its new data may already
// be as long as what was read, so its size does not tell. Asked only of data that comes after
// the end was reached: a file read through its backlog costs nothing more.
static bool txs_rewritten(int fd, const txs_follow_state *fs, uint64_t offset)
{
    if (!fs->reached_end || fs->tail_len == 0) return false;
    assert(offset >= fs->tail_len);
    unsigned char now[TXS_TAIL];
    ssize_t r;
    do r = pread(fd, now, fs->tail_len, (off_t)(offset - fs->tail_len));
    while (r < 0 && errno == EINTR);
    if (r < 0) return false; // the read that follows meets the failure, if it lasts
    return (size_t)r != fs->tail_len || memcmp(now, fs->tail, fs->tail_len) != 0;
}

// After the end of the data of a followed file: whether it was replaced by another of the same
// name (which is then opened on the same descriptor) or became shorter than what was read (then
// read from its start). 0 when neither, else TXS_RESTART_*. A replacement that cannot be read
// leaves the old file in place; *unreadable is then set (to its errno, or TXS_NOT_REGULAR) the
// first time that replacement is met, and stays 0 otherwise.
enum { TXS_RESTART_SHORTER = 1, TXS_RESTART_REPLACED = 2 };
enum { TXS_NOT_REGULAR = -1 };
static int txs_changed(int fd, const char *path, uint64_t offset, int *watch_fd, txs_follow_state *fs, int *unreadable)
{
    *unreadable = 0;
    struct stat now, ours;
    if (fstat(fd, &ours) != 0) return 0;
    if (stat(path, &now) == 0 && (now.st_ino != ours.st_ino || now.st_dev != ours.st_dev)) {
        // Opened without waiting: a FIFO put there between the stat and the open would block.
        int nfd = -1, err = 0;
        struct stat opened;
        if (S_ISDIR(now.st_mode)) err = EISDIR;
        else if (!S_ISREG(now.st_mode)) err = TXS_NOT_REGULAR;
        else if ((nfd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)) < 0) err = errno;
        else if (fstat(nfd, &opened) != 0 || !S_ISREG(opened.st_mode)) err = TXS_NOT_REGULAR;
        if (err) {
            if (nfd >= 0) close(nfd);
            if (!fs->unreadable_told || fs->unreadable_dev != (uint64_t)now.st_dev ||
                fs->unreadable_ino != (uint64_t)now.st_ino) {
                fs->unreadable_told = true;
                fs->unreadable_dev = (uint64_t)now.st_dev;
                fs->unreadable_ino = (uint64_t)now.st_ino;
                *unreadable = err;
            }
            return 0; // the old file is read on meanwhile
        }
        fcntl(nfd, F_SETFL, fcntl(nfd, F_GETFL) & ~O_NONBLOCK);
        dup2(nfd, fd);         // the same descriptor number: the stream's fd stays right
        close(nfd);
        if (*watch_fd >= 0) close(*watch_fd);
        *watch_fd = txs_watch(path);
        fs->unreadable_told = false;
        txs_forget_tail(fs);
        return TXS_RESTART_REPLACED;
    }
    if ((uint64_t)ours.st_size < offset) {
        lseek(fd, 0, SEEK_SET);
        txs_forget_tail(fs);
        return TXS_RESTART_SHORTER;
    }
    return 0;
}

// The line that tells of a replacement that cannot be read (txs_changed's *unreadable).
static void txs_tell_unreadable(const char *path, int err)
{
    fail_warn(path, 0, 0, "the file was replaced, but the new one cannot be read: %s",
              err == TXS_NOT_REGULAR ? "not a regular file" : strerror(err));
}

// The reader's wait at the end of a followed plain file: a change of the file, or the wait's
// time, with an interrupt acted on and the stream's txt_on_wait asked. True when it says stop.
static bool txs_reader_wait(txt_source *src)
{
    if (txt_on_interrupt) txt_on_interrupt();
    if (src->inotify_fd >= 0) {
        txs_wait_change(src->inotify_fd, -1);
        return txt_on_wait && txt_on_wait(0);
    }
    if (txt_on_wait) return txt_on_wait(txs_follow_ms);
    poll(nullptr, 0, txs_follow_ms);
    return false;
}

// ---------------------------------------------------------------------------------------------
// Restart points

enum txs_point_kind { TXS_POINT_START, TXS_POINT_WINDOW, TXS_POINT_XZ_BLOCK };

struct txs_point {
    uint64_t in;            // compressed offset of the first whole byte to read
    uint64_t out;           // decompressed offset
    txs_point_kind kind;    // a member's or frame's start, or within a deflate stream
    uint8_t bits;           // bits of the byte before `in` still to be read (0..7)
    uint32_t crc, length;   // the gzip member's CRC-32 and length (mod 2^32) up to here
    unsigned char *window;  // the window, zlib-compressed when that is smaller
    uint32_t window_size, window_stored;
};

struct txs_points {
    pthread_mutex_t mu;     // the decoders add while the readers look
    int users;              // the sources that share them (txs_share_points)
    uint64_t spacing;
    bool xz_looked;         // xz: the file's index has been looked for
    lzma_index *xz_index;   // its blocks (null when it could not be read)
    size_t count;
    txs_point list[TXS_MAX_POINTS];
};

static void txs_xz_points(txt_source *src);

static uint64_t txs_spacing(void)
{
    uint64_t n = 0;
    return env_uint("QUADREL_RESTART_SPACING", 1, UINT64_MAX, "bytes", &n) ? n : txs_default_spacing;
}

bool txs_keep_points(txt_source *src)
{
    if (src->fd < 0) return false;
    if (src->points) return true;
    txs_points *ps = (txs_points *)calloc(1, sizeof(txs_points));
    if (!ps) return false;
    pthread_mutex_init(&ps->mu, nullptr);
    ps->spacing = txs_spacing();
    ps->users = 1;
    src->points = ps;
    return true;
}

bool txs_share_points(txt_source *dst, txt_source *src)
{
    if (!src->points || dst->fd < 0 || dst->points) return false;
    pthread_mutex_lock(&src->points->mu);
    ++src->points->users;
    pthread_mutex_unlock(&src->points->mu);
    dst->points = src->points;
    return true;
}

// Lets go of the points; the last of their users frees them.
static void txs_points_free(txs_points *ps)
{
    if (!ps) return;
    pthread_mutex_lock(&ps->mu);
    const bool last = --ps->users == 0;
    pthread_mutex_unlock(&ps->mu);
    if (!last) return;
    for (size_t k = 0; k < ps->count; ++k) free(ps->list[k].window);
    if (ps->xz_index) lzma_index_end(ps->xz_index, nullptr);
    pthread_mutex_destroy(&ps->mu);
    free(ps);
}

size_t txs_point_count(txt_source *src)
{
    txs_points *ps = src->points;
    if (!ps) return 0;
    txs_xz_points(src);
    pthread_mutex_lock(&ps->mu);
    size_t n = ps->count;
    pthread_mutex_unlock(&ps->mu);
    return n;
}

uint64_t txs_point_offset(txt_source *src, size_t k)
{
    txs_points *ps = src->points;
    if (!ps) return 0;
    pthread_mutex_lock(&ps->mu);
    uint64_t at = k < ps->count ? ps->list[k].out : 0;
    pthread_mutex_unlock(&ps->mu);
    return at;
}

// The last point at or before offset; -1 when none. Under the lock.
static long txs_find_point(const txs_points *ps, uint64_t offset)
{
    size_t lo = 0, hi = ps->count;   // points [0, lo) are at or before offset
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (ps->list[mid].out <= offset) lo = mid + 1;
        else hi = mid;
    }
    return (long)lo - 1;
}

static void txs_add_point(txs_points *ps, const txs_point &p, const unsigned char *window, uint32_t window_size);
static const uint64_t txs_xz_index_limit = 16u << 20;   // memory for an xz file's index

// xz: the blocks of the file's index as points, the first time they are asked for. The index is
// read with pread, so the decoder's reading goes on undisturbed.
static void txs_xz_points(txt_source *src)
{
    txs_points *ps = src->points;
    if (!ps || src->format != TXS_XZ || !src->sniffed || src->fd < 0) return;
    pthread_mutex_lock(&ps->mu);
    const bool looked = ps->xz_looked;
    ps->xz_looked = true;
    pthread_mutex_unlock(&ps->mu);
    if (looked) return;
    struct stat st;
    if (fstat(src->fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_index *ix = nullptr;
    if (lzma_file_info_decoder(&strm, &ix, txs_xz_index_limit, (uint64_t)st.st_size) != LZMA_OK) return;
    unsigned char buf[8192];
    uint64_t at = 0;
    lzma_ret r = LZMA_OK;
    while (r == LZMA_OK) {
        if (strm.avail_in == 0) {
            ssize_t n = pread(src->fd, buf, sizeof buf, (off_t)at);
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
        txs_point p = {};
        p.kind = TXS_POINT_XZ_BLOCK;
        p.in = it.block.compressed_file_offset;
        p.out = it.block.uncompressed_file_offset;
        txs_add_point(ps, p, nullptr, 0);
    }
    pthread_mutex_lock(&ps->mu);
    ps->xz_index = ix;
    pthread_mutex_unlock(&ps->mu);
}

uint64_t txs_point_before(txt_source *src, uint64_t offset)
{
    txs_points *ps = src->points;
    if (!ps) return 0;
    txs_xz_points(src);
    pthread_mutex_lock(&ps->mu);
    long k = txs_find_point(ps, offset);
    uint64_t at = k >= 0 ? ps->list[k].out : 0;
    pthread_mutex_unlock(&ps->mu);
    return at;
}

uint64_t txs_points_bytes(txt_source *src)
{
    txs_points *ps = src->points;
    if (!ps) return 0;
    pthread_mutex_lock(&ps->mu);
    uint64_t n = sizeof *ps;
    for (size_t k = 0; k < ps->count; ++k) n += ps->list[k].window_stored;
    pthread_mutex_unlock(&ps->mu);
    return n;
}

// Decompressed bytes from `out` until a point would be far enough from the last one (0: a
// point may stand at out); UINT64_MAX when none are kept.
static uint64_t txs_until_due(txs_points *ps, uint64_t out)
{
    if (!ps) return UINT64_MAX;
    pthread_mutex_lock(&ps->mu);
    const uint64_t due = (ps->count == 0 ? 0 : ps->list[ps->count - 1].out) + ps->spacing;
    pthread_mutex_unlock(&ps->mu);
    return out >= due ? 0 : due - out;
}

static bool txs_point_due(txs_points *ps, uint64_t out)
{
    return out > 0 && txs_until_due(ps, out) == 0;   // the data's start is always a place to begin
}

// Keeps a point (its window, when it has one, is copied); every other point goes when the list
// is full.
static void txs_add_point(txs_points *ps, const txs_point &p, const unsigned char *window, uint32_t window_size)
{
    if (!txs_point_due(ps, p.out)) return;
    txs_point q = p;
    q.window = nullptr;
    q.window_size = q.window_stored = 0;
    if (p.kind == TXS_POINT_WINDOW && window_size > 0) {
        uLongf room = compressBound(window_size);
        unsigned char *packed = (unsigned char *)malloc(room);
        if (!packed) return;   // no memory: decoding goes back to an earlier point
        const bool smaller = compress2(packed, &room, window, window_size, 1) == Z_OK && room < window_size;
        q.window_stored = smaller ? (uint32_t)room : window_size;
        q.window = (unsigned char *)malloc(q.window_stored);
        if (q.window) memcpy(q.window, smaller ? packed : window, q.window_stored);
        free(packed);
        if (!q.window) return;
        q.window_size = window_size;
    }
    pthread_mutex_lock(&ps->mu);
    if (ps->count == TXS_MAX_POINTS) {
        size_t kept = 0;
        for (size_t k = 0; k < ps->count; ++k) {
            if (k % 2 == 0) ps->list[kept++] = ps->list[k];
            else free(ps->list[k].window);
        }
        ps->count = kept;
        ps->spacing *= 2;
    }
    const bool far_enough = ps->count == 0 || q.out >= ps->list[ps->count - 1].out + ps->spacing;
    if (far_enough) ps->list[ps->count++] = q;
    pthread_mutex_unlock(&ps->mu);
    if (!far_enough) free(q.window);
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
    bool follow;          // a followed file: the end of the input is a pause
    char *path;           // its name, owned
    int watch_fd;         // its inotify watch, -1 for none
    txs_follow_state watched; // the followed file as read so far
    uint64_t file_offset; // compressed bytes read from the descriptor
    int restart_pending;  // TXS_RESTART_* to hand on with the next block
    // codec
    z_stream z;
    ZSTD_DCtx *zd;
    lzma_stream xz;
    size_t zstd_want;  // zstd: the input its next call asks for
    bool codec_ready, at_boundary, output_pending;
    uint64_t produced; // decompressed bytes queued so far
    // restart points
    txs_points *points;        // where they go; null when none are kept
    txs_point start;           // where decoding began (kind TXS_POINT_START at 0: the data's start)
    bool raw;                  // gzip: within a member begun at a window point (raw deflate)
    bool in_trailer;           // raw: the deflate data has ended; its trailer is being read
    uint32_t crc, length;      // raw: the member's CRC-32 and length so far
    unsigned char trailer[8];
    int trailer_got;
    unsigned char *window;     // room for a window being kept
    // xz from a block: the blocks of its stream one after another, then the stream decoder
    int xz_mode;               // TXS_XZ_*
    lzma_index_iter xz_iter;   // the block being decoded
    lzma_block xz_block;
    lzma_filter xz_filters[LZMA_FILTERS_MAX + 1];
    unsigned char xz_header[LZMA_BLOCK_HEADER_SIZE_MAX];
    uint32_t xz_header_got;
    uint64_t xz_skip;          // bytes to pass over: the stream's index, footer and padding
    bool xz_at_end;            // after them, the end of the file
    bool xz_mismatch;          // a block differs from the index: told at the stream's end
    uint64_t xz_file_size;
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
        d->zstd_want = txs_zstd_frame_prefix;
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

// xz decoding begun at a block: the stream decoder (after the stream's end), a block header
// being read, a block's data, or what follows the stream's last block being passed over.
enum { TXS_XZ_STREAM = 0, TXS_XZ_HEADER, TXS_XZ_BLOCK, TXS_XZ_SKIP };

// Starts the codec at the decoder's start point (the data's start, or a restart point).
static bool txs_codec_start_at(txs_decoder *d)
{
    const txs_point &p = d->start;
    d->produced = p.out;
    if (p.out == 0) return txs_codec_start(d);
    d->file_offset = p.in;
    if (p.kind == TXS_POINT_XZ_BLOCK) {
        struct stat st;
        if (!d->points || !d->points->xz_index || fstat(d->fd, &st) != 0) return false;
        lzma_index_iter_init(&d->xz_iter, d->points->xz_index);
        if (lzma_index_iter_locate(&d->xz_iter, p.out) || d->xz_iter.block.compressed_file_offset != p.in) return false;
        d->xz = LZMA_STREAM_INIT;
        d->codec_ready = true;
        d->xz_mode = TXS_XZ_HEADER;
        d->xz_file_size = (uint64_t)st.st_size;
        return true;
    }
    if (p.kind == TXS_POINT_START) {
        // A member or frame begins here: the codec starts as at the data's start, and the data
        // could end here.
        if (!txs_codec_start(d)) return false;
        d->at_boundary = true;
        return true;
    }
    unsigned char window[TXS_WINDOW];
    uLongf size = sizeof window;
    if (p.window_stored == p.window_size) {
        if (p.window_size > 0) memcpy(window, p.window, p.window_size);
        size = p.window_size;
    } else if (uncompress(window, &size, p.window, p.window_stored) != Z_OK || size != p.window_size) return false;
    unsigned char before = 0;
    if (p.bits > 0 && pread(d->fd, &before, 1, (off_t)p.in - 1) != 1) return false;
    memset(&d->z, 0, sizeof d->z);
    if (inflateInit2(&d->z, -15) != Z_OK) return false;
    d->codec_ready = true;
    if ((p.bits > 0 && inflatePrime(&d->z, p.bits, before >> (8 - p.bits)) != Z_OK) ||
        (size > 0 && inflateSetDictionary(&d->z, window, (uInt)size) != Z_OK))
        return false;
    d->raw = true;
    d->crc = p.crc;
    d->length = p.length;
    return true;
}

// The options that a block header's filters were given (lzma_block_header_decode allocates them).
static void txs_xz_free_filters(txs_decoder *d)
{
    for (lzma_filter &f : d->xz_filters) {
        free(f.options);
        f.options = nullptr;
        f.id = LZMA_VLI_UNKNOWN;
    }
}

// xz from a block: one step of the block mode (header, block data, or the bytes passed over
// after the stream's last block). Returns false on a fault (then set).
static bool txs_xz_block_step(txs_decoder *d, unsigned char *out, size_t room, size_t *used, size_t *made)
{
    if (d->xz_mode == TXS_XZ_SKIP && d->xz_skip == 0 && d->xz_at_end) {
        *used = d->in_len;   // past the file's end as it was indexed
        return true;
    }
    if (d->in_len == 0 && d->xz_mode != TXS_XZ_BLOCK) {
        if (!d->input_ended) return true;
        txs_set_fault(d, EIO, txs_lzma_text(LZMA_BUF_ERROR));
        return false;
    }
    if (d->xz_mode == TXS_XZ_SKIP) {
        *used = (size_t)std::min<uint64_t>(d->xz_skip, d->in_len);
        d->xz_skip -= *used;
        if (d->xz_skip > 0 || d->xz_at_end) return true;
        // The next stream: the stream decoder as at the data's start.
        if (lzma_stream_decoder(&d->xz, txs_xz_memlimit, LZMA_CONCATENATED) != LZMA_OK) {
            txs_set_fault(d, ENOMEM, txs_lzma_text(LZMA_MEM_ERROR));
            return false;
        }
        d->xz_mode = TXS_XZ_STREAM;
        return true;
    }
    if (d->xz_mode == TXS_XZ_HEADER) {
        if (d->xz_header_got == 0 && d->in_pos[0] == 0) {
            txs_set_fault(d, EIO, txs_lzma_text(LZMA_DATA_ERROR));   // the index, where a block should be
            return false;
        }
        const uint32_t size = d->xz_header_got ? lzma_block_header_size_decode(d->xz_header[0])
                                               : lzma_block_header_size_decode(d->in_pos[0]);
        *used = (size_t)std::min<uint64_t>(size - d->xz_header_got, d->in_len);
        memcpy(d->xz_header + d->xz_header_got, d->in_pos, *used);
        d->xz_header_got += (uint32_t)*used;
        if (d->xz_header_got < size) return true;
        d->xz_header_got = 0;
        txs_xz_free_filters(d);
        d->xz_block = lzma_block{};
        d->xz_block.version = 1;
        d->xz_block.header_size = size;
        d->xz_block.check = d->xz_iter.stream.flags->check;
        d->xz_block.filters = d->xz_filters;
        lzma_ret r = lzma_block_header_decode(&d->xz_block, nullptr, d->xz_header);
        if (r == LZMA_OK && lzma_raw_decoder_memusage(d->xz_filters) > txs_xz_memlimit) r = LZMA_MEMLIMIT_ERROR;
        if (r == LZMA_OK) r = lzma_block_decoder(&d->xz, &d->xz_block);
        if (r != LZMA_OK) {
            txs_set_fault(d, r == LZMA_MEM_ERROR ? ENOMEM : EIO, txs_lzma_text(r));
            return false;
        }
        d->xz_mode = TXS_XZ_BLOCK;
        return true;
    }
    d->xz.next_in = d->in_pos;
    d->xz.avail_in = d->in_len;
    d->xz.next_out = out;
    d->xz.avail_out = room;
    lzma_ret r = lzma_code(&d->xz, d->input_ended ? LZMA_FINISH : LZMA_RUN);
    *used = (size_t)(d->xz.next_in - d->in_pos);
    *made = (size_t)(d->xz.next_out - out);
    d->output_pending = d->xz.avail_out == 0;
    if (r == LZMA_BUF_ERROR && !d->input_ended) return true;
    if (r != LZMA_OK && r != LZMA_STREAM_END) {
        d->produced += *made;
        txs_set_fault(d, r == LZMA_MEM_ERROR ? ENOMEM : EIO, txs_lzma_text(r));
        d->produced -= *made;   // txs_decode counts them
        return false;
    }
    if (r == LZMA_OK) return true;
    d->output_pending = false;
    if (lzma_block_unpadded_size(&d->xz_block) != d->xz_iter.block.unpadded_size ||
        d->xz_block.uncompressed_size != d->xz_iter.block.uncompressed_size)
        d->xz_mismatch = true;
    txs_xz_free_filters(d);
    const lzma_index_iter block_done = d->xz_iter;
    if (block_done.block.number_in_stream < block_done.stream.block_count &&
        !lzma_index_iter_next(&d->xz_iter, LZMA_INDEX_ITER_BLOCK)) {
        d->xz_mode = TXS_XZ_HEADER;
        return true;
    }
    d->xz_iter = block_done;
    if (d->xz_mismatch) {
        d->produced += *made;
        txs_set_fault(d, EIO, txs_lzma_text(LZMA_DATA_ERROR));
        d->produced -= *made;
        return false;
    }
    // The stream's index, footer and padding were checked when the index was read.
    const uint64_t here = d->file_offset - (d->in_len - *used);
    const uint64_t next = d->xz_iter.stream.compressed_offset + d->xz_iter.stream.compressed_size + d->xz_iter.stream.padding;
    d->xz_skip = next > here ? next - here : 0;
    d->xz_at_end = next >= d->xz_file_size;
    d->xz_mode = TXS_XZ_SKIP;
    return true;
}

static void txs_codec_end(txs_decoder *d)
{
    if (!d->codec_ready) {
        txs_xz_free_filters(d);
        return;
    }
    switch (d->format) {
    case TXS_GZIP: inflateEnd(&d->z); break;
    case TXS_ZSTD: ZSTD_freeDCtx(d->zd); break;
    case TXS_XZ: lzma_end(&d->xz); break;
    default: break;
    }
    d->codec_ready = false;
    txs_xz_free_filters(d);   // after the block decoder that used them
}

// One decoding step from the pending input into out[0, room). Returns the bytes produced; on a
// fault (then set) they are the bytes decoded before it, which still go on to the reader. Sets output_pending when the codec may hold more output without
// further input, and at_boundary when the data could end here.
static long txs_decode(txs_decoder *d, unsigned char *out, size_t room)
{
    size_t made = 0, used = 0;
    txs_point point = {};
    bool want_point = false;   // a restart point stands after this step's bytes (or at point.in)
    switch (d->format) {
    case TXS_GZIP: {
        if (d->at_boundary && d->in_len > 0) {
            // the next member of concatenated gzip data
            if (d->raw) inflateReset2(&d->z, 15 + 16);
            else inflateReset(&d->z);
            d->raw = false;
            d->at_boundary = false;
            point.kind = TXS_POINT_START;
            point.in = d->file_offset - d->in_len;
            point.out = d->produced;
            want_point = true;
            break;   // the member is decoded from the next step on
        }
        if (d->at_boundary) break;
        if (d->in_trailer) {
            // After raw deflate data: the member's CRC-32 and length, little-endian.
            const int take = (int)std::min<size_t>((size_t)(8 - d->trailer_got), d->in_len);
            memcpy(d->trailer + d->trailer_got, d->in_pos, (size_t)take);
            const int had = d->trailer_got;
            d->trailer_got += take;
            used = (size_t)take;
            auto le32 = [&](int at) {
                return (uint32_t)d->trailer[at] | (uint32_t)d->trailer[at + 1] << 8 |
                       (uint32_t)d->trailer[at + 2] << 16 | (uint32_t)d->trailer[at + 3] << 24;
            };
            if (had < 4 && d->trailer_got >= 4 && le32(0) != d->crc) {
                txs_set_fault(d, EIO, "incorrect data check");
                return 0;
            }
            if (d->trailer_got == 8) {
                if (le32(4) != d->length) {
                    txs_set_fault(d, EIO, "incorrect length check");
                    return 0;
                }
                d->in_trailer = false;
                d->at_boundary = true;
            }
            break;
        }
        // Once the spacing has been decoded since the last point, inflate stops at the next
        // block boundary, where a point can be kept; until then it decodes no further than that.
        const uint64_t until = txs_until_due(d->points, d->produced);
        const bool due = until == 0;
        d->z.next_in = (Bytef *)d->in_pos;
        d->z.avail_in = (uInt)std::min<size_t>(d->in_len, 1u << 30);
        d->z.next_out = out;
        d->z.avail_out = (uInt)std::min<uint64_t>(std::min<uint64_t>(room, until == 0 ? room : until), 1u << 30);
        int r = inflate(&d->z, due ? Z_BLOCK : Z_NO_FLUSH);
        used = (size_t)(d->z.next_in - d->in_pos);
        made = (size_t)(d->z.next_out - out);
        if (d->raw) {
            d->crc = (uint32_t)crc32(d->crc, out, (uInt)made);
            d->length += (uint32_t)made;
        }
        d->output_pending = d->z.avail_out == 0;
        if (r == Z_STREAM_END && d->raw) {
            d->in_trailer = true;
            d->trailer_got = 0;
            d->output_pending = false;
        } else if (r == Z_STREAM_END) {
            d->at_boundary = true;
            d->output_pending = false;
        } else if (r == Z_OK && due && (d->z.data_type & 128) && !(d->z.data_type & 64)) {
            // At a block boundary that is not the end of the member.
            point.kind = TXS_POINT_WINDOW;
            point.bits = (uint8_t)(d->z.data_type & 7);
            point.crc = d->raw ? d->crc : (uint32_t)d->z.adler;
            point.length = d->raw ? d->length : (uint32_t)d->z.total_out;
            want_point = true;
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
        if (d->at_boundary && d->in_len > 0) {
            point.kind = TXS_POINT_START;   // the next frame begins here
            point.in = d->file_offset - d->in_len;
            point.out = d->produced;
            want_point = true;
        }
        // libzstd leaves the output position where it was when a call fails, so the bytes a
        // call has written before its fault are lost. Each call therefore decodes one block at
        // most: it is given the input asked for (less the next block's header, which comes in a
        // call of its own), and none while it still has output to hand on.
        size_t give = std::min(d->in_len, d->zstd_want > txs_zstd_header ? d->zstd_want - txs_zstd_header : d->zstd_want);
        if (d->output_pending) give = 0;
        ZSTD_inBuffer in = {d->in_pos, give, 0};
        ZSTD_outBuffer ob = {out, std::min(room, ZSTD_DStreamOutSize()), 0};
        size_t r = ZSTD_decompressStream(d->zd, &ob, &in);
        used = in.pos;
        made = ob.pos;
        if (ZSTD_isError(r)) {
            d->produced += made;
            txs_set_fault(d, EIO, ZSTD_getErrorName(r));
            return (long)made;
        }
        d->output_pending = ob.pos == ob.size && r != 0;
        d->zstd_want = r != 0 ? r : txs_zstd_frame_prefix;
        if (r == 0) d->at_boundary = true;
        else if (used > 0 || made > 0) d->at_boundary = false;
        break;
    }
    case TXS_XZ: {
        if (d->xz_mode != TXS_XZ_STREAM) {
            if (!txs_xz_block_step(d, out, room, &used, &made)) {
                d->produced += made;
                return (long)made;
            }
            if (d->xz_mode == TXS_XZ_SKIP && d->xz_skip == 0 && d->xz_at_end) {
                d->at_boundary = true;   // the file ends after the stream
                d->output_pending = false;
            }
            break;
        }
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
    if (want_point && d->points) {
        if (point.kind == TXS_POINT_WINDOW) {
            point.in = d->file_offset - d->in_len;
            point.out = d->produced;
        }
        uInt size = 0;
        if (point.kind == TXS_POINT_WINDOW && (!d->window || inflateGetDictionary(&d->z, d->window, &size) != Z_OK))
            return (long)made;   // no window: no point here
        txs_add_point(d->points, point, d->window, size);
    }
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

// Starts the codec again for a file read anew from its start.
static void txs_restart(txs_decoder *d, int why)
{
    txs_codec_end(d);
    if (!txs_codec_start(d)) txs_set_fault(d, ENOMEM, strerror(ENOMEM));
    d->at_boundary = d->output_pending = false;
    d->in_len = 0;
    d->pre_len = 0;
    d->file_offset = 0;
    d->restart_pending = why;
    txs_forget_tail(&d->watched);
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
            if (txs_rewritten(d->fd, &d->watched, d->file_offset)) {
                // Truncated and written again: these bytes are the new data's, past its start.
                lseek(d->fd, 0, SEEK_SET);
                txs_restart(d, TXS_RESTART_SHORTER);
                return TXS_INPUT_PAUSE;
            }
            txs_keep_tail(&d->watched, d->in, (size_t)r);
        }
        if (d->follow) d->watched.reached_end = (size_t)r < txs_in_size;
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
    if (txs_wait_change(d->watch_fd, d->wake[0])) return false;
    int unreadable;
    if (int why = txs_changed(d->fd, d->path, d->file_offset, &d->watch_fd, &d->watched, &unreadable)) txs_restart(d, why);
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
    size_t filled = 0;
    while (filled < d->slot_size && !d->fault) {
        if (d->in_len == 0 && !d->output_pending) {
            if (d->input_ended) {
                if (d->format != TXS_XZ || d->at_boundary) break; // xz still has to finish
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

unsigned char *txs_block_new(size_t bytes)
{
    const size_t page = 4096;
    return (unsigned char *)aligned_alloc(page, (bytes + page - 1) / page * page);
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
    free(d->window);
    free(d->path);
    if (d->watch_fd >= 0) close(d->watch_fd);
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
    d->watch_fd = -1;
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
    d->file_offset = src->file_offset;
    d->follow = src->follow;
    d->watched = src->watched;
    if (src->fd >= 0 && src->points) {
        d->points = src->points;
        if (src->start) d->start = *src->start;
        if (d->format == TXS_GZIP) d->window = (unsigned char *)malloc(TXS_WINDOW);
    }
    bool ok = txs_codec_start_at(d) && pipe2(d->wake, O_CLOEXEC) == 0;
    if (src->start) {
        // The copy of its window was for the codec's start only.
        free(src->start->window);
        free(src->start);
        src->start = nullptr;
        d->start.window = nullptr;
    }
    if (ok && d->follow) {
        ok = (d->path = strdup(src->follow_path)) != nullptr;
        d->watch_fd = txs_watch(d->path);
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
static long txs_decoder_read(txt_source *src, unsigned char **buf, size_t cap, bool wait)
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
            txs_tell_unreadable(src->follow_path, err);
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
    return txs_decoder_read(src, buf, cap, wait);
}

// ---------------------------------------------------------------------------------------------
// The plain sources and the choice between them

void txs_init_fd(txt_source *src, int fd)
{
    memset(src, 0, sizeof *src);
    src->fd = fd;
    src->inotify_fd = -1;
}

void txs_init_memory(txt_source *src, const void *data, size_t size)
{
    memset(src, 0, sizeof *src);
    src->fd = -1;
    src->inotify_fd = -1;
    src->mem = (const unsigned char *)data;
    src->mem_left = data ? size : 0;
    src->drained = src->mem_left == 0;
}

// The stand-in txs_absent_stand_in made (one a process: a run follows one drawlog).
static bool txs_stand_in_made = false;
static uint64_t txs_stand_in_dev, txs_stand_in_ino;

int txs_absent_stand_in(void)
{
    int fd = memfd_create("quadrel-awaited", MFD_CLOEXEC);
    struct stat st;
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    txs_stand_in_made = true;
    txs_stand_in_dev = (uint64_t)st.st_dev;
    txs_stand_in_ino = (uint64_t)st.st_ino;
    return fd;
}

bool txs_follow(txt_source *src, const char *path)
{
    struct stat st;
    if (src->fd < 0 || fstat(src->fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    src->follow_path = strdup(path);
    if (!src->follow_path) return false;
    src->follow = true;
    src->inotify_fd = txs_watch(path); // -1 while the name holds nothing: its waits poll
    src->watched.awaited = txs_stand_in_made && (uint64_t)st.st_dev == txs_stand_in_dev &&
                           (uint64_t)st.st_ino == txs_stand_in_ino;
    return true;
}

// At the end of a followed plain file: reads it anew when it was replaced or became shorter.
static bool txs_plain_restart(txt_source *src)
{
    int unreadable;
    int why = txs_changed(src->fd, src->follow_path, src->file_offset, &src->inotify_fd, &src->watched, &unreadable);
    if (unreadable) txs_tell_unreadable(src->follow_path, unreadable);
    if (!why) return false;
    src->file_offset = 0;
    if (src->watched.awaited) {
        // The awaited file has come: nothing was read before it, so nothing is counted anew.
        assert(why == TXS_RESTART_REPLACED);
        src->watched.awaited = false;
        return true;
    }
    src->restarted = true;
    src->restart_kind = why;
    ++src->restarts;
    return true;
}

// After a read of n > 0 bytes (of `asked`) from a followed plain file: false when the file
// turned out to be written anew (the bytes are dropped and it is read from its start, as a
// file that became shorter).
static bool txs_plain_took(txt_source *src, const unsigned char *data, size_t n, size_t asked)
{
    if (!src->follow) return true;
    if (txs_rewritten(src->fd, &src->watched, src->file_offset)) {
        lseek(src->fd, 0, SEEK_SET);
        txs_forget_tail(&src->watched);
        src->file_offset = 0;
        src->restarted = true;
        src->restart_kind = TXS_RESTART_SHORTER;
        ++src->restarts;
        return false;
    }
    txs_keep_tail(&src->watched, data, n);
    src->watched.reached_end = n < asked;
    return true;
}

// Reads the first bytes of a descriptor until they tell the format (or the data ends; a
// followed file's data ends only when the reader stops). Returns 1 when told, 0 on a read error
// (error_number set), TXS_NOTHING_YET when a followed file has too few bytes and wait is false.
static int txs_sniff_fd(txt_source *src, bool wait)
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
            if (!src->follow) break;
            src->watched.reached_end = true;
            if (txs_plain_restart(src)) {
                src->pre_len = 0;
                continue;
            }
            if (!wait) return TXS_NOTHING_YET;
            if (txs_reader_wait(src)) {
                src->stopped = true;
                break;
            }
            continue;
        }
        if (!txs_plain_took(src, src->pre + src->pre_len, (size_t)r, TXS_MAGIC - src->pre_len)) {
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

long txs_read(txt_source *src, unsigned char **buf, size_t cap, size_t guard, bool wait)
{
    if (src->reason[0] || (src->error_number && !src->dec && src->sniffed)) return -1;
    if (src->stopped && src->pre_pos >= src->pre_len) return 0;
    if (!src->sniffed) {
        if (src->fd >= 0) {
            int told = txs_sniff_fd(src, wait);
            if (told == TXS_NOTHING_YET) return TXS_NOTHING_YET;
            src->sniffed = true;
            if (!told) return -1;
        } else {
            src->sniffed = true;
            src->format = txs_sniff(src->mem, src->mem_left);
        }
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
    }
    if (src->dec) return txs_decoder_read(src, buf, cap, wait);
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
    if (src->stopped) return 0;
    for (;;) {
        ssize_t r = read(src->fd, *buf, cap);
        if (r > 0) {
            if (!txs_plain_took(src, *buf, (size_t)r, cap)) continue;
            src->file_offset += (uint64_t)r;
            return (long)r;
        }
        if (r == 0) {
            // The end of the data, or of what a followed file's writer has written so far.
            if (!src->follow) return 0;
            src->watched.reached_end = true;
            if (txs_plain_restart(src)) continue;
            if (!wait) return TXS_NOTHING_YET;
            if (txs_reader_wait(src)) {
                src->stopped = true;
                return 0;
            }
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

bool txs_reads_at(const txt_source *src)
{
    return src->sniffed && src->format == TXS_PLAIN && !src->dec && !src->follow && !src->stopped &&
           src->pre_pos >= src->pre_len && !src->reason[0] && !src->error_number;
}

long txs_read_at(const txt_source *src, unsigned char *buf, size_t n, uint64_t at, int *err)
{
    if (src->fd < 0) {
        if (at >= src->mem_left) return 0;
        const size_t k = std::min(n, (size_t)(src->mem_left - at));
        memcpy(buf, src->mem + at, k);
        return (long)k;
    }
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

void txs_skip(txt_source *src, uint64_t n)
{
    if (src->fd < 0) {
        src->mem += n;
        src->mem_left -= n;
        src->drained = src->mem_left == 0;
        return;
    }
    if (n && lseek(src->fd, (off_t)n, SEEK_CUR) < 0) src->error_number = errno;
    src->file_offset += n;
}

bool txs_restart_at(txt_source *src, uint64_t offset, uint64_t *from)
{
    txs_xz_points(src);
    txs_points *ps = src->points;
    const txs_format format = src->format;
    const bool told = src->sniffed;
    const int fd = src->fd;
    src->points = nullptr;   // not freed with the decoder
    txs_close(src);
    txs_init_fd(src, fd);
    src->points = ps;
    *from = 0;
    // A copy of the point, window and all: another source that shares the points may let it go
    // meanwhile (when they are thinned).
    txs_point *p = nullptr;
    if (ps && told && format != TXS_PLAIN) {
        pthread_mutex_lock(&ps->mu);
        const long k = txs_find_point(ps, offset);
        if (k >= 0 && (p = (txs_point *)malloc(sizeof *p)) != nullptr) {
            *p = ps->list[k];
            p->window = nullptr;
            if (p->window_stored > 0 && (p->window = (unsigned char *)malloc(p->window_stored)) != nullptr)
                memcpy(p->window, ps->list[k].window, p->window_stored);
            if (p->window_stored > 0 && !p->window) {
                free(p);
                p = nullptr;   // no memory: from the start
            }
        }
        pthread_mutex_unlock(&ps->mu);
    }
    if (!p) return lseek(fd, 0, SEEK_SET) >= 0;   // from the start, its format told again
    if (lseek(fd, (off_t)p->in, SEEK_SET) < 0) {
        free(p->window);
        free(p);
        return false;
    }
    src->start = p;
    src->sniffed = true;
    src->format = format;
    src->file_offset = p->in;
    *from = p->out;
    return true;
}

void txs_close(txt_source *src)
{
    txs_decoder_free(src->dec);
    src->dec = nullptr;
    txs_points_free(src->points);
    src->points = nullptr;
    if (src->start) free(src->start->window);
    free(src->start);
    src->start = nullptr;
    if (src->inotify_fd >= 0) close(src->inotify_fd);
    src->inotify_fd = -1;
    free((void *)src->follow_path);
    src->follow_path = nullptr;
}
