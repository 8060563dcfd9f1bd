// drawlog.cpp: the drawlog frame reader. Each call of mtx_read_datos reads the next frame of
// iFilas x iColumnas values from an open text stream and returns it as a new matrix, or NULL when
// the drawlog has no further frame (its end, or text where no number can begin). mtx_read_frame
// also tells how many values of a frame cut by the end of the data were read, for the line
// drw_warn_cut writes; drw_hint_layout looks at the first lines for a width other than -y's.
#include "grilla.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <cmath>
#include <cstring>
#include <cctype>
#include <string>
#ifdef __x86_64__
#include <immintrin.h>
#endif

#include "fail.h"
#include "read_threads.h"
#include "text_block.h"
#include "text_stream.h"

static inline bool drw_is_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

// A warning about line `line` of the stream, written "FILE:LINE: message" (no column: it is about
// the line as a whole).
#define drw_warn_line(f, line, ...) fail_warn(txt_name(f), line, 0, __VA_ARGS__)

// A second stream on the drawlog's file, read from its start, for a look back at text the
// stream has passed: NULL when the file cannot be read again (a pipe, a memory array).
static txt_stream *drw_reopen(txt_stream *f)
{
    if (txt_fd(f) < 0 || !txt_can_seek(f)) return nullptr;
    const std::string path = "/proc/self/fd/" + std::to_string(txt_fd(f));
    txt_stream *t = txt_open(path.c_str());
    if (!t) t = txt_open(txt_name(f));
    if (t) txt_set_lenient(t, txt_lenient(f));
    return t;
}

// What reading that stops at the data's very first byte met, when its first bytes tell a kind of
// file that people give instead of a drawlog: one hint line. Pictures and data files are known by
// their first bytes (netCDF-4 is HDF5); a colour table (-f and -c swapped) by its '[' or '('; a
// header line of names by a line of two or more fields or more before a line that begins with a
// number.
static void drw_hint_first_bytes(txt_stream *f)
{
    const txt_block_view bl = txt_view_block(f);
    if (bl.offset != 0) return;
    for (const unsigned char *p = bl.start; p < bl.pos; ++p)
        if (!drw_is_space(*p)) return; // values or other text came before
    const unsigned char *a = bl.pos;
    const size_t n = (size_t)(bl.end - a);
    auto starts = [&](const char *magic, size_t len) { return n >= len && memcmp(a, magic, len) == 0; };
    static const struct {
        const char *magic;
        size_t len;
        const char *what;
        bool picture;
    } kinds[] = {
        {"\x89PNG", 4, "a PNG picture", true},
        {"GIF8", 4, "a GIF picture", true},
        {"\xff\xd8\xff", 3, "a JPEG picture", true},
        {"\x93NUMPY", 6, "a NumPy .npy file", false},
        {"\x89HDF", 4, "an HDF5 file", false},
        {"CDF\x01", 4, "a netCDF file", false},
        {"CDF\x02", 4, "a netCDF file", false},
    };
    if (bl.pos == bl.start)
        for (const auto &k : kinds) {
            if (!starts(k.magic, k.len)) continue;
            fail_warn(txt_name(f), 0, 0, "this is %s, not a drawlog of numbers (%s)", k.what,
                      k.picture ? "give the drawlog with -f, the colour table with -c"
                                : "a drawlog is text: write its frames out as numbers, e.g. with numpy.savetxt");
            return;
        }
    if (*a == '[' || *a == '(') {
        fail_warn(txt_name(f), 0, 0,
                  "this looks like a colour table (lines of \"[ low , high ) colour\"), not a drawlog "
                  "(give the drawlog with -f, the colour table with -c)");
        return;
    }
    if (!(isalpha(*a) || *a == '"' || *a == '_')) return;
    // A header line: fields of names, then a line that begins with a number. The block in hand
    // may hold only the first bytes: the file is read again for its first two lines.
    std::string head;
    if (txt_stream *t = drw_reopen(f)) {
        for (int c, lf = 0; head.size() < 65536 && lf < 2 && (c = txt_read_byte(t)) >= 0;) {
            head += (char)c;
            lf += c == '\n';
        }
        txt_close(t);
    }
    const size_t e = head.find('\n');
    if (e == std::string::npos) return;
    auto sep = [](char c) { return drw_is_space((unsigned char)c) || c == ',' || c == ';'; };
    unsigned fields = 0;
    for (size_t k = 0; k < e; ++k) fields += !sep(head[k]) && (k == 0 || sep(head[k - 1]));
    size_t b = e;
    while (b < head.size() && drw_is_space((unsigned char)head[b])) ++b;
    if (fields < 2 || b == head.size() || !(isdigit((unsigned char)head[b]) || strchr("+-.", head[b]))) return;
    long line, column;
    txt_where(f, &line, &column);
    drw_warn_line(f, line, "this line holds names, not numbers: a header line? (write the data without it, e.g. "
                           "with pandas' to_csv(header=False))");
}

// One line on standard error saying where and why reading stopped early (a hint after it when
// the data's first bytes tell what the file is instead); the shape, when there is one, keeps
// that the data was not read to its end.
static void drw_warn_stop(txt_stream *f, drw_shape *shape)
{
    if (shape) shape->stopped = true;
    long line, column;
    txt_where(f, &line, &column);
    txt_stop why;
    txt_describe_stop(f, &why);
    if (why.kind == TXT_STOP_ERROR)
        fail_warn(txt_name(f), line, column, "reading stopped: read error: %s", why.text);
    else
        fail_warn(txt_name(f), line, column, "reading stopped: %s cannot begin a number%s", why.text,
                  !txt_lenient(f) && txt_lenient_would_read(f) ? " (--lenient accepts it)" : "");
    if (why.kind == TXT_STOP_BYTE) drw_hint_first_bytes(f);
}

// Values are taken from the stream a batch at a time (txt_read_floats reads the everyday ones);
// each still goes through mtx_set. The value a batch stops at is read alone, with every rule.
enum { DRW_BATCH = 512 };

// Frames of this many values or more are read on several threads: the current block, up to its
// last white space, is cut at white space into parts, up to 16 per thread (small parts keep the
// wait for the last one to end short), which the threads take in turn as they come free (one
// held up by another process then takes fewer); each part's numbers are read (txt_read_span)
// into a scratch array of its own, then stored into the frame by the threads of the next
// block's job (drw_pipe). A block is read as far as the values asked for go, by the bytes a
// value took in the last block, and a little more. While a block is read, the next one is read
// ahead in pieces, whose numbers the threads read as they come (drw_preread): the parts of such a
// block are its pieces, read already, and the few tokens between them.
// Only parts read whole from the first one on are kept, and not beyond the values asked for (the
// part they end in is read again, alone, up to there); where a part stopped early (text that is
// not an everyday number: a lone sign, a word, a comment, an exponent too long for the part...),
// its values before that are kept and the one-thread reading goes on from there, so frames,
// messages and the end of the log are as on one thread. The stream's block grows to
// DRW_WINDOW_PARTS parts (2 MiB by default) for such frames, so that the hand-overs between the
// threads and the token cut at the block's end come once per 2 MiB.
// mtx_read_frames reads smaller frames the same way when the frames it is asked for hold that
// many values together: the values of one block go on from a frame into the next ones, and each
// frame is cut from them where its count of values ends (see drw_batch).
enum {
    DRW_PARALLEL_VALUES = 100000,
    DRW_PART_BYTES = 16 * 1024,
    DRW_MAX_PARTS = 128,
    DRW_PARTS_PER_THREAD = 16,
    DRW_WINDOW_PARTS = 128,
};
static uint64_t drw_parallel_values = DRW_PARALLEL_VALUES;
static size_t drw_part_bytes = DRW_PART_BYTES;
static int drw_threads = 0; // 0: rth_count()
// Set by drw_set_parallel with anything but the defaults: the threads read whatever the text is
// like (see drw_dense), so that tests and fuzzing reach them with any input.
static bool drw_forced = false;

