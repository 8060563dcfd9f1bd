// text_stream.cpp: the buffered text stream of text_stream.h: opening and closing, blocks and
// their refill, lines and columns, white space, the end of the data, and going back to a place
// read before (txt_resume_here, txt_seek).
// Blocks come from the stream's source (text_source.h: read(2), a memory array, or decompressed),
// are cleaned once on arrival (CR removed, cut at 0x1A) and followed by zero guard bytes, so the
// scanners run over memory without bounds tests, 8 bytes at a time. The numbers are read by
// text_number.cpp and text_scan.cpp, the next block read ahead by text_prefetch.cpp.
#include "text_stream_internal.h"

#include "env.h"
#include "fail.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------------------------
// Opening, closing, refilling

// ---------------------------------------------------------------------------------------------
// Opening, closing, refilling

static txt_stream *txt_make(const char *name, size_t block)
{
    if (block == 0) block = TXT_BLOCK;
    txt_stream *s = (txt_stream *)calloc(1, sizeof(txt_stream));
    if (!s) return NULL;
    s->name = strdup(name ? name : "<memory>");
    s->buf = txs_block_new(block + txt_guard);
    if (!s->name || !s->buf) {
        free(s->name);
        free(s->buf);
        free(s);
        errno = ENOMEM;
        return NULL;
    }
    memset(s->buf, 0, txt_guard);
    s->fd = -1;
    txs_init_memory(&s->source, nullptr, 0);
    s->cap = block;
    s->pos = s->end = s->buf;
    s->mark = s->buf;
    s->line = 1;
    s->column = 1;
    static std::atomic<uint64_t> opened{0};
    s->serial = opened.fetch_add(1, std::memory_order_relaxed) + 1;
    return s;
}

txt_stream *txt_open_sized(const char *path, size_t block)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return NULL;
    return txt_open_fd(fd, path, block);
}

txt_stream *txt_open_fd(int fd, const char *name, size_t block)
{
    // A directory opens but cannot be read as text: refuse it here, like a missing file.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return NULL;
    }
    txt_stream *s = txt_make(name, block);
    if (!s) {
        int e = errno;
        close(fd);
        errno = e;
        return NULL;
    }
    s->fd = fd;
    txs_init_fd(&s->source, fd);
#ifdef POSIX_FADV_SEQUENTIAL
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return s;
}

txt_stream *txt_open(const char *path) { return txt_open_sized(path, TXT_BLOCK); }

txt_stream *txt_open_memory_sized(const void *data, size_t size, const char *name, size_t block)
{
    if (block == 0) block = std::max<size_t>(std::min<size_t>(size, TXT_BLOCK), 16);
    txt_stream *s = txt_make(name ? name : "<memory>", block);
    if (!s) return NULL;
    txs_init_memory(&s->source, data, size);
    return s;
}

txt_stream *txt_open_memory(const void *data, size_t size, const char *name)
{
    return txt_open_memory_sized(data, size, name, 0);
}

void txt_close(txt_stream *s)
{
    if (!s) return;
    txs_close(&s->source); // the decoder stops before its descriptor goes
    if (s->fd >= 0) close(s->fd);
    free(s->buf);
    free(s->ahead_buf);
    free(s->name);
    free(s);
}

bool txt_set_name(txt_stream *s, const char *name)
{
    char *copy = strdup(name);
    if (!copy) return false;
    free(s->name);
    s->name = copy;
    return true;
}

// Advances (line, column) over the bytes [from, to).
static void txt_count(long *line, long *column, const unsigned char *from, const unsigned char *to)
{
    if (from >= to) return;
    const unsigned char *last = (const unsigned char *)memrchr(from, '\n', (size_t)(to - from));
    if (!last) {
        *column += (long)(to - from);
        return;
    }
    *line += (long)txt_count_lf(from, last + 1);
    *column = (long)(to - last);
}

uint64_t txt_tell(const txt_stream *s)
{
    uint64_t unread = (uint64_t)(s->end - s->pos);
    return s->taken > unread ? s->taken - unread : 0;
}

void txt_where(const txt_stream *s, long *line, long *column)
{
    long l = s->line, c = s->column;
    txt_count(&l, &c, s->mark, s->pos);
    *line = l;
    *column = c;
}

void (*txt_on_interrupt)(void) = nullptr;
bool (*txt_on_wait)(int ms) = nullptr;

