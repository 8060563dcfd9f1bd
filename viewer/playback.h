// playback.h: the sequential playback of a drawlog (without --player): its frames read in turn or
// ahead on a thread (pbk_choose_reader), each drawn, with the -s/-t pauses and the progress line,
// to the drawlog's end or --frames' last frame (pbk_play_frames).
//
//     pbk_playback pb = {};
//     pb.log = log;
//     pbk_choose_reader(&pb, opt);
//     pbk_play_frames(&pb, opt, stepbystep, tstep);
//     ...closing message...; status from pb.ended_by_frames, pb.any_frame, pb.shape.stopped
#pragma once

#include <cstdint>

#include "command_line.h"
#include "grilla.h"
#include "read_ahead.h"
#include "text_stream.h"

struct pbk_playback {
    txt_stream *log;
    rda_reader *ahead;          // the frames read ahead on a thread; null: read here in turn
    drw_shape shape;            // the drawlog's first lines and a frame cut by its end
    bool hinted;                // the layout hint was given
    int64_t step;               // the frame in hand (from 1); past the last at the drawlog's end
    int64_t played;             // frames drawn
    bool any_frame;             // a whole frame was read
    bool ended_by_frames;       // --frames' last frame was played: nothing after it is read
};

// Whether the frames are read ahead on a thread, and how (rda_start): sets pb->ahead.
void pbk_choose_reader(pbk_playback *pb, const cmd_options &opt);

// Reads and draws every frame (those before --frames' first are read only), with a pause after
// every stepbystep-th frame (0 counts as 1; -t1 makes every frame after the first pause pause);
// then the reading thread ends, the progress line is closed, and the layout hint (when none came
// yet) and the line on a frame cut by the end are written.
void pbk_play_frames(pbk_playback *pb, const cmd_options &opt, int16_t stepbystep, int16_t tstep);