void drw_set_parallel(uint64_t min_values, size_t part_bytes, int threads)
{
    drw_parallel_values = min_values ? min_values : (uint64_t)DRW_PARALLEL_VALUES;
    drw_part_bytes = part_bytes ? part_bytes : (size_t)DRW_PART_BYTES;
    drw_threads = threads;
    drw_forced = min_values || part_bytes || threads;
}


static std::atomic<uint64_t> drw_threaded{0};

uint64_t drw_threaded_values(void) { return drw_threaded.load(std::memory_order_relaxed); }

static thread_local int drw_left = 0;

void drw_leave_threads(int n) { drw_left = n > 0 ? n : 0; }

static int drw_thread_count(void)
{
    const int n = (drw_threads ? drw_threads : rth_count()) - drw_left;
    return n > 1 ? n : 1;
}

// Text of fewer than DRW_DENSE_BYTES bytes a value (lone digits: the cell states of most
// lattices) is read by one thread about as fast as its bytes arrive; cutting it into parts and
// handing the values between threads costs more than the threads save (8 threads took 1.0x the
// time of one on 1000 x 1000 frames of such values, 1.4x on 100 x 100 frames read together).
// Whether the current block is such text is judged once a block, on its first 4 KiB.
enum { DRW_DENSE_BYTES = 4, DRW_DENSE_SAMPLE = 4096 };

static bool drw_dense(const txt_block_view &bl, const unsigned char *a, const unsigned char *c)
{
    static thread_local uint64_t judged_stream;   // the stream's serial: never the same for two
    static thread_local uint64_t judged_block = UINT64_MAX;
    static thread_local const unsigned char *judged_end;
    static thread_local bool dense;
    if (judged_stream == bl.stream && judged_block == bl.offset && judged_end == bl.end) return dense;
    const size_t n = std::min<size_t>((size_t)(c - a), DRW_DENSE_SAMPLE);
    size_t tokens = 0;
    for (size_t i = 0; i < n; ++i) tokens += !drw_is_space(a[i]) && (i == 0 || drw_is_space(a[i - 1]));
    judged_stream = bl.stream, judged_block = bl.offset, judged_end = bl.end;
    dense = tokens > 0 && n < DRW_DENSE_BYTES * tokens;
    return dense;
}

// The bytes of the stream's current block not read yet.
static size_t drw_unread(const txt_stream *f)
{
    const txt_block_view bl = txt_view_block(f);
    return (size_t)(bl.end - bl.pos);
}

// The frames a threaded read may store into beyond the one being read (mtx_read_frames): out[k]
// is made for the k-th frame after it once the block's values reach it. After the call, `past`
// values went beyond the frame being read: past / frame_values later frames are complete, and
// the one after them holds past % frame_values values (the last of them is `last`).
struct drw_batch {
    matrix **out;
    uint64_t *ends; // ends[0]: after the frame being read, ends[k]: after out[k - 1]; null: not kept
    unsigned room;  // frames out may take
    uint64_t past;
    float last;
    uint64_t midline_at; // the first boundary between frames the threads found inside a line: the
                         // values before it, from the frame being read's start (UINT64_MAX: none)
};

struct drw_part {
    const unsigned char *from, *to, *stop;
    float *out;
    size_t got;
    uint64_t first; // the index of the first value kept, counted from the first frame's start
    size_t keep;    // values kept
    int piece;      // the read-ahead piece whose values these are (read already), or -1
    size_t skip;    // the piece's values before the part's first
};

// The next block's pieces, read ahead on the threads of a job (txt_prefetch_piece), are read as
// numbers too, each by the thread that has just read its bytes, while they are in its cache
// (bytes that another thread had read took 1.4x the time to read as numbers of bytes in the
// reader's own cache). A piece's numbers are those between its first white space and its last
// one DRW_PIECE_MARGIN bytes or more before its end: the scanner loads up to 127 bytes past the
// end of what it reads (a mask word past the stretch; see the test
// ScanPaths.SpansReadNothingBeforeTheirStartNorPast127BytesAfterTheirEnd), and the bytes after a
// piece are being written by another thread's read meanwhile. The tokens between two pieces'
// numbers are read with the block, by its own call, as parts of their own. The numbers are kept
// for the block only when it is used as read (not cleaned of carriage returns or cut at a Ctrl-Z).
enum { DRW_PIECE_MARGIN = 128, DRW_PIECES = TXT_PIECES }; // a piece's numbers for each piece read ahead

struct drw_piece {
    size_t from, to; // of the block: its numbers' bytes, *to white space (from == to: none)
    size_t got;      // values read, into out
    size_t stop;     // where the reading stopped: `to`, or the token it could not read
    float *out;
    size_t resume;   // a call that stopped inside the piece stopped here (0: none) ...
    size_t resume_at; // ... after this many of its values
};

struct drw_preread {
    const txt_stream *stream;
    uint64_t serial; // the stream's block_serial of the block these are for; 0: none
    int count;       // pieces that count (up to the first short one)
    drw_piece pieces[DRW_PIECES];
    std::unique_ptr<float[]> scratch;
    size_t scratch_size;
};

struct drw_job {
    drw_part parts[DRW_MAX_PARTS];
    int count;        // parts to read or store
    drw_job *stored;  // a job whose parts this one's threads store first (see drw_pipe), or null
    int store_count;  // its parts
    txt_stream *ahead; // the stream whose next block is read ahead first, or null
    int pieces;        // the pieces of that read-ahead (txt_prefetch_piece)
    drw_preread *fill; // where the pieces' numbers go, or null
    std::atomic<int> next; // the next part a free thread takes (below 0: a read-ahead piece)
    matrix *m;          // the frame being read: value indexes from 0 to frame_values - 1
    matrix **later;     // the frames after it: value index v goes to later[v / frame_values - 1]
    uint64_t frame_values;
    unsigned columns;
    uint64_t *ends;     // where the stream would stand after each frame another follows in the block
    uint64_t taken;     // values kept in all, from the first frame's start
    uint64_t tell_base; // txt_tell at the block's first byte
    const unsigned char *block, *block_end;
    std::atomic<uint64_t> midline_at; // as drw_batch's, found while the ends are placed
};

static void drw_store_one(drw_job *job, drw_part *p);

