// read_ahead.h: the drawlog's frames read on a thread of their own, at most RDA_AHEAD batches
// ahead of the frame being drawn, so that reading the next frames and drawing this one overlap.
// A batch is as many frames as RDA_BATCH_BYTES holds (one, for a large frame), read in one call
// of mtx_read_frames, when the drawlog's data is all there (rda_batches); on a pipe, whose writer
// may be slow, a batch is one frame, so that a frame is shown as soon as it has come.
//
//     rda_reader *r = rda_start(log, &shape, &hinted, opt.last_frame);
//     while (matrix *m = rda_next(r, &bytes)) { ...draw m...; rda_give_back(r, m); }
//     rda_finish(r);          // the thread is done; shape and hinted are the reader's last
//
// What the run shows is the same as reading each frame when it is wanted: the warnings written
// while a frame was read (and the layout hint, given after the first frames' lines are counted)
// are held with it and written by rda_next when it hands the frame over, in their order; a way
// out taken while reading (fail_exit, fail_quit: a frame too large for memory, an interrupt seen
// by the stream) is taken by rda_next at that same point, after those warnings. (Of a batch, the
// warnings of the read that ended the drawlog come after the frames read before it; a way out
// taken inside a batch comes in place of that batch's frames: it is an interrupt or a lack of
// memory, which the run acts on as soon as it is seen.) Nothing past frame last_frame is read (0:
// no last frame). Interrupts are delivered to the calling thread, which
// acts on them while it waits (gfx_keep_alive), as while it draws.
// The stream and the shape belong to the reader from rda_start to rda_finish: the caller does not
// touch them then.
#pragma once

#include <cstdint>

#include "grilla.h"
#include "renderer.h"

enum {
    RDA_AHEAD = 2,                    // batches read and not yet taken
    RDA_BATCH_BYTES = 1024 * 1024,    // the values of a batch's frames, at most (but one frame)
    RDA_BATCH_FRAMES = 64,            // frames of a batch, at most
};

struct rda_reader;

enum { RDA_COPY_CELLS = 250000 };

// Whether the stream's data is all there to be read (a regular file, a memory array): its frames
// are then read ahead in batches. Not a pipe or a terminal, nor a followed file.
bool rda_batches(const txt_stream *log);
// The frames of rows x columns that a read of the reading thread asks for, once the first lines
// are counted: as many as RDA_BATCH_BYTES holds, from 1 to RDA_BATCH_FRAMES; 1 unless rda_batches.
unsigned rda_batch_frames(const txt_stream *log, int16_t rows, int16_t columns);

// Starts reading frames of `log` (rows LIMX, columns LIMY as they are now) on a thread; NULL when
// no thread could be started (then the caller reads the frames itself). With `copies`, each frame
// the thread reads is handed over written past the thread's caches, into memory drawn and given
// back before: frames read on that one thread are otherwise written into memory the drawing
// processor read last, and every line of it must first be taken back from there, which costs
// the reading thread more than the reading (see bench/run-playback-bench). Lone digits are read
// straight into bytes (mtx_read_frame_cells); other frames of whole numbers of 0..255 are copied
// into bytes, and other frames of fewer than RDA_COPY_CELLS values into floats (row_bytes.h;
// larger ones go as read: their copy costs more than it saves).
rda_reader *rda_start(txt_stream *log, drw_shape *shape, bool *hinted, int64_t last_frame, bool copies = false);

// The next frame, NULL at the end of the drawlog (or after last_frame). *bytes_read is where the
// stream stood just after the frame was read (txt_tell), for the progress line.
matrix *rda_next(rda_reader *r, int64_t *bytes_read);

// A frame from rda_next, drawn: the reading thread drops it (mtx_drop) before its next read.
void rda_give_back(rda_reader *r, matrix *m);

// A frame as rda_take hands it over: its matrix, or (with copies, when every value of the frame
// is a whole number from 0 to 255) its values as bytes, a quarter of the memory to bring over to
// the drawing processor, drawn with vg_draw_cells. The other pointer is null.
struct rda_frame {
    matrix *frame;
    const vg_cells *cells;
};
// rda_next for a caller that draws cells as well: false at the end (*f then zeroed).
bool rda_take(rda_reader *r, int64_t *bytes_read, rda_frame *f);
// A frame from rda_take, drawn, given back to the reading thread.
void rda_give_back_frame(rda_reader *r, const rda_frame *f);

// Waits for the thread to end and frees the reader. Called after rda_next returned NULL, or after
// last_frame was handed over; called sooner, it stops the thread after the read in progress
// (which must come to its end) and drops the frames not taken.
void rda_finish(rda_reader *r);