int txt_fd(const txt_stream *s) { return s->fd; }
bool txt_compressed(const txt_stream *s) { return s->source.sniffed && s->source.format != TXS_PLAIN; }
bool txt_followed(const txt_stream *s) { return s->source.follow; }
bool txt_stopped(const txt_stream *s) { return s->source.stopped; }
unsigned txt_restarts(const txt_stream *s) { return s->source.restarts; }
unsigned txt_lenient(const txt_stream *s) { return s->lenient; }
void txt_set_lenient(txt_stream *s, unsigned flags) { s->lenient = (uint8_t)flags; }
bool txt_eof(const txt_stream *s) { return s->eof; }
bool txt_error(const txt_stream *s) { return s->error; }
int txt_error_number(const txt_stream *s) { return s->error_number; }
const char *txt_name(const txt_stream *s) { return s->name; }
txt_source *txt_source_of(txt_stream *s) { return &s->source; }

txt_block_view txt_view_block(const txt_stream *s)
{
    return {s->pos, s->end, s->buf, s->block_start, s->serial, s->block_serial, s->cap};
}

void txt_block_take(txt_stream *s, const unsigned char *to)
{
    assert(to >= s->pos && to <= s->end);
    s->pos = s->buf + (to - s->buf);
}

bool txt_follow(txt_stream *s)
{
    return txs_follow(&s->source, s->name);
}

// Cleans the n bytes just read into buf: cut at a Ctrl-Z (the data ends there: nothing after it
// is ever read; *ctrl_z is then set), carriage returns removed wherever they stand. Returns the
// bytes left.
size_t txt_clean_block(unsigned char *buf, size_t n, bool *ctrl_z)
{
    if (unsigned char *z = (unsigned char *)memchr(buf, 0x1A, n)) {
        n = (size_t)(z - buf);
        *ctrl_z = true;
    }
    // Looked for first: most files have none.
    if (unsigned char *cr = (unsigned char *)memchr(buf, '\r', n)) {
        unsigned char *w = cr, *r = cr + 1, *stop = buf + n;
        while (r < stop) {
            unsigned char *next = (unsigned char *)memchr(r, '\r', (size_t)(stop - r));
            size_t len = (size_t)((next ? next : stop) - r);
            memmove(w, r, len);
            w += len;
            r += len + (next ? 1 : 0);
        }
        n = (size_t)(w - buf);
    }
    return n;
}

// txt_clean_block on the stream's block: a Ctrl-Z ends the data.
static size_t txt_clean(txt_stream *s, size_t n)
{
    bool ctrl_z = false;
    n = txt_clean_block(s->buf, n, &ctrl_z);
    if (ctrl_z) s->at_end = true;
    return n;
}

// Replaces the (fully consumed) block with the next one. Returns false when no data is left;
// the caller decides whether that sets the end-of-file indicator. A followed stream waits for
// data unless wait is false; then false with at_end clear means that none has come yet.
static bool txt_refill(txt_stream *s, bool wait = true)
{
    if (s->ahead && s->ahead_mark == s->mark) {
        // Counted ahead from a zero column: lines added, and the column set when a line ended.
        s->line += s->ahead_line;
        s->column = s->ahead_line ? s->ahead_column : s->column + s->ahead_column;
    } else {
        txt_count(&s->line, &s->column, s->mark, s->end);
    }
    s->pos = s->end = s->buf;
    s->mark = s->buf;
    while (!s->at_end) {
        long r;
        const bool ahead = s->ahead;
        s->block_serial = ahead ? s->ahead_serial : 0;
        if (ahead) {
            // Read ahead already: the buffers change places.
            std::swap(s->buf, s->ahead_buf);
            r = s->ahead_len;
            s->ahead = false;
        } else {
            if (s->want_cap > s->cap && txt_reads_ahead(s)) txt_take_grown_block(s);
            r = txs_read(&s->source, &s->buf, s->cap, txt_guard, wait);
        }
        s->pos = s->end = s->buf; // the source may have handed over another block
        s->mark = s->buf;
        if (r == TXS_NOTHING_YET) {
            memset(s->end, 0, txt_guard);
            return false;
        }
        if (s->source.restarted) {
            // A followed file read anew: its bytes are counted from its start.
            s->source.restarted = false;
            fail_warn(txt_name(s), 0, 0, s->source.restart_kind == 2
                                             ? "the file was replaced; reading the new one from its start"
                                             : "the file became shorter than what was read; reading it again from its start");
            s->line = 1;
            s->column = 1;
            s->taken = 0;
        }
        if (r < 0) {
            s->error = true;
            s->error_number = s->source.error_number;
            s->at_end = true;
            r = 0;
        } else if (r == 0 || s->source.drained) {
            s->at_end = true; // a memory array's end is known at once: no empty read needed
        }
        s->block_start = s->taken;
        s->taken += (size_t)r;
        size_t n;
        if (ahead && r > 0) {
            n = s->ahead_clean;
            if (s->ahead_ctrl_z) s->at_end = true;
        } else {
            n = txt_clean(s, (size_t)r);
        }
        s->end = s->buf + n;
        memset(s->end, 0, txt_guard);
        if (n > 0) return true;
    }
    memset(s->end, 0, txt_guard);
    return false;
}

