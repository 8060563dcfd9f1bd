// read_ahead.cpp: the drawlog read on a thread of its own (see read_ahead.h).
//
// The thread reads a batch of frames (mtx_read_frames), then hands it over in a slot of a small
// ring together with what reading it wrote (warning lines, kept by the thread's own warning
// hook) and, when reading ended the program, the status and message of that way out (kept by the
// thread's own panic hook, which jumps back to the thread's loop). The ring holds RDA_AHEAD
// batches: the thread waits while it is full, so memory stays at a few batches whatever the
// drawlog's length. The thread never writes, draws or ends the program: everything it would have
// shown is shown by rda_next on the calling thread, at the point where the frame is taken.
// The first frames, while the first lines are counted, are read one at a time, so that the layout
// hint comes right after the frame whose lines made it known, before that frame is drawn.
// With copies, the thread reads one frame at a time and writes it again with stores that bypass
// its caches, as bytes when every value is a whole number of 0..255 (else as floats into one of
// its own frames), then drops the frame read, whose memory, still in its caches, serves the next
// read; the bytes and frames given back are kept for the next copies.
#include "read_ahead.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "env.h"
#include "fail.h"
#include "graphics.h"
#include "read_threads.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define RDA_RELAX() _mm_pause()
#else
#define RDA_RELAX() ((void)0)
#endif

static_assert(RDA_BATCH_FRAMES >= 1 && RDA_AHEAD >= 1, "a batch holds a frame, the ring a batch");

namespace {

// One warning line as fail_warn was given it.
struct rda_warning {
    bool no_file;           // given a null file name
    std::string file;
    long line, column;
    std::string message;
};

// What one read gave: the frames of a call of mtx_read_frames (`asked` of them were asked
// for; fewer: the drawlog ended after them), where the stream stood after each, the warnings
// written meanwhile, and the way out it took, if any (then no frames are kept).
struct rda_slot {
    matrix *frames[RDA_BATCH_FRAMES];
    vg_cells *cells[RDA_BATCH_FRAMES];  // with copies: frame k as bytes instead (frames[k] null)
    uint64_t ends[RDA_BATCH_FRAMES];
    unsigned count, asked;
    std::vector<rda_warning> warnings;
    bool failed;            // reading ended the program: status and message below
    int status;
    bool has_message;       // fail_exit (a message on standard output) rather than fail_quit
    std::string message;
};

} // namespace

struct rda_reader {
    txt_stream *log;
    drw_shape *shape;
    bool *hinted;
    int64_t last_frame;
    int16_t rows, columns;
    unsigned batch;             // frames a read asks for once the first lines are counted
    bool copies;                // frames handed over as copies (rda_start)
    std::vector<matrix *> spare; // with copies: frames given back, for the next copies

    // The ring: the reading thread fills slot `tail` and then counts it; the caller moves slot
    // `head` into `hand`, uncounts it and takes the frames from there. A side that finds nothing
    // to do looks again for a moment (a batch of small frames takes a fraction of a millisecond),
    // then sleeps on `changed`, saying so in its flag, so that the other side wakes it only when
    // it sleeps.
    rda_slot ring[RDA_AHEAD];
    int head = 0, tail = 0;
    std::atomic<int> count{0};
    std::atomic<bool> stop{false};      // rda_finish came before the end: read no more
    std::atomic<bool> caller_sleeps{false}, reader_sleeps{false};
    std::mutex lock;
    std::condition_variable changed;
    // Frames drawn and given back: the reading thread drops them, so that their memory goes back
    // to the thread that took it (freeing into another thread's heap would contend for its lock).
    std::mutex given_lock;
    std::vector<matrix *> given;
    std::vector<vg_cells *> given_cells, spare_cells;

    std::thread thread;
    // The reading thread's slot being filled, and where its panic hook jumps back to.
    rda_slot current;
    jmp_buf back;
    int64_t frames_read = 0;    // by the reading thread

    // The caller's batch: its frames from `taken` on are still to be handed over; `said` once its
    // warnings are written.
    rda_slot hand;
    unsigned taken = 0;
    bool said = true, in_hand = false;
    int64_t handed = 0;         // frames handed over
};

