// read_ahead.h: the drawlog's frames read on a thread of their own, at most RDA_AHEAD frames
// ahead of the frame being drawn, so that reading the next frame and drawing this one overlap.
//
//     rda_reader *r = rda_start(log, &shape, &hinted, opt.last_frame);
//     while (matrix *m = rda_next(r, &bytes)) { ...draw m...; rda_give_back(r, m); }
//     rda_finish(r);          // the thread is done; shape and hinted are the reader's last
//
// What the run shows is the same as reading each frame when it is wanted: the warnings written
// while a frame was read (and the layout hint, given after the first frames' lines are counted)
// are held with it and written by rda_next when it hands the frame over, in their order; a way
// out taken while reading (fail_exit, fail_quit: a frame too large for memory, an interrupt seen
// by the stream) is taken by rda_next at that same point, after those warnings. Nothing past frame
// last_frame is read (0: no last frame). Interrupts are delivered to the calling thread, which
// acts on them while it waits (gfx_keep_alive), as while it draws.
// The stream and the shape belong to the reader from rda_start to rda_finish: the caller does not
// touch them then.
#pragma once

#include <cstdint>

#include "grilla.h"

enum { RDA_AHEAD = 2 };

struct rda_reader;

// Starts reading frames of `log` (rows LIMX, columns LIMY as they are now) on a thread; NULL when
// no thread could be started (then the caller reads the frames itself).
rda_reader *rda_start(txt_stream *log, drw_shape *shape, bool *hinted, int64_t last_frame);

// The next frame, NULL at the end of the drawlog (or after last_frame). *bytes_read is where the
// stream stood just after the frame was read (txt_tell), for the progress line.
matrix *rda_next(rda_reader *r, int64_t *bytes_read);

// A frame from rda_next, drawn: the reading thread drops it (mtx_drop) before its next read.
void rda_give_back(rda_reader *r, matrix *m);

// Waits for the thread to end and frees the reader. Called after rda_next returned NULL, or after
// last_frame was handed over; called sooner, it stops the thread after the read in progress
// (which must come to its end) and drops the frames not taken.
void rda_finish(rda_reader *r);
