// drawlog_internal.h: what the drawlog reader's files share (drawlog.cpp the one-thread reading
// and the public calls, drawlog_threads.cpp the threaded reader, drawlog_hints.cpp the layout
// warnings). Internal: other modules use grilla.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "grilla.h"

static inline bool drw_is_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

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

// drawlog_threads.cpp
extern uint64_t drw_parallel_values; // frames of this many values or more are read on threads
extern size_t drw_part_bytes;        // the bytes of a part a thread reads
extern thread_local int drw_left;    // threads left out (drw_leave_threads)
int drw_thread_count(void);
// Jobs the threaded reader has handed its threads so far (tests tell by it how often they were
// woken for a log).
uint64_t drw_threaded_jobs(void);
// Whether the text at hand is for the threads (see drawlog_threads.cpp).
bool drw_text_for_threads(txt_stream *f);
// Asks the stream for the block size of a threaded read (txt_grow_block).
void drw_grow_for_threads(txt_stream *f);
// Reads as many values of frame m (rows x columns, `done` of them read), and with a batch of the
// frames after it, as the current block's parts give on `threads` threads. Returns how many were
// stored (0: nothing to do in parallel) and the last of them in *last; the stream then stands
// after them. Later frames the values reach are made into batch->out.
uint64_t drw_read_parallel(txt_stream *f, matrix *m, unsigned rows, unsigned columns, uint64_t done,
                           drw_batch *batch, int threads, float *last);
// Stores the values of a block that a threaded read holds into their frames.
void drw_store_held(void);
// Forgets a held block: a call that a panic hook cut short left it, its frames may be gone.
void drw_forget_held(void);

// drawlog_hints.cpp
// One line on standard error saying where and why reading stopped early.
void drw_warn_stop(txt_stream *f, drw_shape *shape);
// The watch on the line structure after a frame reader's call (a header line, shifted frames).
void drw_watch(txt_stream *f, drw_shape *shape, unsigned rows, unsigned columns);