// The numbers of piece q of the block just read ahead (see drw_piece).
static void drw_preread_piece(drw_job *job, int q)
{
    const txt_piece_view p = txt_view_piece(job->ahead, q);
    drw_piece *pc = &job->fill->pieces[q];
    pc->from = pc->to = pc->stop = p.from;
    pc->got = 0;
    pc->resume = 0;
    if (p.got <= DRW_PIECE_MARGIN || p.dirty) return;
    const unsigned char *b = txt_view_ahead(job->ahead).buf, *lo = b + p.from, *z = lo + p.got - DRW_PIECE_MARGIN;
    const unsigned char *a = lo;
    while (a < z && !drw_is_space(*a)) ++a;
    while (z > a && !drw_is_space(*z)) --z;
    if (z <= a) return;
    pc->out = job->fill->scratch.get() + p.from / 2 + (size_t)q;
    const unsigned char *stop;
    pc->got = txt_read_span(a, z, pc->out, (size_t)(z - a) / 2 + 1, &stop);
    pc->from = (size_t)(a - b);
    pc->to = (size_t)(z - b);
    pc->stop = (size_t)(stop - b);
}

// Each thread of the job takes parts until none is left (a thread may find none): the pieces of
// the next block to read ahead first, then the parts of the job before it to store, then its own
// to read.
static void drw_read_parts(void *ctx, int)
{
    drw_job *job = (drw_job *)ctx;
    for (int k; (k = job->next.fetch_add(1, std::memory_order_relaxed)) < job->store_count + job->count;) {
        if (k < 0) {
            txt_prefetch_piece(job->ahead, k + job->pieces);
            if (job->fill) drw_preread_piece(job, k + job->pieces);
            continue;
        }
        if (k < job->store_count) {
            drw_store_one(job->stored, &job->stored->parts[k]);
            continue;
        }
        drw_part *p = &job->parts[k - job->store_count];
        if (p->piece < 0)
            p->got = txt_read_span(p->from, p->to, p->out, (size_t)(p->to - p->from) / 2 + 1, &p->stop);
    }
}

// The next frame begins at e, the first byte of its first value, `b` values after the frame being
// read began: when no line end stands between it and the value before, the boundary is noted (the
// lowest such b of the job). Only white space can stand between them (see drw_place_ends).
static void drw_note_boundary(drw_job *job, uint64_t b, const unsigned char *e)
{
    if (e >= job->block_end) return; // the next value is in the next block: its line is not seen here
    const unsigned char *q = e;
    while (q > job->block && drw_is_space(q[-1]) && q[-1] != '\n') --q;
    if (q == job->block || q[-1] == '\n') return;
    uint64_t seen = job->midline_at.load(std::memory_order_relaxed);
    while (b < seen && !job->midline_at.compare_exchange_weak(seen, b, std::memory_order_relaxed)) {
    }
}

// A frame that another follows inside the block ends where one thread would stand after it:
// after its last value and the white space after that, which is the first byte of the next
// frame's first value (only white space can stand between two values of a block's parts: any
// other text stops them). Its place is found by reading the part again up to that value.
static void drw_place_ends(drw_job *job, drw_part *p)
{
    const uint64_t fv = job->frame_values, last = p->first + p->keep;
    if (p->stop == p->to) {
        // Every token of the part was read, each as one number when there are as many tokens as
        // numbers: then the next frame begins where the token after its last value's does (or,
        // for the part's last value, at the first byte after the part that is not white space).
        enum { MOST = 64 };
        uint64_t want[MOST];
        const unsigned char *at[MOST];
        size_t n = 0;
        for (uint64_t b = (p->first / fv + 1) * fv; b <= last && b < job->taken && n < MOST; b += fv) want[n++] = b - p->first;
        const uint64_t next = p->first + (n ? want[n - 1] : 0) + fv;
        if (n > 0 && (n < MOST || next > last || next >= job->taken) &&
            txt_token_starts(p->from, p->to, want, n, at) == p->got) {
            for (size_t k = 0; k < n; ++k) {
                const unsigned char *e = at[k];
                if (!e)
                    for (e = p->to; drw_is_space(*e);) ++e;
                job->ends[(p->first + want[k]) / fv - 1] = job->tell_base + (uint64_t)(e - job->block);
                drw_note_boundary(job, p->first + want[k], e);
            }
            return;
        }
    }
    const unsigned char *at = p->from;
    uint64_t read = p->first;
    for (uint64_t b = (p->first / fv + 1) * fv; b <= last && b < job->taken; b += fv) {
        const unsigned char *stop;
        txt_read_span(at, p->to, p->out + (read - p->first), (size_t)(b - read), &stop);
        read = b;
        for (at = stop; drw_is_space(*at);) ++at;
        job->ends[b / fv - 1] = job->tell_base + (uint64_t)(at - job->block);
        drw_note_boundary(job, b, at);
    }
}

static void drw_store_one(drw_job *job, drw_part *p)
{
    const uint64_t fv = job->frame_values;
    const unsigned columns = job->columns;
    uint64_t v = p->first;
    for (size_t t = 0; t < p->keep;) {
        const uint64_t frame = v / fv, in = v % fv;
        matrix *m = frame ? job->later[frame - 1] : job->m;
        const size_t n = (size_t)(fv - in) < p->keep - t ? (size_t)(fv - in) : p->keep - t;
        unsigned i = (unsigned)(in / columns) + 1, j = (unsigned)(in % columns) + 1;
        for (size_t e = 0; e < n;) {
            const unsigned run = (size_t)(columns - j + 1) < n - e ? columns - j + 1 : (unsigned)(n - e);
            mtx_set_run(m, (uint16_t)i, j, p->out + t + e, run);
            e += run;
            j = 1, ++i;
        }
        t += n;
        v += n;
    }
    if (job->ends) drw_place_ends(job, p);
}

static void drw_store_parts(void *ctx, int)
{
    drw_job *job = (drw_job *)ctx;
    for (int k; (k = job->next.fetch_add(1, std::memory_order_relaxed)) < job->count;)
        drw_store_one(job, &job->parts[k]);
}

// A block's values are stored into the frames by the threads that read the next block (one
// hand-over between the threads a block instead of two): the job stays held, its values in a
// scratch array of its own (two jobs take turns), until the next job or drw_store_held stores
// them. Held only when the stores need nothing but the values: the ends of frames are found in
// the block's bytes, which the next refill replaces. The frame reader's entry points store what
// is held before they return, and before a frame is dropped; a call that a panic hook cut short
// leaves a held job, which the next call forgets (its frames may be gone).
struct drw_pipe {
    drw_job jobs[2];
    std::unique_ptr<float[]> scratch[2]; // not cleared: a vector's resize would write every new
    size_t scratch_size[2];              // value once more
    int turn;                            // the job the next block takes
    drw_job *held;
    int held_threads;
    // The numbers of blocks read ahead, in turn: the one being read ahead, the current block's,
    // and the one before it, whose values a held job may still store.
    drw_preread pre[3];
    unsigned pre_turn;
};
static thread_local drw_pipe drw_pipeline;

static void drw_store_held(void)
{
    drw_pipe *pp = &drw_pipeline;
    drw_job *job = pp->held;
    if (!job) return;
    pp->held = nullptr;
    job->next.store(0, std::memory_order_relaxed);
    rth_run_helped(pp->held_threads, drw_left, drw_store_parts, job);
}