// At the end of the block: refills, or marks the end of data. True when a byte is available.
bool txt_more(txt_stream *s)
{
    if (s->pos < s->end) return true;
    if (txt_refill(s)) return true;
    if (!s->error) s->eof = true;
    return false;
}

// txt_more for skipping white space: a followed stream takes only the data that has come, so
// that what is complete is returned without waiting for what follows it.
static bool txt_more_now(txt_stream *s)
{
    if (s->pos < s->end) return true;
    if (!s->source.follow) return txt_more(s);
    if (txt_refill(s, false)) return true;
    if (s->at_end && !s->error) s->eof = true;
    return false;
}

int txt_peek(txt_stream *s)
{
    return txt_more(s) ? *s->pos : -1;
}

int txt_read_byte(txt_stream *s)
{
    return txt_more(s) ? *s->pos++ : -1;
}

void txt_describe_stop(txt_stream *s, txt_stop *out)
{
    out->offset = 0;
    if (s->error) {
        out->kind = TXT_STOP_ERROR;
        if (s->source.reason[0]) {
            snprintf(out->text, sizeof out->text, "%s", s->source.reason);
            out->offset = s->source.fault_offset;
        } else {
            snprintf(out->text, sizeof out->text, "%s", strerror(s->error_number));
            out->offset = txt_tell(s);
        }
        return;
    }
    int c = txt_peek(s);
    if (c < 0) {
        out->kind = TXT_STOP_END;
        snprintf(out->text, sizeof out->text, "the end of the file");
        return;
    }
    out->kind = TXT_STOP_BYTE;
    // Blanks, control bytes and bytes above ASCII go as hex: as a character they would be lost
    // or garble the line.
    if (c > 0x20 && c < 0x7F) snprintf(out->text, sizeof out->text, "'%c'", c);
    else snprintf(out->text, sizeof out->text, "byte 0x%02X", (unsigned)c);
}

// Lenient white space: blanks, '#' to the end of the line, and with TXT_LENIENT_SEPARATORS ','
// and ';'. Returns the line ends passed (the one ending a comment included).
[[gnu::noinline]] static size_t txt_skip_lenient(txt_stream *s)
{
    const bool separators = (s->lenient & TXT_LENIENT_SEPARATORS) != 0;
    size_t lf = 0;
    bool comment = false;
    for (;;) {
        unsigned char *p = s->pos;
        for (; p < s->end; ++p) {
            unsigned c = *p;
            if (c == '\n') {
                comment = false;
                ++lf;
            } else if (!comment && !txt_is_space(c)) {
                if (c == '#') comment = true;
                else if (!(separators && (c == ',' || c == ';'))) break;
            }
        }
        s->pos = p;
        if (p < s->end) return lf;
        if (!(comment ? txt_more(s) : txt_more_now(s))) return lf; // a comment is skipped whole
    }
}

void txt_skip_space(txt_stream *s)
{
    if (s->lenient) [[unlikely]] {
        txt_skip_lenient(s);
        return;
    }
    for (;;) {
        unsigned char *p = s->pos;
        while (txt_is_space(*p)) ++p;
        s->pos = p;
        if (p < s->end) return;
        if (!txt_more_now(s)) return;
    }
}

size_t txt_skip_space_lines(txt_stream *s)
{
    if (s->lenient) return txt_skip_lenient(s);
    size_t lf = 0;
    for (;;) {
        unsigned char *p = s->pos;
        while (txt_is_space(*p)) lf += *p++ == '\n';
        s->pos = p;
        if (p < s->end) return lf;
        if (!txt_more_now(s)) return lf;
    }
}

// Skips white space up to a byte that is not white space, waiting for it on a followed stream
// (whose txt_skip_space stops where the data that has come ends). False at the end of the data.
bool txt_skip_to_data(txt_stream *s)
{
    for (;;) {
        txt_skip_space(s);
        if (s->pos < s->end) return true;
        if (!txt_more(s)) return false;
    }
}

int txt_read_char(txt_stream *s)
{
    if (!txt_skip_to_data(s)) return -1;
    return *s->pos++;
}
// Going back to a place read before (txt_resume_here, txt_seek): a frame index of the drawlog
// keeps these, so that a frame read again is read exactly as it was the first time.