namespace {

thread_local rda_reader *rda_self = nullptr;   // the reader whose thread this is

void rda_on_warning(const char *file, long line, long column, const char *message)
{
    rda_self->current.warnings.push_back(rda_warning{!file, file ? file : "", line, column, message ? message : ""});
}

[[noreturn]] void rda_on_panic(int status, const char *message)
{
    rda_slot &s = rda_self->current;
    s.failed = true;
    s.status = status;
    s.has_message = message != nullptr;
    s.message = message ? message : "";
    longjmp(rda_self->back, 1);
}

// How long a side looks again before it sleeps.
const std::chrono::microseconds rda_spin{50};
// With copies the reading thread is the slower side, and waking the caller would cost it a system
// call a batch (a few per cent of its time): the caller looks again for longer, about as long as
// a batch of small frames takes to read.
const std::chrono::microseconds rda_caller_spin{1000};

// Waits until ready() holds: a short look again and again, then sleeps. The caller's thread
// wakes every 10 ms meanwhile to keep the window alive and act on an interrupt.
template <class F> void rda_wait(rda_reader *r, std::atomic<bool> *sleeps, bool caller, F ready)
{
    const auto until = std::chrono::steady_clock::now() + (caller && r->copies ? rda_caller_spin : rda_spin);
    for (int k = 1;; ++k) {
        if (ready()) return;
        // The caller waits for frames: it reads a part of the reading threads' job meanwhile.
        if (caller && rth_help()) continue;
        RDA_RELAX();
        if (k % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    std::unique_lock<std::mutex> hold(r->lock);
    sleeps->store(true);
    while (!ready()) {
        if (!caller) {
            r->changed.wait(hold, ready);
            break;
        }
        if (r->changed.wait_for(hold, std::chrono::milliseconds(10), ready)) break;
        hold.unlock();
        gfx_keep_alive();
        hold.lock();
    }
    sleeps->store(false);
}

// Tells the other side that the count changed, when it sleeps. (Its flag is set before it looks
// at the count for the last time, under the lock: either it sees the new count or it is woken.)
void rda_wake(rda_reader *r, const std::atomic<bool> *sleeps)
{
    if (!sleeps->load()) return;
    std::lock_guard<std::mutex> hold(r->lock);
    r->changed.notify_all();
}

// Puts the slot being filled into the ring, waiting for room; false when the caller wants no
// more (the frame is dropped).
bool rda_hand_over(rda_reader *r)
{
    rda_wait(r, &r->reader_sleeps, false, [r] { return r->count.load() < RDA_AHEAD || r->stop.load(); });
    if (r->stop.load()) {
        for (unsigned k = 0; k < r->current.count; ++k) {
            if (r->current.frames[k]) mtx_drop(r->current.frames[k]);
            free(r->current.cells[k]);
        }
        return false;
    }
    r->ring[r->tail] = std::move(r->current);
    r->tail = (r->tail + 1) % RDA_AHEAD;
    r->count.fetch_add(1);
    rda_wake(r, &r->caller_sleeps);
    return true;
}

void rda_copy_frame(rda_reader *r, unsigned k);
vg_cells *rda_new_cells(uint16_t rows, uint16_t columns);

// Reads the next batch into r->current: one frame while the first lines are counted, else up to
// r->batch, never past last_frame. False when it ended the program.
bool rda_read_batch(rda_reader *r)
{
    rda_slot &s = r->current;
    unsigned want = r->shape->layout_known ? r->batch : 1;
    if (r->last_frame > 0 && r->last_frame - r->frames_read < (int64_t)want) want = (unsigned)(r->last_frame - r->frames_read);
    s.asked = want;
    if (setjmp(r->back) != 0) {
        // A way out inside the call (an interrupt, no memory): the frames it had read are not
        // shown, as the run ends with that way out as soon as the batch is taken.
        if (r->copies)
            for (unsigned k = 0; k < s.count; ++k) {
                if (s.frames[k]) mtx_drop(s.frames[k]);
                free(s.cells[k]);
                s.frames[k] = nullptr, s.cells[k] = nullptr;
            }
        s.count = 0;
        return false;
    }
    // The count from the slot, in memory: a local variable may not hold its value past setjmp.
    if (r->copies) {
        // One frame at a time, copied while it is still in this processor's caches: its memory
        // then serves the next frame (a batch of frames read at once would not stay there).
        // Lone digits are read straight into bytes once the first lines are counted; frames of
        // other values come as matrices and are copied.
        s.count = 0;
        while (s.count < s.asked) {
            if (r->shape->layout_known && r->spare_cells.empty())
                if (vg_cells *b = rda_new_cells((uint16_t)r->rows, (uint16_t)r->columns)) r->spare_cells.push_back(b);
            vg_cells *b = r->shape->layout_known && !r->spare_cells.empty() ? r->spare_cells.back() : nullptr;
            if (b && b->rows == (uint16_t)r->rows && b->columns == (uint16_t)r->columns) {
                // The bytes stay among the spares until they hold a frame: a way out meanwhile
                // leaves nothing unowned.
                matrix *m = nullptr;
                const int got = mtx_read_frame_cells(r->log, r->rows, r->columns, (uint8_t *)b->values, b->stride,
                                                     r->shape, &m);
                if (got == 0) break;
                s.ends[s.count] = txt_tell(r->log);
                if (got == 1) {
                    r->spare_cells.pop_back();
                    s.cells[s.count++] = b;
                } else {
                    s.frames[s.count] = m;
                    rda_copy_frame(r, s.count++);
                }
                continue;
            }
            if (mtx_read_frames(r->log, r->rows, r->columns, s.frames + s.count, s.ends + s.count, 1, r->shape) != 1)
                break;
            rda_copy_frame(r, s.count++);
        }
#if defined(__x86_64__)
        _mm_sfence();   // the copies' stores are seen before the slot is counted
#endif
    } else {
        s.count = mtx_read_frames(r->log, r->rows, r->columns, s.frames, s.ends, s.asked, r->shape);
    }
    r->frames_read += s.count;
    // The layout hint comes as soon as the first lines are counted, before the frame is drawn.
    if (s.count > 0 && !*r->hinted && r->shape->layout_known) {
        drw_hint_layout(r->shape, r->log, r->rows, r->columns);
        *r->hinted = true;
    }
    return true;
}

// Drops the frames given back so far; with copies, those of the frames' shape are kept instead,
// when frames of that shape are copied (larger ones go back to the frame reader, which reuses
// their memory for its next frame).
void rda_drop_given(rda_reader *r, std::vector<matrix *> *drop)
{
    {
        std::lock_guard<std::mutex> hold(r->given_lock);
        drop->swap(r->given);
        r->spare_cells.insert(r->spare_cells.end(), r->given_cells.begin(), r->given_cells.end());
        r->given_cells.clear();
    }
    for (matrix *m : *drop) {
        if (r->copies && m->Filas == (uint16_t)r->rows && m->Columnas == (uint16_t)r->columns && m->ColExt == 0 &&
            (uint64_t)m->Filas * m->Columnas < RDA_COPY_CELLS)
            r->spare.push_back(m);
        else
            mtx_drop(m);
    }
    drop->clear();
}

// n floats from src to dst with stores that leave no copy of the lines in this processor's
// caches (and take none from another's first). The caller fences them before they are seen.
void rda_copy_past_cache(float *dst, const float *src, unsigned n)
{
#if defined(__x86_64__)
    unsigned k = 0;
    int32_t bits;
    for (; k < n && ((uintptr_t)(dst + k) & 15) != 0; ++k) {
        memcpy(&bits, src + k, 4);
        _mm_stream_si32((int *)(dst + k), bits);
    }
    for (; k + 8 <= n; k += 8) {
        _mm_stream_ps(dst + k, _mm_loadu_ps(src + k));
        _mm_stream_ps(dst + k + 4, _mm_loadu_ps(src + k + 4));
    }
    for (; k < n; ++k) {
        memcpy(&bits, src + k, 4);
        _mm_stream_si32((int *)(dst + k), bits);
    }
#else
    memcpy(dst, src, (size_t)n * sizeof(float));
#endif
}

// Bytes of a row of vg_cells: whole lines of 64 bytes.
size_t rda_cells_stride(uint16_t columns)
{
    return ((size_t)columns + 63) & ~(size_t)63;
}

// A frame of bytes of rows x columns, on 64-byte boundaries; null when it cannot be had.
vg_cells *rda_new_cells(uint16_t rows, uint16_t columns)
{
    const size_t stride = rda_cells_stride(columns), head = 64;
    void *p = aligned_alloc(64, head + stride * rows);
    if (!p) return nullptr;
    vg_cells *c = (vg_cells *)p;
    c->rows = rows, c->columns = columns, c->stride = stride;
    c->values = (const uint8_t *)p + head;
    return c;
}

// Whether v[0..n) are whole numbers from 0 to 255 (-0.0 is not: a frame that holds it is copied
// as floats, as read); then they are stored as bytes in out[0..n), and the row's padding after
// them with zeros.
bool rda_bytes_plain(const float *v, unsigned n, uint8_t *out, size_t stride)
{
    for (unsigned k = 0; k < n; ++k) {
        const float x = v[k];
        if (!(x >= 0.0f && x <= 255.0f) || (float)(int)x != x || std::signbit(x)) return false;
        out[k] = (uint8_t)(int)x;
    }
    memset(out + n, 0, stride - n);
    return true;
}

#if defined(__x86_64__)
// The same, 32 values at a time, stored with stores that bypass the caches (out on a 32-byte
// boundary, stride a multiple of 32).
// Eight values converted (truncated), converted back and compared bit for bit: a value that is
// not a whole number, NaN, -0 or out of 0..255 leaves a lane of *bad set.
__attribute__((target("avx2"), always_inline)) inline __m256i rda_whole8(const float *p, __m256i *bad)
{
    const __m256i top = _mm256_set1_epi32(255);
    const __m256 x = _mm256_loadu_ps(p);
    const __m256i i = _mm256_cvttps_epi32(x);
    const __m256 back = _mm256_cvtepi32_ps(i);
    *bad = _mm256_or_si256(*bad, _mm256_xor_si256(_mm256_castps_si256(back), _mm256_castps_si256(x)));
    *bad = _mm256_or_si256(*bad, _mm256_xor_si256(_mm256_max_epu32(i, top), top));
    return i;
}

__attribute__((target("avx2"))) bool rda_bytes_avx2(const float *v, unsigned n, uint8_t *out, size_t stride)
{
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    unsigned k = 0;
    __m256i bad = _mm256_setzero_si256();
    if (n < 32) {
        alignas(32) uint8_t last[32];
        if (!rda_bytes_plain(v, n, last, 32)) return false;
        _mm256_stream_si256((__m256i *)out, _mm256_load_si256((const __m256i *)last));
        k = 32;
    }
    // 32 values to 32 bytes (in range, so that the saturating packs keep each value).
    auto bytes32 = [order](const float *p, __m256i *bad) __attribute__((target("avx2"))) {
        const __m256i a = rda_whole8(p, bad), b = rda_whole8(p + 8, bad), c = rda_whole8(p + 16, bad), d = rda_whole8(p + 24, bad);
        return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d)), order);
    };
    for (; k + 32 <= n; k += 32) _mm256_stream_si256((__m256i *)(out + k), bytes32(v + k, &bad));
    if (k < n) {
        // The row's last 32 values, moved down to their place after the bytes already stored
        // (through memory: zeros follow them).
        alignas(32) uint8_t last[64] = {};
        _mm256_store_si256((__m256i *)last, bytes32(v + n - 32, &bad));
        _mm256_stream_si256((__m256i *)(out + k), _mm256_loadu_si256((const __m256i *)(last + 32 - (n - k))));
        k += 32;
    }
    if (!_mm256_testz_si256(bad, bad)) return false;
    for (; k < stride; k += 32) _mm256_stream_si256((__m256i *)(out + k), _mm256_setzero_si256());
    return true;
}