// The numbers read ahead for the stream's current block, or null.
static drw_preread *drw_preread_of(const txt_stream *f)
{
    const uint64_t serial = txt_view_block(f).ahead_serial;
    if (!serial) return nullptr;
    for (drw_preread &pr : drw_pipeline.pre)
        if (pr.stream == f && pr.serial == serial) return &pr;
    return nullptr;
}

// After txt_prefetch_end: whether the pieces' numbers stand for the block as the next refill
// gives it, and which pieces count.
static void drw_preread_done(const txt_stream *f, drw_preread *pr, int pieces)
{
    pr->serial = 0;
    const txt_ahead_view ahead = txt_view_ahead(f);
    if (ahead.len <= 0 || !ahead.as_read) return;
    int n = 0;
    while (n < pieces) {
        const txt_piece_view p = txt_view_piece(f, n);
        if (p.got <= 0) break;
        ++n;
        if ((size_t)p.got != p.len) break; // the bytes end there, as txt_prefetch_end counts them
    }
    pr->stream = f;
    pr->count = n;
    pr->serial = ahead.serial;
}

// Whether only white space stands in [from, to).
static bool drw_all_space(const unsigned char *from, const unsigned char *to)
{
    for (; from < to; ++from)
        if (!drw_is_space(*from)) return false;
    return true;
}

// Reads as many values of frame m (rows x columns, `done` of them read), and with a batch of the
// frames after it, as the current block's parts give on `threads` threads. Returns how many were
// stored (0: nothing to do in parallel) and the last of them in *last; the stream then stands
// after them. Later frames the values reach are made into batch->out.
static uint64_t drw_read_parallel(txt_stream *f, matrix *m, unsigned rows, unsigned columns, uint64_t done,
                                  drw_batch *batch, int threads, float *last)
{
    const uint64_t fv = (uint64_t)rows * columns;
    const uint64_t left = fv * (1 + (batch ? batch->room : 0)) - done;
    const txt_block_view bl = txt_view_block(f);
    const unsigned char *a = bl.pos, *c = bl.end;
    while (c > a && !drw_is_space(c[-1])) --c; // the last token may be cut
    if (c == a) return 0;
    --c; // the white space after the last whole token
    drw_pipe *pp = &drw_pipeline;
    drw_preread *pr = drw_preread_of(f); // read already: whatever the text is like
    if (!drw_forced && !pr && drw_dense(bl, a, c)) return 0;
    // Values read past the ones asked for are read again by the next call: the block is read only
    // as far as the last block's bytes a value say the values asked for go, and a little more
    // (all of it when its numbers were read ahead).
    static thread_local double bytes_per_value = 0;
    if (!pr && (size_t)(c - a) < 2 * drw_part_bytes) return 0;
    int parts = 0;
    std::unique_ptr<float[]> &scratch = pp->scratch[pp->turn];
    if ((size_t)(c - a) / 2 + (size_t)DRW_MAX_PARTS + 1 > pp->scratch_size[pp->turn]) {
        // At once the size a whole block may need: stretches of a block's every length come in
        // turn, and each new array would have its pages faulted in anew.
        const size_t need = bl.size / 2 + DRW_MAX_PARTS + 1;
        scratch.reset(new (std::nothrow) float[need]);
        pp->scratch_size[pp->turn] = scratch ? need : 0;
        if (!scratch) return 0;
    }
    drw_job &job = pp->jobs[pp->turn];
    job.m = m;
    job.later = batch ? batch->out : nullptr;
    job.frame_values = fv;
    job.columns = columns;
    job.ends = nullptr;
    float *out = scratch.get();
    if (pr) {
        // The pieces' numbers, read ahead, with the bytes before, between and after them as parts
        // to read now. A piece that an earlier call stopped inside goes on from there; any other
        // place inside a piece makes the piece's rest a part to read now.
        const unsigned char *b = bl.start, *at = a;
        parts = 0;
        auto add = [&](const unsigned char *from, const unsigned char *to, int piece, size_t skip) {
            drw_part *p = &job.parts[parts++];
            p->from = from;
            p->to = to;
            p->piece = piece;
            p->skip = skip;
            if (piece < 0) {
                p->out = out;
                out += (size_t)(to - from) / 2 + 1;
            } else {
                const drw_piece *pc = &pr->pieces[piece];
                p->out = pc->out + skip;
                p->got = pc->got - skip;
                p->stop = b + pc->stop;
            }
        };
        for (int q = 0; q < pr->count && parts + 3 <= DRW_MAX_PARTS; ++q) {
            const drw_piece *pc = &pr->pieces[q];
            const unsigned char *from = b + pc->from, *to = b + pc->to;
            if (pc->from == pc->to || to > c || to <= at) continue;
            if (at > from) {
                const unsigned char *r = b + pc->resume;
                if (pc->resume && at >= r && drw_all_space(r, at)) {
                    add(r, to, q, pc->resume_at);
                } else {
                    add(at, to, -1, 0);
                }
            } else {
                if (at < from) add(at, from, -1, 0);
                add(from, to, q, 0);
            }
            at = to;
        }
        if (at < c) add(at, c, -1, 0);
        bool any = false;
        for (int k = 0; k < parts; ++k) any = any || job.parts[k].piece >= 0;
        if (!any) {
            pr = nullptr; // read as any other block
            out = scratch.get();
        }
    }
    if (!pr) {
        if (bytes_per_value > 0 &&
            (double)(c - a) > (double)left * bytes_per_value * 1.0625 + (double)drw_part_bytes) {
            const unsigned char *cut = a + (size_t)((double)left * bytes_per_value * 1.0625) + drw_part_bytes;
            while (!drw_is_space(*cut)) ++cut; // stops at c at the latest
            c = cut;
        }
        parts = (int)((size_t)(c - a) / drw_part_bytes);
        if (parts > DRW_PARTS_PER_THREAD * threads) parts = DRW_PARTS_PER_THREAD * threads;
        if (parts > DRW_MAX_PARTS) parts = DRW_MAX_PARTS;
        if (parts < 2) return 0;
        const unsigned char *from = a;
        for (int k = 0; k < parts; ++k) {
            const unsigned char *to = k + 1 == parts ? c : a + (size_t)(c - a) * (size_t)(k + 1) / (size_t)parts;
            while (!drw_is_space(*to)) ++to; // stops at c at the latest
            job.parts[k].from = from;
            job.parts[k].to = to;
            job.parts[k].out = out;
            job.parts[k].piece = -1;
            job.parts[k].skip = 0;
            out += (size_t)(to - from) / 2 + 1;
            from = to;
        }
    }
    job.count = parts;
    job.stored = pp->held;
    job.store_count = pp->held ? pp->held->count : 0;
    // The next block is read ahead meanwhile, when the source allows it, in pieces that threads
    // take first: read whole by one thread, a 2 MiB block took longer than eight threads took to
    // read the current one. Four pieces a thread, each at least four parts long, keep the wait for
    // the last one short.
    job.ahead = f;
    job.pieces = threads >= 3 ? txt_prefetch_begin(f, std::min(4 * threads, (int)DRW_PIECES), 4 * drw_part_bytes) : 0;
    job.fill = nullptr;
    if (job.pieces) {
        // Not the current block's numbers, nor those of the block before, which the held job may
        // store: three in turn.
        drw_preread *fill = &pp->pre[pp->pre_turn++ % 3];
        fill->serial = 0;
        const size_t need = bl.size / 2 + DRW_PIECES + 1;
        if (fill->scratch_size < need) {
            fill->scratch.reset(new (std::nothrow) float[need]);
            fill->scratch_size = fill->scratch ? need : 0;
        }
        if (fill->scratch) job.fill = fill;
    }
    job.next.store(-job.pieces, std::memory_order_relaxed);
    rth_run_helped(threads, drw_left, drw_read_parts, &job);
    if (job.pieces) {
        txt_prefetch_end(f);
        if (job.fill) drw_preread_done(f, job.fill, job.pieces);
    }
    pp->held = nullptr; // stored by that job
    uint64_t taken = 0;
    const unsigned char *resume = a;
    int used = 0;
    for (int k = 0; k < parts; ++k) {
        drw_part *p = &job.parts[k];
        p->first = done + taken;
        p->keep = 0;
        if (taken + p->got > left) {
            // The values asked for end inside this part: its values up to there are read again for
            // the place after the last of them (the rest of the block is for a later call, which
            // goes on there with a piece's values read ahead).
            p->got = txt_read_span(p->from, p->to, p->out, (size_t)(left - taken), &p->stop);
            p->keep = p->got;
            taken += p->got;
            used = k + 1;
            resume = p->stop;
            if (p->piece >= 0) {
                drw_piece *pc = &pr->pieces[p->piece];
                pc->resume = (size_t)(p->stop - bl.start);
                pc->resume_at = p->skip + p->got;
            }
            break;
        }
        p->keep = p->got;
        taken += p->got;
        used = k + 1;
        resume = p->stop;
        if (p->stop != p->to) break;
    }
    if (taken == 0) return 0;
    bytes_per_value = (double)(resume - a) / (double)taken;
    const uint64_t now = done + taken;
    if (now > fv) {
        // The frames the values reach beyond m, made as one thread would make each at its start.
        const unsigned later = (unsigned)((now - 1) / fv);
        for (unsigned k = 0; k < later; ++k) {
            batch->out[k] = mtx_try_new_unset((uint16_t)rows, (uint16_t)columns);
            if (!batch->out[k]) {
                for (unsigned q = 0; q < k; ++q) mtx_drop(batch->out[q]);
                mtx_drop(m);
                fail_exit(-1, "%s", mtx_alloc_message);
            }
        }
        job.ends = batch->ends;
        job.taken = now;
        job.tell_base = txt_tell(f) - (uint64_t)(bl.pos - bl.start);
        job.block = bl.start;
        job.block_end = bl.end;
        job.midline_at.store(UINT64_MAX, std::memory_order_relaxed);
    }
    job.count = used;
    for (int k = used; k-- > 0;)
        if (job.parts[k].keep) {
            *last = job.parts[k].out[job.parts[k].keep - 1];
            break;
        }
    if (job.ends) {
        job.next.store(0, std::memory_order_relaxed);
        rth_run_helped(used < threads ? used : threads, drw_left, drw_store_parts, &job);
        batch->midline_at = std::min(batch->midline_at, job.midline_at.load(std::memory_order_relaxed));
    } else {
        pp->held = &job;
        pp->held_threads = used < threads ? used : threads;
        pp->turn ^= 1;
    }
    txt_block_take(f, resume);
    drw_threaded.fetch_add(taken, std::memory_order_relaxed);
    return taken;
}

