// player.cpp: the player's loop (player.h): the frame store (frames kept in memory, the frame
// index and the stream that reads on), the keys, the title.
#include "player.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <poll.h>
#include <string>
#include <vector>

#include "env.h"
#include "fail.h"
#include "frame_index.h"
#include "graphics.h"
#include "grilla.h"
#include "keyboard.h"
#include "playback.h"
#include "read_ahead.h"
#include "renderer.h"
#include "screen_texts.h"

namespace {

const uint64_t ply_default_memory = (uint64_t)256 << 20;
// A plain file reads any frame again from its start in about one frame's reading: it keeps only
// the last frames within this, so that their memory serves the frames after them.
const uint64_t ply_plain_memory = (uint64_t)2 << 20;
// Frames of bytes let go are kept for the next ones, up to this many.
enum { PLY_SPARE_CELLS = 4 };

// A frame as it was read: its values as a matrix, or as bytes (every value a whole number of
// 0..255, drawn by vg_draw_cells); the other is null.
struct ply_pic {
    const matrix *m;
    const vg_cells *c;
};

struct ply_kept {
    int64_t n;
    matrix *m;
    vg_cells *c;
};

// Where frames come from. `log` reads on from frame `next`; the frames up to `read` have been
// read by it (the first time in order, with the drawlog's messages); the last of them are kept.
// A followed drawlog (--follow) is read on in order by `log`, which waits at the end of what has
// arrived; frames read before are read again by `back`, a stream of the same file that is not
// followed, and `next` is then where `back` stands.
struct ply_store {
    txt_stream *log;
    txt_stream *back;      // the stream that goes to a frame's start: log, or the followed file's other
    bool seekable;         // back can seek
    bool follow;
    const char *path;      // opens the followed file again
    int64_t arrived;       // follow: whole frames known to be in the file (their starts indexed)
    unsigned restarts;     // follow: the times log was read again from the file's start, as last seen
    bool compressed_told;  // follow: the followed file turned out compressed (its line given)
    fix_index *ix;
    fix_worker *bg;
    bool wait_index;       // a jump far ahead waits for the background index (headless)
    int64_t next;          // the frame log reads next; -1 when unknown (after reading the end)
    int64_t read;          // frames read in order from the start
    int64_t total;         // whole frames once the end is known, -1 before
    txt_resume frontier;   // where frame read + 1 starts (beyond what the index can hold, too)
    bool frontier_at_offset;   // and its block plus skip is its offset in the file (fix_at_offset)
    // log stands at frame read + 1's start and frontier is not taken yet: taking a place counts
    // the block's lines up to it, so it is taken only when the index wants it or log moves.
    bool frontier_due;
    bool end_told;         // the end was read and its messages given
    drw_shape shape;
    bool hinted;
    bool stopped;          // the end read was not the data's: reading stopped there (its line given)
    std::deque<ply_kept> kept;   // consecutive frames: the last read in order, or on the way back
    uint64_t kept_bytes, limit;
    ply_kept loose;        // a frame read again from its start (not kept)
    std::vector<vg_cells *> spare;   // frames of bytes let go, for the next frames
    // A plain file's frames read again by offset (fix_seek_offset), by a stream whose block is
    // about a frame's text; null until the first, or when it cannot be had.
    txt_stream *again;
    bool again_tried;
    int64_t again_next;    // the frame `again` reads next, -1 when unknown
};

// A frame's share of the memory limit: that of its matrix, in whichever form it is held, so that
// a limit keeps the same frames either way.
uint64_t ply_frame_bytes(const ply_kept &k)
{
    const uint64_t rows = k.c ? k.c->rows : k.m->Filas, columns = k.c ? k.c->columns : k.m->Columnas;
    return rows * columns * sizeof(float) + rows * sizeof(float *) + 64;
}

ply_pic ply_pic_of(const ply_kept &k) { return {k.m, k.c}; }

vg_cells *ply_new_cells(uint16_t rows, uint16_t columns)
{
    const size_t stride = ((size_t)columns + 63) & ~(size_t)63;
    vg_cells *c = (vg_cells *)malloc(sizeof(vg_cells));
    uint8_t *values = (uint8_t *)aligned_alloc(64, (size_t)rows * stride);
    if (!c || !values) {
        free(c);
        free(values);
        return nullptr;
    }
    *c = {rows, columns, stride, values};
    return c;
}

void ply_free_cells(vg_cells *c)
{
    if (!c) return;
    free(const_cast<uint8_t *>(c->values));
    free(c);
}

// A frame let go: its bytes serve a next frame (a matrix goes back to the frame reader's own).
void ply_let_go(ply_store *st, ply_kept *k)
{
    if (k->m) mtx_drop(k->m);
    if (k->c) {
        if (st->spare.size() < PLY_SPARE_CELLS) st->spare.push_back(k->c);
        else ply_free_cells(k->c);
    }
    k->m = nullptr;
    k->c = nullptr;
}

// The next frame read in order from log, as bytes when every value is one (not of a followed
// file, whose waits for the data to come the matrix reader takes).
ply_kept ply_read_next(ply_store *st)
{
    ply_kept k = {0, nullptr, nullptr};
    vg_cells *c = nullptr;
    if (st->shape.layout_known && !st->follow) {
        if (st->spare.empty()) c = ply_new_cells((uint16_t)LIMX, (uint16_t)LIMY);
        else c = st->spare.back(), st->spare.pop_back();
    }
    if (!c) {
        k.m = mtx_read_frame(st->log, LIMX, LIMY, &st->shape);
        return k;
    }
    const int got = mtx_read_frame_cells(st->log, LIMX, LIMY, const_cast<uint8_t *>(c->values), c->stride, &st->shape,
                                         &k.m);
    if (got == 1) k.c = c;
    else st->spare.push_back(c);
    return k;
}

uint64_t ply_memory_limit(void)
{
    uint64_t n = 0;
    return env_uint("QUADREL_PLAYER_MEMORY", 0, UINT64_MAX, "bytes", &n) ? n : ply_default_memory;
}

void ply_drop_kept(ply_store *st)
{
    for (ply_kept &k : st->kept) ply_let_go(st, &k);
    st->kept.clear();
    st->kept_bytes = 0;
}

// A plain file that can seek: any frame is read again from its start at little cost.
bool ply_reads_again(const ply_store *st)
{
    return st->seekable && !st->follow && !txt_compressed(st->back);
}

void ply_take_frontier(ply_store *st)
{
    if (!st->frontier_due) return;
    st->frontier_due = false;
    st->frontier = txt_resume_here(st->log);
    st->frontier_at_offset = fix_at_offset(st->log, st->frontier);
}

// Frame n joins the frames kept, which are always consecutive: one that does not follow them
// begins them anew.
void ply_keep(ply_store *st, int64_t n, ply_kept k)
{
    if (!st->kept.empty() && st->kept.back().n != n - 1) ply_drop_kept(st);
    k.n = n;
    st->kept.push_back(k);
    st->kept_bytes += ply_frame_bytes(k);
    const uint64_t limit = ply_reads_again(st) ? std::min(st->limit, ply_plain_memory) : st->limit;
    // The newest frame stays even when it alone is over the limit: it is on the screen.
    while (st->kept.size() > 1 && st->kept_bytes > limit) {
        st->kept_bytes -= ply_frame_bytes(st->kept.front());
        ply_let_go(st, &st->kept.front());
        st->kept.pop_front();
    }
}

void ply_keep(ply_store *st, int64_t n, matrix *m) { ply_keep(st, n, ply_kept{n, m, nullptr}); }

bool ply_seek(ply_store *st, int64_t n)
{
    if (st->next == n) return true;
    if (st->back == st->log) ply_take_frontier(st);
    txt_resume at;
    if (!st->seekable || !fix_get(st->ix, n, &at) || !txt_seek(st->back, &at)) return false;
    st->next = n;
    return true;
}

// The end of the drawlog was met while reading frame `frame`: its messages, as the sequential
// playback gives them.
void ply_tell_end(ply_store *st, drw_shape *shape, int64_t frame)
{
    st->end_told = true;
    st->stopped = shape->stopped;
    if (!st->hinted) drw_hint_layout(&st->shape, st->log, LIMX, LIMY);
    st->hinted = true;
    if (shape->cut > 0) drw_warn_cut(st->log, shape->cut, LIMX, LIMY, frame, frame - 1);
}

void ply_found_total(ply_store *st, int64_t total)
{
    st->total = total;
    fix_set_total(st->ix, total);
}

// The followed file was read again from its start (it became shorter or was replaced; log has
// said so): everything known of it is forgotten, and it is followed anew from its start by a
// stream of its own, so that no frame mixes what was read before with the new data. False when
// it cannot be opened again.
bool ply_follow_anew(ply_store *st)
{
    txt_stream *log = txt_open(st->path), *back = txt_open(st->path);
    if (!log || !back || !txt_follow(log)) {
        txt_close(log);
        txt_close(back);
        return false;
    }
    txt_set_name(log, txt_name(st->log));
    txt_set_name(back, txt_name(st->log));
    txt_set_lenient(log, txt_lenient(st->log));
    txt_set_lenient(back, txt_lenient(st->log));
    txt_close(st->log);
    txt_close(st->back);
    st->log = log;
    st->back = back;
    st->seekable = txt_can_seek(back);
    st->restarts = 0;
    fix_drop(st->ix);
    st->ix = fix_new();
    ply_drop_kept(st);
    st->read = 0;
    st->arrived = 0;
    st->next = -1;
    st->frontier = txt_resume_here(log);
    st->frontier_at_offset = fix_at_offset(log, st->frontier);
    st->frontier_due = false;
    fix_record_place(st->ix, 1, st->frontier, st->frontier_at_offset);
    return true;
}

// Reads frames in order up to frame n (or the end). False at the end. A followed file read again
// from its start is read anew up to its first frame.
bool ply_read_on(ply_store *st, int64_t n)
{
    while (st->read < n) {
        gfx_keep_alive();   // a long way on (End on a pipe): the window stays alive, Ctrl-C acts
        const int64_t k = st->read + 1;
        if (!st->follow) {
            if (st->next != k && !(st->seekable && txt_seek(st->log, &st->frontier))) return false;
            st->next = k;
        }
        if (fix_count(st->ix) < k) {
            ply_take_frontier(st);
            fix_record_place(st->ix, k, st->frontier, st->frontier_at_offset);
        }
        ply_kept got = ply_read_next(st);
        if (st->follow && txt_restarts(st->log) != st->restarts && !txt_stopped(st->log)) {
            ply_let_go(st, &got);
            if (!ply_follow_anew(st)) {
                ply_found_total(st, 0);
                st->end_told = true;
                return false;
            }
            n = 1;
            continue;
        }
        if (!st->hinted && st->shape.layout_known) {
            drw_hint_layout(&st->shape, st->log, LIMX, LIMY);
            st->hinted = true;
        }
        if (!got.m && !got.c) {
            // log read on past frame k's start: the place, if still to be taken, is the index's.
            if (st->frontier_due && fix_get(st->ix, k, &st->frontier)) st->frontier_due = false;
            ply_found_total(st, st->read);
            ply_tell_end(st, &st->shape, k);
            if (!st->follow) st->next = -1;
            return false;
        }
        st->read = k;
        if (!st->follow) st->next = k + 1;
        st->frontier_due = true;
        if (st->follow) ply_take_frontier(st);
        ply_keep(st, k, got);
        if (st->follow) {
            // Where the next frame starts, for the look ahead.
            fix_record_place(st->ix, k + 1, st->frontier, st->frontier_at_offset);
            if (st->arrived < k) st->arrived = k;
        }
    }
    return true;
}

// A followed file: the whole frames that have arrived beyond those known, looked for by `back`
// from the first frame not known whole (a frame counts once its last value's white space has
// come, as log reads it). A compressed file is not followed here: its line once, then the data
// ends for the player where log has read. It looks until frame `want` is known whole, or through
// `most` frames (a long file's frames are then counted a part at a time).
void ply_look_ahead(ply_store *st, int64_t want, int64_t most = INT64_MAX)
{
    if (!st->follow || st->total >= 0 || st->compressed_told) return;
    if (st->arrived < st->read) st->arrived = st->read;
    if (st->arrived >= want) return;
    if (txt_compressed(st->log)) {
        // A file that was empty when the run began, and compressed data came.
        fail_warn(txt_name(st->log), 0, 0, "the player cannot follow compressed data; leave out --follow or --player");
        st->compressed_told = true;
        return;
    }
    txt_resume at;
    if (!fix_get(st->ix, st->arrived + 1, &at) || !txt_seek(st->back, &at)) return;
    st->next = -1;
    for (int64_t looked = 0; st->arrived < want && looked < most && fix_skip_arrived_frame(st->back, LIMX, LIMY);
         ++looked) {
        gfx_keep_alive();
        fix_record(st->ix, st->arrived + 2, st->back);
        if (fix_count(st->ix) < st->arrived + 2) break;   // a place the index cannot hold
        ++st->arrived;
    }
}

// The end of the drawlog as the background index found it, read once by the player's stream
// for the messages it gives.
void ply_read_end(ply_store *st)
{
    if (st->end_told || st->total < 0 || !ply_seek(st, st->total + 1)) return;
    drw_shape shape = st->shape;
    shape.layout_known = true;
    matrix *m = mtx_read_frame(st->log, LIMX, LIMY, &shape);
    if (m) mtx_drop(m);   // the file grew meanwhile: its end is where the index found it
    ply_tell_end(st, &shape, st->total + 1);
    st->next = -1;
}

const ply_kept *ply_in_memory(ply_store *st, int64_t n)
{
    if (st->kept.empty() || n < st->kept.front().n || n > st->kept.back().n) return nullptr;
    return &st->kept[(size_t)(n - st->kept.front().n)];
}

// The stream that reads a plain file's frames again by their offsets, opened at the first of
// them with a block of about that frame's text (`bytes`, 0 when unknown: fix_frame_block).
txt_stream *ply_again_stream(ply_store *st, uint64_t bytes)
{
    if (st->again || st->again_tried) return st->again;
    st->again_tried = true;
    txt_stream *s = txt_open_sized(st->path, fix_frame_block(bytes));
    if (!s) return nullptr;
    txt_set_lenient(s, txt_lenient(st->log));
    txt_peek(s);   // its first block: what the data is
    if (!txt_set_name(s, txt_name(st->log)) || !txt_can_seek(s) || txt_compressed(s) || txt_error(s)) {
        txt_close(s);
        return nullptr;
    }
    st->again = s;
    st->again_next = -1;
    return s;
}

// Frame n read again from its start: by its offset in a plain file, else by the place the index
// holds on the stream that goes back. Null when it cannot be read.
matrix *ply_read_again(ply_store *st, int64_t n)
{
    uint64_t offset, bytes;
    if (ply_reads_again(st) && fix_get_offset(st->ix, n, &offset, &bytes)) {
        if (txt_stream *s = ply_again_stream(st, bytes)) {
            if (st->again_next == n || fix_seek_offset(st->ix, n, s)) {
                matrix *m = mtx_read_datos(s, LIMX, LIMY);
                st->again_next = m ? n + 1 : -1;
                if (m) return m;
            }
            st->again_next = -1;
        }
    }
    if (!ply_seek(st, n)) return nullptr;
    matrix *m = mtx_read_datos(st->back, LIMX, LIMY);
    st->next = m ? n + 1 : -1;
    return m;
}

// Frame *n, or the nearest that can be had: past the end the last; on a pipe, before the frames
// kept, the first kept (*lost set). Null when the drawlog has no frame.
ply_pic ply_frame(ply_store *st, int64_t *n, bool *lost)
{
    *lost = false;
    // Headless, no real time passes: the index is let finish first, so that a run takes the same
    // way whatever the thread's speed.
    if (st->wait_index && st->bg && *n > st->read + 64) fix_wait(st->bg);
    if (st->total < 0) st->total = fix_total(st->ix);   // the background index found the end
    if (st->total >= 0 && *n > st->total) *n = st->total;
    if (*n < 1) *n = 1;
    if (st->total == 0) return {};
    if (const ply_kept *k = ply_in_memory(st, *n)) return ply_pic_of(*k);
    // Frames read ahead on a thread (ply_run_ahead) are gone back to by the starts the index finds.
    if (st->bg && *n <= st->read && fix_count(st->ix) < *n) fix_wait_count(st->bg, *n);
    // Frames just ahead are read on in order (the first reading gives the drawlog's messages);
    // frames far ahead that the index knows, and frames before, are read from their starts.
    const bool indexed = fix_count(st->ix) >= *n;
    if (*n > st->read && (!indexed || *n - st->read <= 64 || !st->seekable || st->follow)) {
        if (ply_read_on(st, *n)) {
            *n = st->kept.back().n;   // frame 1 of a followed file read again from its start
            return ply_pic_of(st->kept.back());
        }
        if (st->total <= 0) return {};
        *n = st->total;
        return ply_frame(st, n, lost);
    }
    if (st->seekable && txt_compressed(st->back) && *n <= st->read) {
        // Compressed data reaches frame n by decoding again from the last restart point before
        // it (the data's start when there is none): the frames between that point and n that
        // memory holds are read on the way and kept, so that the steps back from there cost no
        // decoding.
        const uint64_t frame = (uint64_t)(uint16_t)LIMX * (uint16_t)LIMY * sizeof(float) +
                               (uint64_t)(uint16_t)LIMX * sizeof(float *) + 64;
        const int64_t room = (int64_t)std::max<uint64_t>(1, st->limit / frame);
        int64_t first = *n - room + 1 > 1 ? *n - room + 1 : 1;
        txt_resume at;
        if (first < *n && fix_get(st->ix, *n, &at)) {
            const uint64_t point = txt_restart_before(st->back, at.block);
            int64_t k = *n;
            for (txt_resume before; k > first && fix_get(st->ix, k - 1, &before) && before.block >= point;) --k;
            first = k;
        }
        if (ply_seek(st, first)) {
            for (int64_t k = first; k <= *n; ++k) {
                gfx_keep_alive();
                matrix *m = mtx_read_datos(st->back, LIMX, LIMY);
                if (!m) break;
                ply_keep(st, k, m);
                st->next = k + 1;
            }
            if (!st->kept.empty() && st->kept.back().n == *n) return ply_pic_of(st->kept.back());
        }
        st->next = -1;
    }
    if (matrix *m = ply_read_again(st, *n)) {
        if (!st->kept.empty() && st->kept.back().n == *n - 1) {
            // Just after the frames kept: one more of them.
            ply_keep(st, *n, m);
            return {m, nullptr};
        }
        ply_let_go(st, &st->loose);
        st->loose.m = m;
        return {m, nullptr};
    }
    if (st->kept.empty()) return {};
    // Gone from memory and no way back: the oldest frame kept.
    *lost = true;
    *n = st->kept.front().n;
    return ply_pic_of(st->kept.front());
}

struct ply_view {
    const char *name;
    double due;             // playing in a window: when the next frame is to be shown (seconds)
    int64_t shown;          // the frame on the screen, 0 before the first
    ply_pic frame;          // its values
    int fps;
    bool paused;
    bool prompt;            // the -s/-t prompt stands on the screen
    int64_t lost_before;    // going back stopped at this frame (a pipe's memory): said in the title
    std::string typed;      // digits of a frame number being typed
    std::string title;
};

void ply_title(ply_view *v, const ply_store *st)
{
    char buf[512];
    std::string t = std::string("Quadrel - ") + v->name + " - frame " + std::to_string(v->shown) + " of " +
                    (st->total >= 0 ? std::to_string(st->total)
                     : st->follow   ? std::to_string(st->arrived) + " so far"
                                    : std::string("?")) +
                    " - " +
                    std::to_string(v->fps) + " fps";
    if (v->paused) t += " - paused";
    int x, y;
    const int64_t p = (int64_t)ESCALA + VERGRILLA;
    const matrix *m = v->frame.m;
    const vg_cells *c = v->frame.c;
    if ((m || c) && ESCALA > 0 && gfx_mouse_at(&x, &y) && gfx_getpixel(x, y) >= 0) {
        const int64_t j = x / p, i = y / p, rows = m ? m->Filas : c->rows, columns = m ? m->Columnas : c->columns;
        if (i >= 1 && j >= 1 && i <= rows && j <= columns && x % p < ESCALA && y % p < ESCALA) {
            const float value = m ? mtx_get(m, (uint16_t)i, (uint16_t)j)
                                  : (float)c->values[(size_t)(i - 1) * c->stride + (size_t)(j - 1)];
            snprintf(buf, sizeof buf, " - row %" PRId64 " col %" PRId64 " = %g", i, j, (double)value);
            t += buf;
        }
    }
    if (v->lost_before > 0) t += " - frames before " + std::to_string(v->lost_before) + " are no longer kept";
    if (t != v->title) {
        v->title = t;
        gfx_set_title(t.c_str());
    }
}

// Shows frame n (or the nearest that can be had). False when there is no frame at all. Of a
// followed file still being written, a frame beyond those arrived is the last arrived, but the
// frame just after the one shown (a step, the playing in a window) is waited for, as --follow
// waits for it.
bool ply_show(ply_store *st, ply_view *v, int64_t n)
{
    if (st->follow && st->total < 0 && n > st->read) {
        ply_look_ahead(st, n);
        if (n > st->arrived && n != v->shown + 1) n = st->arrived > v->shown ? st->arrived : v->shown;
        if (n < 1) n = 1;
    }
    bool lost = false;
    const ply_pic f = ply_frame(st, &n, &lost);
    v->lost_before = lost ? n : 0;
    if (!f.m && !f.c) {
        v->frame = {};   // a followed file that could not be opened again took its frames
        return false;
    }
    if (lost && v->shown == n) return true;   // already there
    if (n != v->shown || f.m != v->frame.m || f.c != v->frame.c) {
        vg_number_frame(n);
        if (f.c) vg_draw_cells(f.c);
        else VerGrilla(const_cast<matrix *>(f.m));
        gfx_frame_done();
    }
    v->shown = n;
    v->frame = f;
    return true;
}

// Headless playing runs at once through the frames before the next pause: when that is at least
// this many frames on from the last read, in a plain file that the background index goes through
// too, they are read ahead on a thread as the sequential playback reads them (pbk_choose_reader)
// while this one draws them. The frame of the pause (or the last) is then read here as always.
enum { PLY_RUN_LEAST = 16 };

// A frame of the reading thread's, copied to be kept (the last frame of the drawlog).
ply_kept ply_copy_frame(ply_store *st, const rda_frame &f)
{
    ply_kept k = {0, nullptr, nullptr};
    if (f.frame) {
        k.m = mtx_copy(f.frame);
        return k;
    }
    vg_cells *c = st->spare.empty() ? ply_new_cells(f.cells->rows, f.cells->columns) : st->spare.back();
    if (!c) return k;
    if (!st->spare.empty() && st->spare.back() == c) st->spare.pop_back();
    // Whole rows, the zeros past each row's last byte too, as the frame reader leaves them.
    const size_t row = std::min(c->stride, f.cells->stride);
    for (unsigned i = 0; i < c->rows; ++i) {
        uint8_t *to = const_cast<uint8_t *>(c->values) + i * c->stride;
        memcpy(to, f.cells->values + i * f.cells->stride, row);
        memset(to + row, 0, c->stride - row);
    }
    k.c = c;
    return k;
}

// Plays frames v->shown + 1 up to the frame before `stop` that way, when it can; false (nothing
// done) otherwise. The end of the drawlog met on the way is told as reading on tells it, its last
// frame kept on the screen.
bool ply_run_ahead(ply_store *st, ply_view *v, const cmd_options &opt, int64_t stop)
{
    if (!st->bg || !ply_reads_again(st) || v->shown != st->read || st->next != st->read + 1 || st->read < 1 ||
        !st->shape.layout_known || !st->hinted || st->end_told)
        return false;
    if (st->total < 0) st->total = fix_total(st->ix);
    if (st->total >= 0 && stop > st->total) stop = st->total;
    if (stop - 1 - st->read < PLY_RUN_LEAST) return false;
    pbk_playback pb = {};
    pb.log = st->log;
    pb.shape = st->shape;
    pb.hinted = st->hinted;
    cmd_options run = opt;
    run.last_frame = stop - 1 - st->read;
    pbk_choose_reader(&pb, run);
    if (!pb.ahead) return false;
    ply_drop_kept(st);
    // Each frame is given back once the next has come: the last of the drawlog stays to be kept.
    int64_t read_to = 0;
    rda_frame held = {}, got = {};
    bool ended = false;
    for (int64_t k = st->read + 1; k < stop; ++k) {
        if (!rda_take(pb.ahead, &read_to, &got)) {
            ended = true;
            break;
        }
        if (held.frame || held.cells) rda_give_back_frame(pb.ahead, &held);
        vg_number_frame(k);
        if (got.cells) vg_draw_cells(got.cells);
        else VerGrilla(got.frame);
        gfx_frame_done();
        st->read = k;
        v->shown = k;
        v->frame = {got.frame, got.cells};
        if (st->total < 0) st->total = fix_total(st->ix);
        ply_title(v, st);
        held = got;
    }
    ply_kept last = {0, nullptr, nullptr};
    if (ended && (held.frame || held.cells)) last = ply_copy_frame(st, held);
    if (held.frame || held.cells) rda_give_back_frame(pb.ahead, &held);
    rda_finish(pb.ahead);
    st->shape = pb.shape;
    st->hinted = pb.hinted;
    v->frame = {};
    st->next = st->read + 1;
    st->frontier_due = true;
    if (!ended) return true;   // the next frame is shown at once
    if (last.m || last.c) {
        ply_keep(st, st->read, last);
        v->frame = ply_pic_of(st->kept.back());
    }
    // log read on past the end: the place of the frame after the last, when needed, is the index's.
    st->frontier_due = false;
    fix_get(st->ix, st->read + 1, &st->frontier);
    ply_found_total(st, st->read);
    ply_tell_end(st, &st->shape, st->read + 1);
    st->next = -1;
    return true;
}

enum ply_action { PLY_GO_ON, PLY_END };

ply_action ply_key(ply_store *st, ply_view *v, int k)
{
    if (k == 0) k = 0x100 | getch();   // a function or cursor key: its scan code
    const int64_t at = v->shown;
    if (k >= '0' && k <= '9') {
        if (v->typed.size() < 18) v->typed += (char)k;
        return PLY_GO_ON;
    }
    if (k == 8) {
        if (!v->typed.empty()) v->typed.pop_back();
        return PLY_GO_ON;
    }
    std::string typed;
    typed.swap(v->typed);
    switch (k) {
    case 'q':
    case 27: return PLY_END;
    case ' ': v->paused = !v->paused; break;
    case '.':
    case 0x100 | 77: v->paused = true, ply_show(st, v, at + 1); break;
    case ',':
    case 0x100 | 75: v->paused = true, ply_show(st, v, at - 1); break;
    case 0x100 | 81: ply_show(st, v, at + 10); break;
    case 0x100 | 73: ply_show(st, v, at - 10); break;
    case 'g':
    case 0x100 | 71: ply_show(st, v, 1); break;
    case 'G':
    case 0x100 | 79: ply_show(st, v, INT64_MAX); break;
    case '+': v->fps = v->fps * 2 > 1000 ? 1000 : v->fps * 2; break;
    case '-': v->fps = v->fps / 2 < 1 ? 1 : v->fps / 2; break;
    case 13:
    case 10:
        if (!typed.empty()) {
            int64_t n = INT64_MAX;
            std::from_chars(typed.data(), typed.data() + typed.size(), n);   // too long: the end
            ply_show(st, v, n);
        }
        break;
    default: break;
    }
    return PLY_GO_ON;
}

// A key as the player takes it: the -s/-t prompt, where it stands, goes first, as at a pause of
// the sequential playback.
ply_action ply_act(ply_store *st, ply_view *v, int k)
{
    if (v->prompt) {
        stx_erase_prompt();
        v->prompt = false;
    }
    return ply_key(st, v, k);
}

// The next key: headless, read at a key wait (with its snapshot); in a window, looked for while
// the title follows the mouse.
int ply_wait_key(ply_store *st, ply_view *v, bool window)
{
    if (!window) return getch();
    for (unsigned looks = 0;;) {
        int k = gfx_poll_key();
        if (k >= 0) return k;
        if (st->total < 0) st->total = fix_total(st->ix);   // the background index may have found it
        // A followed file: the frames that arrive meanwhile are counted in the title.
        if (st->follow && ++looks % 10 == 0) ply_look_ahead(st, INT64_MAX, 256);
        ply_title(v, st);
        gfx_keep_alive();
        poll(nullptr, 0, 10);
        gfx_check_interrupt();
    }
}

double ply_now_s(void)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Waits for the next frame's time at the player's rate, acting on keys at once meanwhile. True
// when a key changed what is played (paused, another frame shown, the end): the caller looks
// again. A frame that comes later than a whole period behind its time starts the count anew, so
// that a slow stretch does not make the next frames rush.
bool ply_wait_for_frame(ply_store *st, ply_view *v, bool *ended)
{
    const double period = 1.0 / v->fps, now = ply_now_s();
    v->due += period;
    if (v->due < now - period || v->due > now + period) v->due = now + period;
    for (;;) {
        const int64_t shown = v->shown;
        for (int k; (k = gfx_poll_key()) >= 0;) {
            if (ply_act(st, v, k) == PLY_END) {
                *ended = true;
                return true;
            }
            if (v->paused || v->shown != shown) {
                v->due = ply_now_s();
                return true;
            }
        }
        const double left = v->due - ply_now_s();
        if (left <= 0) return false;
        gfx_keep_alive();
        poll(nullptr, 0, left > 0.005 ? 5 : (int)(left * 1000) + 1);
        gfx_check_interrupt();
    }
}

} // namespace