// The same, 16 values at a time with AVX-512 (the row's last ones by a masked load, the lanes
// past it 0).
// 16 values as 16 bytes: a value that is not one of 0..255 (its number converted back differs
// in a bit, or the number has bits above the low 8) sets bits of *bad. -0.0 is one of them: such
// a frame is copied as floats instead.
__attribute__((target("avx512f"), always_inline)) inline __m128i rda_bytes16(__m512 x, __m512i *bad)
{
    const __m512i i = _mm512_cvttps_epu32(x), high = _mm512_set1_epi32(~255);
    const __m512i differs = _mm512_xor_si512(_mm512_castps_si512(_mm512_cvtepu32_ps(i)), _mm512_castps_si512(x));
    *bad = _mm512_ternarylogic_epi32(*bad, differs, _mm512_and_si512(i, high), 0xfe);   // a | b | c
    return _mm512_cvtusepi32_epi8(i);
}

// Whole lines of 64 bytes at a time, stored past the caches (out on a 64-byte boundary).
__attribute__((target("avx512f"))) bool rda_bytes_avx512(const float *v, unsigned n, uint8_t *out, size_t stride)
{
    __m512i bad0 = _mm512_setzero_si512(), bad1 = _mm512_setzero_si512();
    unsigned k = 0;
    for (; k + 64 <= n; k += 64) {
        __m512i line = _mm512_castsi128_si512(rda_bytes16(_mm512_loadu_ps(v + k), &bad0));
        line = _mm512_inserti32x4(line, rda_bytes16(_mm512_loadu_ps(v + k + 16), &bad1), 1);
        line = _mm512_inserti32x4(line, rda_bytes16(_mm512_loadu_ps(v + k + 32), &bad0), 2);
        line = _mm512_inserti32x4(line, rda_bytes16(_mm512_loadu_ps(v + k + 48), &bad1), 3);
        _mm512_stream_si512((__m512i *)(out + k), line);
    }
    for (; k < n; k += 16) {
        const __mmask16 lanes = n - k >= 16 ? (__mmask16)0xffff : (__mmask16)((1u << (n - k)) - 1);
        _mm_stream_si128((__m128i *)(out + k), rda_bytes16(_mm512_maskz_loadu_ps(lanes, v + k), &bad0));
    }
    for (; k < stride; k += 16) _mm_stream_si128((__m128i *)(out + k), _mm_setzero_si128());
    return _mm512_test_epi32_mask(_mm512_or_si512(bad0, bad1), _mm512_or_si512(bad0, bad1)) == 0;
}
#endif