matrix *mtx_read_datos(txt_stream *f, int16_t iFilas, int16_t iColumnas)
{
    return mtx_read_frame(f, iFilas, iColumnas, nullptr);
}

// The layout count: `lf` line ends were passed; a line that held values is complete.
static void drw_count_lines(drw_shape *shape, size_t lf)
{
    if (lf == 0 || shape->current == 0) return;
    shape->line_values[shape->lines++] = shape->current;
    shape->current = 0;
    if (shape->lines == DRW_LAYOUT_LINES) shape->layout_known = true;
}

// The data ended, or reading stopped: the line being read counts if it held values.
static void drw_count_end(drw_shape *shape)
{
    drw_count_lines(shape, 1);
    shape->layout_known = true;
}

// The white space after the last value of frame number `frame`, skipped: a frame followed by a
// value on its last line is noted (the line structure's watch, drw_watch), as are the lines while
// they are counted. Where the data that has come ends (a followed drawlog), nothing is known yet.
static void drw_after_frame(txt_stream *f, drw_shape *shape, uint64_t frame)
{
    if (!shape) {
        txt_skip_space(f);
        return;
    }
    const size_t lf = txt_skip_space_lines(f);
    if (!shape->layout_known) drw_count_lines(shape, lf);
    if (lf == 0 && !shape->midline_frame) {
        const txt_block_view bl = txt_view_block(f);
        if (bl.pos < bl.end) shape->midline_frame = frame;
    }
}

// The count of values each line holds, as the first lines counted show it: their one count, or
// that of all of them but the first when the first alone differs (*header set; three lines at
// least); 0 when they show none.
static uint64_t drw_line_width(const drw_shape *shape, bool *header)
{
    *header = false;
    if (!shape->layout_known || shape->lines < 2) return 0;
    const uint64_t width = shape->line_values[1];
    for (unsigned k = 2; k < shape->lines; ++k)
        if (shape->line_values[k] != width) return 0;
    if (shape->line_values[0] != width) {
        if (shape->lines < 3) return 0;
        *header = true;
    }
    return width;
}

// Where the line structure breaks in the frame that stream t stands at the start of (the first
// value of a line, on line `line`): the first line that does not hold `width` values, read up to
// the end of the line the frame's `total` values end in. 1 with its line, its count, whether it
// is the frame's first line and whether a number on it had a sign right after it (an exponent
// without its letter, which reads as two numbers); 0 when none does (the data's last line, which
// its end may cut, is none).
static int drw_find_break(txt_stream *t, uint64_t width, uint64_t total, long line, long *at, uint64_t *count,
                          bool *first, bool *glued)
{
    uint64_t read = 0, on_line = 0, before = 0;
    bool sign_after = false;
    for (;;) {
        const size_t lf = txt_skip_space_lines(t);
        const txt_block_view bl = txt_view_block(t);
        const bool end = bl.pos == bl.end && txt_peek(t) < 0;
        if ((lf > 0 || end) && on_line > 0) {
            if (on_line != width && !end) {
                *count = on_line, *first = before == 0, *glued = sign_after;
                return 1;
            }
            if (end) return 0;
            if (read >= total) return 0;
            before = read, on_line = 0, sign_after = false;
        }
        if (end) return 0;
        line += (long)lf;
        if (on_line == 0) *at = line;
        float v;
        const txt_result r = txt_read_float(t, &v);
        if (r == TXT_NONE) return 0;
        ++read, ++on_line;
        if (r == TXT_OK) {
            const txt_block_view after = txt_view_block(t);
            if (after.pos < after.end && (*after.pos == '-' || *after.pos == '+')) sign_after = true;
        }
    }
}

