// progress.h: the one-line progress report of a recorded run, on standard error when it is a
// terminal (nothing at all otherwise).
//
//     prg_begin(log);               // after the drawlog is opened; the clock starts here
//     ... prg_frame(frame); ...     // once for every frame read, with its number in the drawlog
//     prg_end();                    // the line is cleared: the terminal is left as it was found
//
// The line is redrawn in place ("\r", the text, erase to the end of the line) at the first frame
// and then at most ten times a second:
//     frame 1200  63 of 190 MB  850 frames/s  0:02 left
// the drawlog's frame number, the megabytes read of the file's size (only "63 MB" and no time
// left when the drawlog is not a regular file; nothing of bytes when its position cannot be
// known), frames a second since the start, and the time left at the rate the bytes go.
// While the line stands, warning lines (fail_warn) clear it first, so that no warning is glued
// to it, and on every way out of the program it is cleared.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text_stream.h"

void prg_begin(const txt_stream *log);
void prg_frame(int64_t frame);
// The same with the bytes read given, when the drawlog is read on another thread: where the
// stream stood once that frame was read.
void prg_frame_at(int64_t frame, int64_t bytes_read);
void prg_end(void);

// The text of the line, without "\r" and the erase (at most size - 1 bytes and a NUL): bytes
// read < 0 when unknown, total < 0 when the drawlog has no size, seconds since the start.
// Returns the text's length.
size_t prg_format(char *out, size_t size, int64_t frame, int64_t bytes, int64_t total, double seconds);