using rda_row_fn = bool (*)(const float *v, unsigned n, uint8_t *out, size_t stride);

// The row conversion of a kind, null when the processor lacks it.
rda_row_fn rda_row_function(rda_bytes_kind kind)
{
    switch (kind) {
    case RDA_BYTES_PLAIN: return rda_bytes_plain;
#if defined(__x86_64__)
    case RDA_BYTES_AVX2: return __builtin_cpu_supports("avx2") ? rda_bytes_avx2 : nullptr;
    case RDA_BYTES_AVX512: return __builtin_cpu_supports("avx512f") ? rda_bytes_avx512 : nullptr;
#endif
    default: return nullptr;
    }
}

rda_bytes_kind rda_kind_for_cells(void)
{
    static const rda_bytes_kind widest = [] {
        for (rda_bytes_kind kind : {RDA_BYTES_AVX512, RDA_BYTES_AVX2})
            if (rda_row_function(kind)) return kind;
        return RDA_BYTES_PLAIN;
    }();
    return env_plain() ? RDA_BYTES_PLAIN : widest;
}

// The frame as bytes in c (of its shape), when every value of it is a whole number from 0 to 255.
bool rda_to_cells(const matrix *m, vg_cells *c)
{
    const rda_row_fn row_bytes = rda_row_function(rda_kind_for_cells());
    uint8_t *out = (uint8_t *)c->values;
    for (unsigned i = 0; i < m->Filas; ++i)
        if (!row_bytes(m->Datos[i], m->Columnas, out + i * c->stride, c->stride)) return false;
    return true;
}

