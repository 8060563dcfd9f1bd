// player.h: the player (--player): plays the drawlog at a rate, pauses, steps a frame either
// way, jumps ten frames, to the first, the last or a typed frame, and tells in the window's title
// where it is and the value under the mouse.
//
//     ply_check_options(opt);                       // with the other option checks
//     ...initgraph, banner...
//     return ply_run(log, "salidaF.drw", "/path/opened", opt, stepbystep, tstep);
//
// Going back: frames are read again from their recorded starts (lattice/frame_index.h) on a file
// that can seek (a plain file's by their offsets, by a stream whose block is about a frame); the
// last frames read are kept in memory (256 MiB, or the bytes given in the environment variable
// QUADREL_PLAYER_MEMORY; of a plain file only the last 2 MiB of them, which a step back reads
// again as fast), which is all a pipe can go back through; the memory of frames let go holds
// the next ones. A
// compressed file is decoded again from the last of the restart points its stream keeps as it is
// read (every 1 MiB of decompressed data, or QUADREL_RESTART_SPACING bytes; text_source.h).
// A followed drawlog (--follow) is played as far as it has arrived: End goes to the last whole
// frame there, a step past it waits for the next (q or Escape then end the data and the player),
// going back reads frames again by a stream of the file that is not followed; a file read again
// from its start (shorter, or replaced) is followed anew from its first frame.
// Headless, keys are read only while the player stands still: playing runs at once to the next
// pause of -s/-t or to the last frame, so that a key script gives the same pictures at any speed;
// a plain file's frames on the way are read ahead on a thread as the sequential playback's are.
#pragma once

#include <cstdint>

#include "command_line.h"
#include "text_stream.h"

// Ends the run with a warning line when --player is given with an option it cannot go with.
void ply_check_options(const cmd_options &opt);
// Ends the run with a warning line naming the drawlog when --player --follow is given a
// compressed file (`path` opens it again), which the player cannot follow; call once `log` is
// followed (txt_follow).
void ply_check_drawlog(const cmd_options &opt, const txt_stream *log, const char *path);

// Plays `log` (named `shown_name` in the title; `path` opens it again for the background
// index) to q or Escape, then shows the closing message, waits for its key, closes the stream
// and graphics. Returns the exit status (0).
int ply_run(txt_stream *log, const char *shown_name, const char *path, const cmd_options &opt,
            int16_t stepbystep, int16_t tstep);