static uint32_t txt_saturate(long v)
{
    return v < 0 ? 0u : (uint64_t)v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

txt_resume txt_resume_here(const txt_stream *s)
{
    long line, column;
    txt_where(s, &line, &column);
    txt_resume r;
    r.block = s->block_start;
    r.skip = (uint32_t)(s->pos - s->buf);
    // A followed stream skips white space only as far as it has arrived: at the end of that its
    // block is left empty while the block's start is still the one before, so the place is then
    // the data's next byte itself.
    if (s->source.follow && s->pos == s->end) r.block = s->taken, r.skip = 0;
    r.line = txt_saturate(line);
    r.column = txt_saturate(column);
    return r;
}

bool txt_keep_restart_points(txt_stream *s)
{
    return txs_keep_points(&s->source);
}

bool txt_share_restart_points(txt_stream *s, txt_stream *from)
{
    return txs_share_points(&s->source, &from->source);
}

uint64_t txt_restart_before(txt_stream *s, uint64_t offset)
{
    return txs_point_before(&s->source, offset);
}

bool txt_can_seek(const txt_stream *s)
{
    if (s->source.follow) return false;
    if (s->fd < 0) return !s->source.dec;   // a compressed array is decoded once only
    struct stat st;
    return fstat(s->fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool txt_seek(txt_stream *s, const txt_resume *at)
{
    if (!txt_can_seek(s)) return false;
    txt_source *src = &s->source;
    if (s->ahead) {
        // A block read ahead is dropped; a memory array takes its bytes back, so that where the
        // array's handed-on bytes began is known from what the stream took.
        if (s->fd < 0 && s->ahead_len > 0) {
            src->mem -= s->ahead_len;
            src->mem_left += (size_t)s->ahead_len;
            src->drained = false;
        }
        s->ahead = false;
    }
    s->block_serial = 0;
    s->pos = s->end = s->buf;
    s->mark = s->buf;
    memset(s->end, 0, txt_guard);
    s->at_end = s->eof = s->error = false;
    s->error_number = 0;
    s->block_start = at->block;
    if (s->fd < 0) {
        // An array not looked at yet: compressed, only its start is a place of its text.
        if (!src->sniffed && at->block != 0 && txs_sniff(src->mem, src->mem_left) != TXS_PLAIN) return false;
        // The array's start is where its handed-on bytes began.
        const unsigned char *base = src->mem - s->taken;
        const size_t size = src->mem_left + (size_t)s->taken;
        if (at->block > size) return false;
        src->mem = base + at->block;
        src->mem_left = size - (size_t)at->block;
        src->drained = src->mem_left == 0;
        s->taken = at->block;
    } else if (src->sniffed && src->format == TXS_PLAIN && !src->dec) {
        if (lseek(s->fd, (off_t)at->block, SEEK_SET) < 0) return false;
        src->pre_pos = src->pre_len;
        src->file_offset = at->block;
        src->drained = false;
        src->error_number = 0;
        s->taken = at->block;
    } else {
        // Compressed data (or a file not read yet): decoded again from the last restart point
        // before the block (its start when none is kept), and the bytes before the block
        // dropped; the block's rest is cleaned as a block of its own.
        uint64_t from = 0;
        if (!txs_restart_at(src, at->block, &from)) return false;
        s->taken = from;
        while (s->taken < at->block || at->block == 0) {
            long r = txs_read(src, &s->buf, s->cap, txt_guard);
            if (r <= 0) {
                s->pos = s->end = s->buf;
                s->mark = s->buf;
                if (r == 0 && s->taken == at->block) break;   // the data ends right there
                return false;
            }
            if (s->taken + (uint64_t)r > at->block) {
                const size_t drop = (size_t)(at->block - s->taken);
                memmove(s->buf, s->buf + drop, (size_t)r - drop);
                s->taken += (uint64_t)r;
                const size_t n = txt_clean(s, (size_t)r - drop);
                s->pos = s->buf;
                s->mark = s->buf;
                s->end = s->buf + n;
                memset(s->end, 0, txt_guard);
                break;
            }
            s->taken += (uint64_t)r;
        }
        s->block_start = at->block;
    }
    for (uint32_t left = at->skip; left > 0;) {
        if (s->pos == s->end && !txt_refill(s)) return false;
        const size_t take = std::min<size_t>(left, (size_t)(s->end - s->pos));
        s->pos += take;
        left -= (uint32_t)take;
    }
    s->mark = s->pos;
    s->line = at->line;
    s->column = at->column;
    return true;
}