// With copies: each frame of the slot being filled replaced by its bytes or else by its copy
// (kept as it is when no memory can be had for either).
void rda_copy_frame(rda_reader *r, unsigned k)
{
    rda_slot &s = r->current;
    {
        matrix *m = s.frames[k];
        if (m->ColExt != 0) return;
        vg_cells *b = nullptr;
        if (!r->spare_cells.empty()) {
            b = r->spare_cells.back();
            r->spare_cells.pop_back();
        } else {
            b = rda_new_cells(m->Filas, m->Columnas);
        }
        if (b && b->rows == m->Filas && b->columns == m->Columnas && rda_to_cells(m, b)) {
            mtx_drop(m);
            s.frames[k] = nullptr;
            s.cells[k] = b;
            return;
        }
        if (b) r->spare_cells.push_back(b);
        if ((uint64_t)m->Filas * m->Columnas >= RDA_COPY_CELLS) return;
        matrix *c = nullptr;
        if (!r->spare.empty()) {
            c = r->spare.back();
            r->spare.pop_back();
        } else {
            c = mtx_try_new_unset(m->Filas, m->Columnas);
            if (!c) return;
        }
        for (unsigned i = 0; i < m->Filas; ++i) rda_copy_past_cache(c->Datos[i], m->Datos[i], m->Columnas);
        mtx_drop(m);
        s.frames[k] = c;
    }
}