void ply_check_options(const cmd_options &opt)
{
    if (!opt.player) return;
    const char *why = opt.export_path   ? "the export records every frame without keys; leave out --export or --player"
                      : opt.first_frame ? "the player goes to any frame itself; leave out --frames or --player"
                                        : nullptr;
    if (!why) return;
    fail_warn("--player", 0, 0, "%s", why);
    fail_quit(-1);
}

void ply_check_drawlog(const cmd_options &opt, const txt_stream *log, const char *path)
{
    if (!opt.player || !opt.follow || !txt_followed(log)) return;
    // Looked at by a stream of its own: the followed one would wait for the first bytes.
    txt_stream *s = txt_open(path);
    if (!s) return;
    txt_peek(s);
    const bool compressed = txt_compressed(s);
    txt_close(s);
    if (!compressed) return;
    fail_warn(txt_name(log), 0, 0, "the player cannot follow compressed data; leave out --follow or --player");
    fail_quit(-1);
}

int ply_run(txt_stream *log, const char *shown_name, const char *path, const cmd_options &opt,
            int16_t stepbystep, int16_t tstep)
{
    const bool window = !gfx_backend_is_headless(cmd_backend(&opt));
    if (!window) gfx_console_escapes();
    ply_store st = {};
    st.log = log;
    st.back = log;
    st.path = path;
    // A followed file goes back by a stream of its own, which also looks ahead for the frames
    // arrived; without one it is played as a pipe is.
    st.follow = txt_followed(log);
    if (st.follow) {
        st.back = txt_open(path);
        if (st.back) txt_set_lenient(st.back, txt_lenient(log));
        else st.back = log, st.follow = false;
    }
    st.restarts = txt_restarts(log);
    st.seekable = txt_can_seek(st.back);
    // Compressed data goes back from the restart points kept as it is read.
    if (st.seekable && !st.follow) txt_keep_restart_points(log);
    st.ix = fix_new();
    st.next = 1;
    st.frontier = txt_resume_here(log);
    st.frontier_at_offset = fix_at_offset(log, st.frontier);
    st.total = -1;
    st.limit = ply_memory_limit();
    st.again_next = -1;
    if (st.follow) fix_record_place(st.ix, 1, st.frontier, st.frontier_at_offset);
    // A file that can seek is indexed ahead on a thread of its own, so that End and the total
    // come quickly; what cannot seek is read in order only (a followed file is looked at ahead
    // by the player itself, and read in order).
    // Its restart points (compressed data) serve the player's stream too.
    if (st.seekable && !st.follow && txt_fd(log) >= 0) st.bg = fix_background(st.ix, path, LIMX, LIMY, txt_lenient(log), log);
    st.wait_index = !window;

    ply_view v = {};
    // A followed file read again from its start is read by a stream of its own: the name outlives
    // the first.
    const std::string name = shown_name;
    v.name = name.c_str();
    v.fps = opt.fps ? opt.fps : 30;
    if (stepbystep == 0) stepbystep = 1;
    v.paused = false;
    // The player keeps to its rate itself, looking at the keys while it waits.
    gfx_set_pace(0);
    for (bool ended = false; !ended;) {
        // q or Escape while a followed file was waited for: the data ends there, and the player;
        // so does a followed file found compressed (its line given).
        if (st.follow && (txt_stopped(st.log) || st.compressed_told)) break;
        if (!v.paused) {
            // Playing: in a window, the keys until the next frame's time; the next frame, the pause
            // rule, then the keys pressed meanwhile.
            if (window && v.shown > 0 && ply_wait_for_frame(&st, &v, &ended)) continue;
            if (st.follow && st.total < 0 && v.shown > 0 && v.shown >= st.read) {
                // A followed file plays what has arrived: headless, the player then stands still
                // at the last frame arrived; in a window it looks again at the next frame's time.
                ply_look_ahead(&st, v.shown + 1);
                if (st.compressed_told) break;
                if (v.shown >= st.arrived) {
                    if (!window) v.paused = true;
                    ply_title(&v, &st);
                    continue;
                }
            }
            if (!window && !st.follow) {
                const int64_t stop = stepbystep > 0 ? (v.shown / stepbystep + 1) * stepbystep : INT64_MAX;
                if (ply_run_ahead(&st, &v, opt, stop)) continue;
            }
            const int64_t before = v.shown;
            if (!ply_show(&st, &v, v.shown + 1)) break;   // no frame at all
            if (v.shown != before && stepbystep > 0 && v.shown % stepbystep == 0) {
                stx_show_prompt();
                v.prompt = true;
                v.paused = true;
                if (tstep == 1) stepbystep = 1;
            }
            if (st.total >= 0 && v.shown >= st.total) {
                // The last frame: the player stays there.
                v.paused = true;
                ply_read_end(&st);
            }
            ply_title(&v, &st);
            for (int k; !ended && (k = gfx_poll_key()) >= 0;) ended = ply_act(&st, &v, k) == PLY_END;
            continue;
        }
        ply_title(&v, &st);
        ended = ply_act(&st, &v, ply_wait_key(&st, &v, window)) == PLY_END;
        if (!ended && v.shown == st.total) ply_read_end(&st);
    }
    fix_stop(st.bg);

    stx_show_closing_and_wait();
    ply_drop_kept(&st);
    ply_let_go(&st, &st.loose);
    for (vg_cells *c : st.spare) ply_free_cells(c);
    txt_close(st.again);
    fix_drop(st.ix);
    if (st.back != st.log) txt_close(st.back);
    txt_close(st.log);
    closegraph();
    fflush(stdout);
    // As the playback without the player: 2 when the end of the drawlog that was read was not its
    // data's end, or it held no whole frame.
    return st.total == 0 || (st.end_told && st.stopped) ? 2 : 0;
}
