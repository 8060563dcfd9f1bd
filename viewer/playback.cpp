// playback.cpp: the sequential playback's frame loop (see playback.h): the choice of reading ahead
// or in turn, each frame drawn or only read, the pause rule, the progress line, the end's lines.
#include "playback.h"

#include "graphics.h"
#include "keyboard.h"
#include "progress.h"
#include "read_threads.h"
#include "renderer.h"
#include "screen_texts.h"

namespace {

// Frames of at least this many cells are read ahead on a thread one at a time, as from a pipe
// (bench/run-playback-bench: below it, handing one frame at a time to another processor costs
// more than reading and drawing in turn on one thread).
const int64_t PBK_AHEAD_CELLS = 250000;

// One key press. A function or cursor key delivers 0 and then its scan code: both are taken
// here, so such a key counts as one press at a pause (and reads as 0).
int pbk_key(void)
{
    int c = getch();
    if (c == 0) getch();
    return c;
}

// The end of a pause: the prompt, one key unless Escape was pressed before, the prompt erased.
void pbk_pause(int *car)
{
    stx_show_prompt();
    if (*car != 27) *car = pbk_key();
    stx_erase_prompt();
}

} // namespace

void pbk_choose_reader(pbk_playback *pb, const cmd_options &opt)
{
    txt_stream *log = pb->log;
    // The frames are read ahead on a thread of their own while this one draws: large ones one at
    // a time, small ones from a file in batches when the batches are read on several threads.
    // Other small frames are read here: handing them to another processor costs more than drawing
    // them (a pipe's come one at a time), unless they are lone digits of a file (below). So is a
    // followed drawlog that waits at its end: that wait looks at the window's keys, which only
    // this thread does.
    const bool ahead_pays = (int64_t)LIMX * LIMY >= PBK_AHEAD_CELLS ||
                            (!txt_on_wait && rda_batches(log) &&
                             mtx_frames_read_together(log, LIMX, LIMY, rda_batch_frames(log, LIMX, LIMY)));
    // Small frames from a file read on one thread (lone digits) pay too when they are handed over
    // as copies that bypass the reading thread's caches, given a processor for each thread; so do
    // large frames of lone digits, read straight into bytes. Small frames read together on
    // threads go as they are read.
    const bool copies = (!ahead_pays || (int64_t)LIMX * LIMY >= PBK_AHEAD_CELLS) && !txt_on_wait && rda_batches(log) &&
                        rth_count() >= 2;
    pb->ahead = txt_on_wait || !(ahead_pays || copies) ? nullptr
                                                       : rda_start(log, &pb->shape, &pb->hinted, opt.last_frame, copies);
}

void pbk_play_frames(pbk_playback *pb, const cmd_options &opt, int16_t stepbystep, int16_t tstep)
{
    txt_stream *log = pb->log;
    rda_reader *ahead = pb->ahead;
    drw_shape &shape = pb->shape;
    if (stepbystep == 0) stepbystep = 1;
    int64_t step = 1;   // wide: the pause rhythm holds for drawlogs of any length
    int car = 0;
    int64_t read_to = 0;       // where the stream stood after the frame in hand, when read ahead
    rda_frame got = {};        // the frame in hand, when read ahead: a matrix (grilla) or cells
    matrix *grilla = ahead ? (rda_take(ahead, &read_to, &got) ? got.frame : nullptr) : mtx_read_frame(log, LIMX, LIMY, &shape);
    pb->any_frame = grilla || got.cells;
    while (grilla || got.cells) {
        if (!ahead && !pb->hinted && shape.layout_known) {
            drw_hint_layout(&shape, log, LIMX, LIMY);
            pb->hinted = true;
        }
        // Frames before --frames' first are read only; the pause rhythm still counts them.
        const bool drawn = step >= opt.first_frame;
        if (drawn) {
            vg_number_frame(step);
            if (got.cells) vg_draw_cells(got.cells);
            else VerGrilla(grilla);
            gfx_frame_done();
            ++pb->played;
        } else {
            gfx_keep_alive();
        }
        if (ahead) rda_give_back_frame(ahead, &got);
        else mtx_drop(grilla);
        if (stepbystep > 0 && step % stepbystep == 0) {
            if (drawn) pbk_pause(&car);
            if (tstep == 1) stepbystep = 1;
        }
        if (ahead) prg_frame_at(step, read_to);
        else prg_frame(step);
        if (step == opt.last_frame) {        // the frame after --frames' last is never read
            pb->ended_by_frames = true;
            break;
        }
        grilla = ahead ? (rda_take(ahead, &read_to, &got) ? got.frame : nullptr) : mtx_read_frame(log, LIMX, LIMY, &shape);
        ++step;
    }
    pb->step = step;
    rda_finish(ahead);
    pb->ahead = nullptr;
    prg_end();
    if (!pb->hinted) drw_hint_layout(&shape, log, LIMX, LIMY);
    if (shape.cut > 0) drw_warn_cut(log, shape.cut, LIMX, LIMY, step, pb->played);
}