void rda_run(rda_reader *r)
{
    rda_self = r;
    fail_set_thread_hooks(rda_on_panic, rda_on_warning);
    // The caller's thread draws the frames meanwhile: a processor of the reading threads is its.
    drw_leave_threads(1);
    std::vector<matrix *> drop;
    drop.reserve((size_t)(RDA_AHEAD + 2) * r->batch);
    for (;;) {
        rda_drop_given(r, &drop);
        r->current = rda_slot{};
        const bool read = rda_read_batch(r);
        const bool more = read && r->current.count == r->current.asked && r->frames_read != r->last_frame;
        if (!rda_hand_over(r) || !more) break;
    }
    fail_set_thread_hooks(nullptr, nullptr);
}

// The warnings of a read, written now, each as fail_warn writes it (through the hook there is).
void rda_replay(const rda_slot &s)
{
    for (const rda_warning &w : s.warnings) fail_warn(w.no_file ? nullptr : w.file.c_str(), w.line, w.column, "%s", w.message.c_str());
}

} // namespace

bool rda_batches(const txt_stream *log)
{
    return txt_can_seek(log);
}

unsigned rda_batch_frames(const txt_stream *log, int16_t rows, int16_t columns)
{
    if (!rda_batches(log)) return 1;
    // Counts as the frame reader takes them (a negative one as above 32767).
    const uint64_t frame_bytes = (uint64_t)(uint16_t)rows * (uint16_t)columns * sizeof(float);
    return (unsigned)std::max<uint64_t>(1, std::min<uint64_t>(RDA_BATCH_FRAMES, RDA_BATCH_BYTES / std::max<uint64_t>(frame_bytes, 1)));
}

rda_reader *rda_start(txt_stream *log, drw_shape *shape, bool *hinted, int64_t last_frame, bool copies)
{
    rda_reader *r = new rda_reader;
    r->log = log, r->shape = shape, r->hinted = hinted, r->last_frame = last_frame;
    r->copies = copies;
    r->rows = LIMX, r->columns = LIMY;
    r->batch = rda_batch_frames(log, r->rows, r->columns);
    r->given.reserve((size_t)(RDA_AHEAD + 2) * r->batch);
    // The thread takes no signal: they come to the calling thread, which acts on them at its
    // safe points, as it does without a reading thread.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
        r->thread = std::thread(rda_run, r);
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        delete r;
        return nullptr;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return r;
}