// The line about frames that shift: frame `frame` ended inside a line although the first lines
// hold `width` values each and a frame is whole lines. The line that breaks the structure is in
// that frame: looked for in the file read again to there (on this thread alone). A drawlog that
// cannot be read again (a pipe) gets the line the frame ended on: what a pipe's blocks hold
// depends on its writer's timing, and the line must not.
static void drw_tell_shift(txt_stream *f, unsigned rows, unsigned columns, uint64_t width, uint64_t frame)
{
    const uint64_t total = (uint64_t)rows * columns;
    long at = 0;
    uint64_t count = 0;
    bool first = false, glued = false;
    int found = 0;
    if (txt_stream *t = drw_reopen(f)) {
        const int left = drw_left;
        drw_left = 1 << 20; // read on this thread alone: the threads' state is the stream's
        bool there = true;
        for (uint64_t k = 1; k < frame && there; ++k) {
            matrix *m = mtx_read_frame(t, (int16_t)rows, (int16_t)columns, nullptr);
            there = m != nullptr;
            if (m) mtx_drop(m);
        }
        drw_left = left;
        long line, column;
        txt_where(t, &line, &column);
        if (there) found = drw_find_break(t, width, total, line, &at, &count, &first, &glued);
        txt_close(t);
    }
    if (found == 1) {
        const char *why = first && count < width ? " (a line between frames?)"
                          : glued && count > width
                              ? " (a number written with an exponent but no E, as Fortran's 0.1000-309, reads as two)"
                              : "";
        drw_warn_line(f, at, "this line holds %llu value%s where the lines before held %llu; frames from frame %llu on "
                             "are shifted%s",
                      (unsigned long long)count, count == 1 ? "" : "s", (unsigned long long)width,
                      (unsigned long long)frame, why);
        return;
    }
    long line, column;
    txt_where(f, &line, &column);
    drw_warn_line(f, line, "frame %llu ends inside this line, but the lines before held %llu values each; frames from "
                           "frame %llu on are shifted",
                  (unsigned long long)frame, (unsigned long long)width, (unsigned long long)frame);
}

// The watch on the line structure, after a frame reader's call: once the first lines are counted
// and show one count of values (drw_line_width), a first line that differs is a header line;
// when a frame is whole lines, the first frame that ended inside a line shifts the frames from it
// on. One line, once per shape; nothing is looked at again after it.
static void drw_watch(txt_stream *f, drw_shape *shape, unsigned rows, unsigned columns)
{
    if (!shape || shape->shift_told || !shape->layout_known) return;
    bool header;
    const uint64_t total = (uint64_t)rows * columns;
    uint64_t width = drw_line_width(shape, &header);
    // A frame of fewer lines than are counted: the lines of the first frame make the structure
    // (a line after it may be the first break).
    const uint64_t w0 = shape->lines >= 2 ? shape->line_values[0] : 0;
    if (w0 > 0 && total % w0 == 0 && total / w0 >= 2 && total / w0 < shape->lines) {
        bool same = true;
        for (uint64_t k = 1; k < total / w0; ++k) same = same && shape->line_values[k] == w0;
        if (same) width = w0, header = false;
    }
    if (width == 0 || total == 0) return;
    if (header) {
        shape->shift_told = true;
        const uint64_t n = shape->line_values[0];
        drw_warn_line(f, shape->first_line, "this line holds %llu value%s where the lines after it hold %llu; frames "
                                             "from frame 1 on are shifted (a header line?)",
                      (unsigned long long)n, n == 1 ? "" : "s", (unsigned long long)width);
        return;
    }
    if (!shape->midline_frame || total % width != 0) return;
    shape->shift_told = true;
    drw_tell_shift(f, rows, columns, width, shape->midline_frame);
}

// A new frame whose elements the reading below all stores before it is returned (a frame not
// finished is dropped).
static matrix *drw_new_frame(unsigned rows, unsigned columns)
{
    matrix *m = mtx_try_new_unset((uint16_t)rows, (uint16_t)columns);
    if (!m) {
        drw_store_held(); // into frames the caller holds
        fail_exit(-1, "%s", mtx_alloc_message);
    }
    return m;
}

// Reads frame m (filas x columnas) on from its value `done`, fDato the value a lone sign stores
// (the last value read of it; 0.0 before its first), as one call of mtx_read_frame goes on from
// there: m when it is complete, otherwise NULL with m dropped. With a batch (mtx_read_frames),
// a threaded read may go on into the frames after m (batch->past).
static matrix *drw_read_frame(txt_stream *f, matrix *m, unsigned filas, unsigned columnas, uint64_t done, float fDato,
                              drw_shape *shape, int threads, drw_batch *batch)
{
    if (shape) shape->cut = 0;
    if (batch) batch->past = 0;
    float batch_values[DRW_BATCH];
    const uint64_t total = (uint64_t)filas * columnas;
    unsigned i = (unsigned)(done / columnas) + 1, j0 = (unsigned)(done % columnas) + 1;
    if (done > 0 && j0 == 1) txt_skip_space(f); // the row just completed ends as on one thread
    for (; i <= filas; ++i) {
        unsigned j = j0;
        j0 = 1;
        while (j <= columnas) {
            // While the first lines are counted, values are taken one at a time with the line
            // ends before them; then a batch at a time.
            const bool counting = shape && !shape->layout_known;
            if (threads > 1 && !counting && drw_unread(f) >= 2 * drw_part_bytes) {
                const uint64_t done_now = (uint64_t)(i - 1) * columnas + (j - 1);
                float last = fDato;
                const uint64_t got = drw_read_parallel(f, m, filas, columnas, done_now, batch, threads, &last);
                if (got > 0) {
                    const uint64_t now = done_now + got;
                    if (now > total) {
                        // The frame is complete and later ones were read into: the last of them
                        // that the values completed ends here as on one thread.
                        batch->past = now - total;
                        batch->last = last;
                        if (batch->past % total == 0)
                            drw_after_frame(f, shape, (shape ? shape->frames : 0) + 1 + batch->past / total);
                        return m;
                    }
                    fDato = last;
                    if (now == total) {
                        i = filas;
                        j = columnas + 1;
                    } else {
                        const unsigned row = (unsigned)(now / columnas) + 1;
                        j = (unsigned)(now % columnas) + 1;
                        if (row != i && j == 1) txt_skip_space(f); // the row just completed ends as on one thread
                        i = row;
                    }
                    continue;
                }
            }
            unsigned want = columnas - j + 1 < (unsigned)DRW_BATCH ? columnas - j + 1 : (unsigned)DRW_BATCH;
            if (counting) {
                drw_count_lines(shape, txt_skip_space_lines(f));
                want = 1;
                if (shape->lines == 0 && shape->current == 0 && !shape->first_line) {
                    long column;
                    txt_where(f, &shape->first_line, &column);
                }
            }
            unsigned got = (unsigned)txt_read_floats(f, batch_values, want);
            mtx_set_run(m, (uint16_t)i, j, batch_values, got);
            if (got > 0) fDato = batch_values[got - 1];
            j += got;
            if (counting) {
                // (the line end just passed may have made the lines counted complete)
                if (shape->current == 0 && got > 0 && shape->lines < DRW_LAYOUT_LINES)
                    shape->line_first[shape->lines] = batch_values[0];
                shape->current += got;
            }
            if (got == want) continue;

            float v;
            txt_result r = txt_read_float(f, &v);
            if (r == TXT_OK) {
                // Kept even when the look-ahead that ended it met the end of the file: the last
                // frame of a log written without a final line end is complete.
                fDato = v;
            } else if (txt_eof(f)) {
                // The end of the file inside the frame, or before it: no frame.
                if (shape) {
                    shape->cut = (uint64_t)(i - 1) * columnas + (j - 1);
                    if (counting) drw_count_end(shape);
                }
                drw_store_held();
                mtx_drop(m);
                return NULL;
            } else if (r == TXT_NONE || txt_error(f)) {
                // Text that cannot begin a number would stop every later read at the same place;
                // the drawlog ends here, with a word on standard error.
                drw_warn_stop(f, shape);
                if (counting) drw_count_end(shape);
                drw_store_held();
                mtx_drop(m);
                return NULL;
            }
            // TXT_BAD: a lone sign or point was consumed; the value read before it stands.
            mtx_set(m, (uint16_t)i, (uint16_t)j, fDato);
            ++j;
            if (counting) {
                if (shape->current == 0 && shape->lines < DRW_LAYOUT_LINES) shape->line_first[shape->lines] = fDato;
                ++shape->current;
            }
        }
        if (i == filas) drw_after_frame(f, shape, (shape ? shape->frames : 0) + 1);
        else if (shape && !shape->layout_known) drw_count_lines(shape, txt_skip_space_lines(f));
        else txt_skip_space(f);
    }
    return m;
}

