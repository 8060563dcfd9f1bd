// frame_index.h: where each frame of a drawlog starts, so that a player can go back to any frame
// read before and read it again exactly as the sequential reader read it.
//
// An entry is 16 bytes: the stream's place before the frame's first value (txt_resume_here,
// packed: the block's source offset in 40 bits, the bytes into the block in 24, then line and
// column for messages). Entries are recorded in order of frame by whoever reads a frame first
// (the player's own reading, or the background indexer), and read under the index's lock, so
// the two may run at once.
//
//     fix_index *ix = fix_new();
//     fix_record(ix, 1, log);                          // before frame 1 is read from log
//     txt_resume at; if (fix_get(ix, 7, &at)) txt_seek(other, &at);  // then read frame 7
//     fix_worker *w = fix_background(ix, "salidaF.drw", LIMX, LIMY, lenient);  // or null
//     ... fix_stop(w); fix_drop(ix);
#pragma once

#include <cstdint>

#include "text_stream.h"

struct fix_index;
struct fix_worker;

fix_index *fix_new(void);
void fix_drop(fix_index *ix);

// Records where frame `frame` (1-based) starts: the stream's next unread character, when the
// frame before it is recorded and this one is not yet (anything else is left as it is). Places
// beyond 1 TiB of data or 16 MiB into a block are not kept (such frames are reached by reading on).
void fix_record(fix_index *ix, int64_t frame, const txt_stream *s);
// The same with the place already taken (txt_resume_here); `at_offset`: the place's block plus its
// skip is the frame's offset in the source (fix_at_offset).
void fix_record_place(fix_index *ix, int64_t frame, const txt_resume &r, bool at_offset = false);
// Whether the place `r` that stream `s` stands at (txt_resume_here) is also an offset in its
// source: block plus skip, which holds when the block's cleaning dropped no byte (no carriage
// return, no Ctrl-Z).
bool fix_at_offset(const txt_stream *s, const txt_resume &r);
// The start of frame `frame`, when known.
bool fix_get(fix_index *ix, int64_t frame, txt_resume *out);
// Frame `frame` read again by a stream of any block size: where it starts in the source
// (decompressed bytes) and, when the next frame's start is known too, its bytes (0 otherwise).
// Known for the frames up to the first whose place is no offset (a block that dropped bytes
// before it); false beyond.
bool fix_get_offset(fix_index *ix, int64_t frame, uint64_t *offset, uint64_t *bytes);
// Moves `s` (a stream of the same source, of any block size, that can seek and has read its
// first block) to the start of frame `frame` by its offset (fix_get_offset), with the line and
// column recorded. False when the offset is not known or the seek fails.
bool fix_seek_offset(fix_index *ix, int64_t frame, txt_stream *s);
// The block size for a stream that reads frames of about `bytes` of text again by their offsets
// (fix_seek_offset): the frame and a little more, so that its last value's end is found in the
// same read; the default block when the size is not known (0) or is near it.
size_t fix_frame_block(uint64_t bytes);
// Frames whose starts are known.
int64_t fix_count(fix_index *ix);
// The number of whole frames, once the end of the drawlog has been found; -1 before.
int64_t fix_total(fix_index *ix);
void fix_set_total(fix_index *ix, int64_t total);
// Bytes the index takes (its entries are kept in chunks of 1024: at most 16 KiB more than 16 bytes
// a frame), for the benchmark.
uint64_t fix_bytes(fix_index *ix);

// Reads one frame of rows x columns values and keeps nothing, by the frame reader's rules
// (mtx_read_frame: a lone sign or point stands for a value, the end of the data or text that
// cannot begin a number ends the drawlog), and writes no message. True when the frame is whole.
bool fix_skip_frame(txt_stream *s, int16_t rows, int16_t columns);
// The same for a file still being written: true only when the frame's last value is followed by
// something (its white space, or any other character), as a followed stream reads a frame only
// once that has come. A frame whose last value ends the data so far is not whole yet.
bool fix_skip_arrived_frame(txt_stream *s, int16_t rows, int16_t columns);

// Indexes the drawlog `path` ahead of the reader, on a thread with a stream of its own: the start
// of every frame, then the total. Null (nothing started) when the file cannot be opened or
// cannot seek. The thread takes no signals. With `points_for` (a stream of the same file that
// keeps restart points, txt_keep_restart_points), the thread's stream adds the points it finds
// to that stream's, so that a compressed file's far frames are reached from near them.
fix_worker *fix_background(fix_index *ix, const char *path, int16_t rows, int16_t columns, unsigned lenient,
                           txt_stream *points_for = nullptr);
// Stops the thread (at its next frame) and frees it; null is accepted.
void fix_stop(fix_worker *w);
// Waits until the thread has found the end (tests and the benchmark).
void fix_wait(fix_worker *w);
// Waits until the starts of frames 1 to `frame` are known, or the thread has ended (it found the
// end, or was stopped); returns fix_count then. Null waits for nothing.
int64_t fix_wait_count(fix_worker *w, int64_t frame);