bool rda_take(rda_reader *r, int64_t *bytes_read, rda_frame *f)
{
    *f = rda_frame{};
    if (r->last_frame > 0 && r->handed == r->last_frame) return false;   // nothing after it is read
    for (;;) {
        if (!r->in_hand) {
            // A batch not read yet (a slow writer, a large frame): the window stays alive and an
            // interrupt ends the run meanwhile, as while a frame is drawn.
            rda_wait(r, &r->caller_sleeps, true, [r] { return r->count.load() > 0; });
            r->hand = std::move(r->ring[r->head]);
            r->head = (r->head + 1) % RDA_AHEAD;
            r->count.fetch_sub(1);
            rda_wake(r, &r->reader_sleeps);
            r->in_hand = true;
            r->taken = 0;
            r->said = false;
        }
        rda_slot &s = r->hand;
        // A read that ended the drawlog (or the program) wrote its warnings after the frames
        // before it; any other read, while its frames were read.
        const bool ended = s.failed || s.count < s.asked;
        if (!r->said && (!ended || r->taken == s.count)) {
            r->said = true;
            rda_replay(s);
            if (s.failed) {
                if (s.has_message) fail_exit(s.status, "%s", s.message.c_str());
                fail_quit(s.status);
            }
        }
        if (r->taken < s.count) {
            const unsigned k = r->taken++;
            ++r->handed;
            if (bytes_read) *bytes_read = (int64_t)s.ends[k];
            f->frame = s.frames[k];
            f->cells = s.cells[k];
            return true;
        }
        if (ended) return false;   // the end stays: later calls give false again
        r->in_hand = false;
    }
}

matrix *rda_next(rda_reader *r, int64_t *bytes_read)
{
    rda_frame f;
    if (!rda_take(r, bytes_read, &f)) return nullptr;
    if (f.frame) return f.frame;
    // Bytes made a matrix again, for a caller that takes matrices only.
    matrix *m = mtx_new(f.cells->rows, f.cells->columns);
    for (unsigned i = 0; i < m->Filas; ++i)
        for (unsigned j = 0; j < m->Columnas; ++j) m->Datos[i][j] = f.cells->values[i * f.cells->stride + j];
    rda_give_back_frame(r, &f);
    return m;
}

void rda_give_back(rda_reader *r, matrix *m)
{
    if (!m) return;
    std::lock_guard<std::mutex> hold(r->given_lock);
    r->given.push_back(m);
}

void rda_give_back_frame(rda_reader *r, const rda_frame *f)
{
    if (f->frame) rda_give_back(r, f->frame);
    if (!f->cells) return;
    std::lock_guard<std::mutex> hold(r->given_lock);
    r->given_cells.push_back((vg_cells *)f->cells);
}

void rda_finish(rda_reader *r)
{
    if (!r) return;
    r->stop.store(true);
    {
        std::lock_guard<std::mutex> hold(r->lock);
        r->changed.notify_all();
    }
    r->thread.join();
    // Frames read but never taken (none when the caller took them to the end) go back.
    auto drop = [](const rda_slot &s, unsigned from) {
        for (unsigned f = from; f < s.count; ++f) {
            if (s.frames[f]) mtx_drop(s.frames[f]);
            free(s.cells[f]);
        }
    };
    if (r->in_hand) drop(r->hand, r->taken);
    for (int k = 0; k < r->count.load(); ++k) drop(r->ring[(r->head + k) % RDA_AHEAD], 0);
    for (matrix *m : r->given) mtx_drop(m);
    for (matrix *m : r->spare) mtx_drop(m);
    for (vg_cells *c : r->given_cells) free(c);
    for (vg_cells *c : r->spare_cells) free(c);
    delete r;
}

rda_bytes_kind rda_cells_kind(void)
{
    return rda_kind_for_cells();
}

int rda_row_to_bytes(rda_bytes_kind kind, const float *v, unsigned n, uint8_t *out, size_t stride)
{
    const rda_row_fn row_bytes = rda_row_function(kind);
    if (!row_bytes) return -1;
    const bool whole = row_bytes(v, n, out, stride);
#if defined(__x86_64__)
    _mm_sfence(); // the stores past the caches are seen by the caller
#endif
    return whole ? 1 : 0;
}