// Whether the text at hand is for the threads: not lone digits (drw_dense), which one thread
// reads fastest in the stream's first block size (a 2 MiB block no longer stays in the
// processor's cache as it is read). The first block is read when none is held.
static bool drw_text_for_threads(txt_stream *f)
{
    if (drw_forced) return true;
    txt_peek(f);
    const txt_block_view bl = txt_view_block(f);
    return bl.pos == bl.end || !drw_dense(bl, bl.pos, bl.end);
}

matrix *mtx_read_frame(txt_stream *f, int16_t iFilas, int16_t iColumnas, drw_shape *shape)
{
    // Negative counts become counts above 32767, as the constructor sees them.
    unsigned filas = (uint16_t)iFilas, columnas = (uint16_t)iColumnas;
    drw_pipeline.held = nullptr;
    matrix *m = drw_new_frame(filas, columnas);
    const uint64_t total = (uint64_t)filas * columnas;
    const int threads = total >= drw_parallel_values ? drw_thread_count() : 1;
    if (threads > 1 && drw_text_for_threads(f)) txt_grow_block(f, drw_part_bytes * DRW_WINDOW_PARTS);
    // once per call: a lone sign before the first value stores 0.0
    m = drw_read_frame(f, m, filas, columnas, 0, 0.0f, shape, threads, nullptr);
    drw_store_held();
    if (m && shape) ++shape->frames;
    drw_watch(f, shape, filas, columnas);
    return m;
}

// Cells: a frame of lone digits read straight into bytes (txt_read_cells), a 512-value batch at a
// time into a buffer of this thread's, each batch then written out in whole 64-byte lines with
// stores that bypass this processor's caches (the frame goes to another processor to be drawn,
// which has read the memory last: storing into it through the caches would first take every
// line back from there). The values and the stream's places are those of drw_read_frame's loop,
// step by step: a batch that stops early has its next value read by txt_read_float; a lone sign
// stores the value before it; the end of the data or text that cannot begin a number end the
// frame as there. The first value that is not a whole number of 0..255 makes the frame a matrix,
// read on from there by drw_read_frame.
enum { DRW_CELL_BATCH = 512 };

static void drw_stream_cells(uint8_t *to, const uint8_t *from, size_t n)
{
#ifdef __x86_64__
    for (size_t k = 0; k < n; k += 16) _mm_stream_si128((__m128i *)(to + k), _mm_load_si128((const __m128i *)(from + k)));
#else
    memcpy(to, from, n);
#endif
}

// The cells read so far (n values, row by row) as the frame's first values.
static void drw_cells_to_frame(matrix *m, const uint8_t *cells, size_t stride, uint64_t n)
{
    float v[DRW_CELL_BATCH];
    const unsigned columns = m->Columnas;
    for (uint64_t at = 0; at < n;) {
        const unsigned i = (unsigned)(at / columns), j = (unsigned)(at % columns);
        const unsigned run = (unsigned)std::min<uint64_t>({n - at, (uint64_t)(columns - j), (uint64_t)DRW_CELL_BATCH});
        for (unsigned c = 0; c < run; ++c) v[c] = cells[(size_t)i * stride + j + c];
        mtx_set_run(m, (uint16_t)(i + 1), j + 1, v, run);
        at += run;
    }
}

int mtx_read_frame_cells(txt_stream *f, int16_t iFilas, int16_t iColumnas, uint8_t *cells, size_t stride,
                         drw_shape *shape, matrix **frame)
{
    const unsigned filas = (uint16_t)iFilas, columnas = (uint16_t)iColumnas;
    *frame = nullptr;
    const uint64_t total = (uint64_t)filas * columnas;
    const size_t lines = ((size_t)columnas + 63) & ~(size_t)63; // of a row's bytes
    // Frames that threads would read, and the first lines' counting, take the usual way.
    if (total == 0 || (shape && !shape->layout_known) || stride < lines || (((uintptr_t)cells | stride) & 63) ||
        (total >= drw_parallel_values && drw_thread_count() > 1 && drw_text_for_threads(f))) {
        *frame = mtx_read_frame(f, iFilas, iColumnas, shape);
        return *frame ? 2 : 0;
    }
    if (shape) shape->cut = 0;
    alignas(64) uint8_t batch[DRW_CELL_BATCH];
    alignas(64) static const uint8_t zeros[64] = {};
    uint8_t last = 0; // the value a lone sign stores: the last one read (0 before the first)
    for (unsigned i = 0; i < filas; ++i) {
        uint8_t *row = cells + (size_t)i * stride;
        for (unsigned j = 0; j < columnas;) {
            const unsigned want = std::min(columnas - j, (unsigned)DRW_CELL_BATCH);
            unsigned got = (unsigned)txt_read_cells(f, batch, want);
            if (got > 0) last = batch[got - 1];
            while (got < want) {
                float v;
                const txt_result r = txt_read_float(f, &v);
                if (r == TXT_OK) {
                    if (!(v >= 0.0f && v <= 255.0f && (float)(int)v == v && !std::signbit(v))) {
                        // A value that is no byte: the frame goes on as a matrix from it.
                        drw_stream_cells(row + j, batch, (size_t)(got + 15) & ~(size_t)15);
                        const uint64_t done = (uint64_t)i * columnas + j + got;
                        matrix *m = drw_new_frame(filas, columnas);
                        drw_cells_to_frame(m, cells, stride, done);
                        mtx_set(m, (uint16_t)(i + 1), (uint16_t)(j + got + 1), v);
                        drw_pipeline.held = nullptr;
                        *frame = drw_read_frame(f, m, filas, columnas, done + 1, v, shape, 1, nullptr);
                        if (*frame && shape) ++shape->frames;
                        drw_watch(f, shape, filas, columnas);
                        return *frame ? 2 : 0;
                    }
                    last = (uint8_t)v;
                } else if (txt_eof(f)) {
                    // The end of the data inside the frame, or before it: no frame.
                    if (shape) shape->cut = (uint64_t)i * columnas + j + got;
                    return 0;
                } else if (r == TXT_NONE || txt_error(f)) {
                    drw_warn_stop(f, shape);
                    return 0;
                }
                // The value read, or (TXT_BAD) for a lone sign or point, consumed, the one before it.
                batch[got++] = last;
                const unsigned more = (unsigned)txt_read_cells(f, batch + got, want - got);
                got += more;
                if (more > 0) last = batch[got - 1];
            }
            memset(batch + want, 0, (size_t)((want + 63) & ~63u) - want);
            drw_stream_cells(row + j, batch, (size_t)(want + 63) & ~(size_t)63);
            j += want;
        }
        for (size_t c = lines; c < stride; c += 64) drw_stream_cells(row + c, zeros, 64);
        if (i + 1 == filas) drw_after_frame(f, shape, (shape ? shape->frames : 0) + 1);
        else txt_skip_space(f);
    }
    if (shape) ++shape->frames;
    drw_watch(f, shape, filas, columnas);
    return 1;
}

