// drawlog_threads.cpp: the drawlog's threaded reader: a large frame's block (or the blocks of
// small frames read together) cut into parts that threads read at once, the next block read
// ahead meanwhile and its pieces' numbers read as they come, the values stored into the frames
// by the threads of the next block (drw_read_parallel). Frames, messages and places are as on
// one thread (drawlog.cpp).
#include "drawlog_internal.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "fail.h"
#include "read_threads.h"
#include "text_block.h"
#include "text_stream.h"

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
uint64_t drw_parallel_values = DRW_PARALLEL_VALUES;
size_t drw_part_bytes = DRW_PART_BYTES;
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
static std::atomic<uint64_t> drw_jobs{0};

uint64_t drw_threaded_values(void) { return drw_threaded.load(std::memory_order_relaxed); }
uint64_t drw_threaded_jobs(void) { return drw_jobs.load(std::memory_order_relaxed); }

thread_local int drw_left = 0;

void drw_leave_threads(int n) { drw_left = n > 0 ? n : 0; }

int drw_thread_count(void)
{
    const int n = (drw_threads ? drw_threads : rth_count()) - drw_left;
    return n > 1 ? n : 1;
}

// Text of fewer than DRW_DENSE_BYTES bytes a value (lone digits: the cell states of most
// lattices) is read by one thread about as fast as its bytes arrive; cutting it into parts and
// handing the values between threads costs more than the threads save (see the threaded rows of
// bench/run-read-bench on the small-integer logs).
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

// On a lenient stream, text whose numbers the parts stop at (a separator, a comment, a word, a D
// exponent: txt_read_span reads the everyday forms only) is read by one thread: each part would
// stop at once and the one-thread reading go on for a value, so the threads would be handed a
// job a value. Judged once a block, where reading stands at the first call, on its first part's
// bytes (at most DRW_LENIENT_SAMPLE): a separator or a comment there, or a number the parts would
// stop at; a job whose first part stops early judges the rest of its block the same way (a mixed
// file then costs one such job a block).
enum { DRW_LENIENT_SAMPLE = 4096 };

struct drw_judged_block {
    uint64_t stream, offset; // the block's, as in its view
    const unsigned char *end;
    bool stops;
};
static thread_local drw_judged_block drw_lenient_judged = {0, UINT64_MAX, nullptr, false};

static bool drw_judged_here(const txt_block_view &bl)
{
    const drw_judged_block &j = drw_lenient_judged;
    return j.stream == bl.stream && j.offset == bl.offset && j.end == bl.end;
}

static void drw_judge_block(const txt_block_view &bl, bool stops)
{
    drw_lenient_judged = {bl.stream, bl.offset, bl.end, stops};
}

// Whether the parts stop early in the current block of a lenient stream (a: where reading
// stands, c: the block's end or white space before it).
static bool drw_lenient_stops(const txt_stream *f, const txt_block_view &bl, const unsigned char *a,
                              const unsigned char *c)
{
    if (!txt_lenient(f)) return false;
    if (drw_judged_here(bl)) return drw_lenient_judged.stops;
    const size_t n = std::min<size_t>({(size_t)(c - a), (size_t)DRW_LENIENT_SAMPLE, drw_part_bytes});
    // A separator or a comment in the sample stops the parts (a line of CSV may hold no white
    // space before the sample's end, and the one value before it reads whole).
    const bool separators = (txt_lenient(f) & TXT_LENIENT_SEPARATORS) != 0;
    for (size_t k = 0; k < n; ++k)
        if (a[k] == '#' || (separators && (a[k] == ',' || a[k] == ';'))) {
            drw_judge_block(bl, true);
            return true;
        }
    const unsigned char *to = a + n;
    while (to > a && !drw_is_space(to[-1])) --to; // the last token may be cut
    if (to == a) return true; // no whole token to tell by (the block's last bytes): judged later
    --to;                     // white space
    float out[DRW_LENIENT_SAMPLE / 2 + 1];
    const unsigned char *stop;
    txt_read_span(a, to, out, (size_t)(to - a) / 2 + 1, &stop);
    drw_judge_block(bl, stop != to);
    return stop != to;
}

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
// (bytes that another thread had read are slower to read as numbers than bytes in the reader's
// own cache; see the threaded rows of bench/run-read-bench). A piece's numbers are those between its first white space and its last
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

void drw_store_held(void)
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
uint64_t drw_read_parallel(txt_stream *f, matrix *m, unsigned rows, unsigned columns, uint64_t done,
                           drw_batch *batch, int threads, float *last)
{
    const uint64_t fv = (uint64_t)rows * columns;
    const uint64_t left = fv * (1 + (batch ? batch->room : 0)) - done;
    const txt_block_view bl = txt_view_block(f);
    const unsigned char *a = bl.pos, *c = bl.end;
    while (c > a && !drw_is_space(c[-1])) --c; // the last token may be cut
    if (c == a) return 0;
    --c; // the white space after the last whole token
    if (drw_lenient_stops(f, bl, a, c)) return 0;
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
    // take first: read whole by one thread, a 2 MiB block takes longer than the threads take to
    // read the current one (see bench/run-read-bench). Four pieces a thread, each at least four parts long, keep the wait for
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
    drw_jobs.fetch_add(1, std::memory_order_relaxed);
    if (parts > 0 && job.parts[0].stop != job.parts[0].to && txt_lenient(f)) drw_judge_block(bl, true);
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

// Whether the text at hand is for the threads: not lone digits (drw_dense), which one thread
// reads fastest in the stream's first block size (a 2 MiB block no longer stays in the
// processor's cache as it is read), nor lenient text the parts stop in (drw_lenient_stops). The
// first block is read when none is held.
bool drw_text_for_threads(txt_stream *f)
{
    if (drw_forced) return true;
    txt_peek(f);
    const txt_block_view bl = txt_view_block(f);
    return bl.pos == bl.end || (!drw_dense(bl, bl.pos, bl.end) && !drw_lenient_stops(f, bl, bl.pos, bl.end));
}

void drw_grow_for_threads(txt_stream *f) { txt_grow_block(f, drw_part_bytes * DRW_WINDOW_PARTS); }

void drw_forget_held(void) { drw_pipeline.held = nullptr; }