// The frames asked for are read on threads together when their values add up to a large frame's
// (the threads then read on from one frame into the next inside a block); otherwise, and while
// the first lines are counted, one at a time. A frame the block's values leave unfinished is
// read on from where they stop, its fDato their last value, as one call would go on there.
bool mtx_frames_read_together(txt_stream *f, int16_t iFilas, int16_t iColumnas, unsigned want)
{
    const uint64_t total = (uint64_t)(uint16_t)iFilas * (uint16_t)iColumnas;
    if (total == 0 || drw_thread_count() < 2) return false;
    if (total < drw_parallel_values && (uint64_t)want * total < drw_parallel_values) return false;
    return drw_text_for_threads(f);
}

unsigned mtx_read_frames(txt_stream *f, int16_t iFilas, int16_t iColumnas, matrix **out, uint64_t *ends,
                         unsigned want, drw_shape *shape)
{
    const unsigned filas = (uint16_t)iFilas, columnas = (uint16_t)iColumnas;
    const uint64_t total = (uint64_t)filas * columnas;
    if (total == 0 || want < 2 || total >= drw_parallel_values || (uint64_t)want * total < drw_parallel_values ||
        drw_thread_count() < 2 || !drw_text_for_threads(f)) {
        unsigned n = 0;
        for (; n < want; ++n) {
            matrix *m = mtx_read_frame(f, iFilas, iColumnas, shape);
            if (!m) break;
            out[n] = m;
            if (ends) ends[n] = txt_tell(f);
        }
        return n;
    }
    const int threads = drw_thread_count(); // two or more, as tested above
    txt_grow_block(f, drw_part_bytes * DRW_WINDOW_PARTS);
    drw_pipeline.held = nullptr;
    // The boundaries between frames inside a block are looked at as their ends are placed.
    std::unique_ptr<uint64_t[]> own_ends;
    if (shape && !ends) {
        own_ends.reset(new uint64_t[want]);
        ends = own_ends.get();
    }
    const uint64_t frames_before = shape ? shape->frames : 0;
    unsigned n = 0;
    matrix *m = nullptr; // a frame read in part, `done` of its values, the last of them `last`
    uint64_t done = 0;
    float last = 0.0f;
    while (n < want) {
        if (!m) {
            m = drw_new_frame(filas, columnas);
            done = 0;
            last = 0.0f;
        }
        // The frames asked for make a large stretch: the threads may go on past m (to the last
        // frame, however few values are left: a small stretch read on threads still takes less
        // time than on one).
        drw_batch batch = {out + n + 1, ends ? ends + n : nullptr, want - n - 1, 0, 0.0f, UINT64_MAX};
        if (shape) shape->frames = frames_before + n;
        m = drw_read_frame(f, m, filas, columnas, done, last, shape, threads, &batch);
        if (shape && batch.midline_at != UINT64_MAX) {
            // Before the frame that the values stopped at the end of, which drw_read_frame noted.
            const uint64_t k = frames_before + n + batch.midline_at / total;
            if (!shape->midline_frame || k < shape->midline_frame) shape->midline_frame = k;
        }
        if (!m) {
            out[n] = nullptr; // a frame read in part there was dropped
            break;
        }
        out[n] = m;
        m = nullptr;
        if (batch.past == 0) {
            if (ends) ends[n] = txt_tell(f);
            ++n;
            continue;
        }
        // ends of the frames that others follow in the block are set; the last one complete, if
        // the values stopped at its end, ends where the stream stands.
        const unsigned complete = (unsigned)(batch.past / total);
        n += 1 + complete;
        if (batch.past % total == 0) {
            if (ends) ends[n - 1] = txt_tell(f);
        } else {
            m = out[n]; // stays there: values held for it may be stored later
            done = batch.past % total;
            last = batch.last;
        }
    }
    drw_store_held();
    if (shape) shape->frames = frames_before + n;
    drw_watch(f, shape, filas, columnas);
    return n;
}

void drw_warn_cut(txt_stream *f, uint64_t values, int16_t rows, int16_t columns, int64_t frame, int64_t played)
{
    const unsigned r = (uint16_t)rows, c = (uint16_t)columns;
    long line, column;
    txt_where(f, &line, &column);
    fail_warn(txt_name(f), line, column,
              "the drawlog ends inside frame %lld: %llu of its %llu values (%u rows x %u columns) were read; "
              "%lld %s played",
              (long long)frame, (unsigned long long)values, (unsigned long long)r * c, r, c, (long long)played,
              played == 1 ? "frame was" : "frames were");
}

void drw_hint_layout(const drw_shape *shape, txt_stream *f, int16_t rows, int16_t columns)
{
    if (rows <= 0 || columns <= 0) return;
    bool header;
    const uint64_t width = drw_line_width(shape, &header); // one line shows no structure
    if (width == 0) return;
    // A row per line of the asked width, or a whole frame per line, plays as it should.
    if (width == (uint64_t)columns || width == (uint64_t)rows * (uint64_t)columns) return;
    char lines[64];
    if (header) snprintf(lines, sizeof lines, "the %u lines after the first", shape->lines - 1);
    else snprintf(lines, sizeof lines, "the first %u lines", shape->lines);
    // One value more than a row, the lines' first values counting up by one: an index column.
    bool index = width == (uint64_t)columns + 1;
    for (unsigned k = header ? 2 : 1; index && k < shape->lines; ++k)
        index = shape->line_first[k] == shape->line_first[k - 1] + 1.0f;
    if (index) {
        fail_warn(txt_name(f), 0, 0,
                  "each of %s holds %llu values, but -y%d asks for rows of %d: the first value of each line counts "
                  "up by one, an index column before each row? (write the data without it, e.g. with pandas' "
                  "to_csv(index=False))",
                  lines, (unsigned long long)width, (int)columns, (int)columns);
        return;
    }
    fail_warn(txt_name(f), 0, 0,
              "each of %s holds %llu values, but -y%d asks for rows of %d; "
              "if the picture looks scrambled, try -y%llu",
              lines, (unsigned long long)width, (int)columns, (int)columns, (unsigned long long)width);
}
