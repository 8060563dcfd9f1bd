// text_stream.h: the buffered text input stream that every file of Quadrel is read through.
//
// The text rules are the same for every reader (drawlog, colour table, matrix files, quad.ini):
//   - carriage-return bytes are dropped wherever they stand (so "1\r2" reads as 12);
//   - a 0x1A byte (Ctrl-Z) ends the data exactly like the physical end; nothing after it is read;
//   - white space of any kind (blank, \t, \n, \v, \f) separates numbers; lines carry no meaning;
//   - the end-of-file indicator is set by any read that finds no more data, including the
//     one-character look-ahead that ends a number, and stays set. A read error sets the error
//     indicator instead, not the end-of-file one.
// Data is read in large blocks with read(2); the scanning works on the block in memory.
// Files and memory arrays in gzip, zstd or xz are decompressed below the stream (text_source.h):
// the rules above, positions and txt_tell apply to the decompressed bytes.
//
// Usage:
//     txt_stream *f = txt_open("salidaF.drw");      // NULL (errno set) when it cannot be opened
//     if (!f) ...;
//     float v;
//     while (txt_read_float(f, &v) == TXT_OK) ...;
//     txt_close(f);
// txt_open_memory() reads a byte array instead of a file (tests, fuzzing); the array must stay
// alive until txt_close. The *_sized variants choose the block size (tests use tiny blocks to make
// every token straddle a block boundary).
#pragma once

#include <cstddef>
#include <cstdint>

#include "text_source.h"

// Outcome of a number read.
enum txt_result {
    TXT_NONE = 0, // nothing consumed: end of data, or a character that cannot begin a number
    TXT_OK = 1,   // a number was converted and stored in *out
    TXT_BAD = 2,  // characters were consumed but do not form a number ("-", ".", "1e", "-IN");
                  // *out is left unchanged
};

enum { TXT_BLOCK = 256 * 1024 }; // default block size of a file stream

// The stream's fields are its own (text_stream_internal.h); callers ask the functions below, and
// readers that work on a block's bytes use text_block.h.
struct txt_stream;

// Called when a read(2) of the stream is interrupted by a signal, before the read is retried,
// and every 100 ms while the stream waits for its decompressing thread. The platform layer sets
// it, so that Ctrl-C ends the program at once even while it waits for a drawlog that a
// simulation is still writing. Null: the read is simply retried.
extern void (*txt_on_interrupt)(void);

// Called while a followed stream (txt_follow) waits for its file to grow: it may wait up to ms
// milliseconds itself (handling the window's events, looking at the keys) and returns true to
// end the data there (q or Escape was pressed). The platform layer sets it. Null: the stream
// waits until more data comes.
extern bool (*txt_on_wait)(int ms);

txt_stream *txt_open(const char *path);                 // NULL and errno when it cannot be opened
txt_stream *txt_open_memory(const void *data, size_t size, const char *name);
txt_stream *txt_open_sized(const char *path, size_t block);
// A stream on a descriptor that is already open (taken over: txt_close closes it), named `name`
// in messages; block 0 is the default size. NULL and errno when it cannot be read as text.
txt_stream *txt_open_fd(int fd, const char *name, size_t block);
txt_stream *txt_open_memory_sized(const void *data, size_t size, const char *name, size_t block);
void txt_close(txt_stream *s);                          // NULL is accepted

// Follows the stream's file as a running program appends to it (call before the first read):
// at the end of the data it waits for more instead of ending, so that a number or a frame cut by
// the writer's buffer is read whole once the rest arrives; white space is skipped only as far as
// it has arrived, so that a reader returns what is complete without waiting for what follows.
// A file that becomes shorter than what was read, or is replaced by a new one of the same name,
// is read again from its start, with one line on standard error naming it, and positions count
// from its start again. False (nothing changed) when the stream is not a regular file.
bool txt_follow(txt_stream *s);

// What the stream reads and how it stands, for callers that decide by it (the stream's fields
// are its own):
int txt_fd(const txt_stream *s);             // the descriptor it reads, -1 for a memory array
bool txt_compressed(const txt_stream *s);    // its data was found to be gzip, zstd or xz
bool txt_followed(const txt_stream *s);      // txt_follow took: it waits at the end for more
bool txt_stopped(const txt_stream *s);       // a followed stream's wait was ended (q, Escape, a signal)
unsigned txt_restarts(const txt_stream *s);  // times a followed file was read again from its start
unsigned txt_lenient(const txt_stream *s);   // its TXT_LENIENT_* flags

bool txt_eof(const txt_stream *s);           // the end-of-file indicator
bool txt_error(const txt_stream *s);         // the error indicator
int txt_error_number(const txt_stream *s);   // errno of the read that set it (EIO for a decompression fault)
const char *txt_name(const txt_stream *s);   // the name messages give it
// The source the stream reads through (text_source.h), for what it tells of itself (the restart
// points it keeps).
txt_source *txt_source_of(txt_stream *s);
// Replaces the name messages give the stream (a drawlog read from standard input is opened as
// /dev/stdin and named "<stdin>"). False, the name unchanged, when there is no memory for it.
bool txt_set_name(txt_stream *s, const char *name);

// The syntax other programs write, beyond the value syntax below (none of it unless set):
//   TXT_LENIENT_NUMBERS: nan, inf and infinity in any case, with or without a sign; D or d for
//     the exponent (Fortran's 1.0D+00); '#' to the end of the line is white space (a comment);
//   TXT_LENIENT_SEPARATORS: ',' and ';' are white space too (a drawlog, not the colour table,
//     whose comma is a field of its own).
enum { TXT_LENIENT_NUMBERS = 1, TXT_LENIENT_SEPARATORS = 2 };
void txt_set_lenient(txt_stream *s, unsigned flags);

// Whether the text at the next unread byte, which the plain syntax cannot read, is read on by
// TXT_LENIENT_NUMBERS | TXT_LENIENT_SEPARATORS: a separator, a comment, a word nan/inf/infinity
// or a D exponent right after a number. Looks at the current block only; consumes nothing.
// For the drawlog's warning line.
bool txt_lenient_would_read(txt_stream *s);

// Skips white space (and, when lenient, comments and separators); sets the end-of-file
// indicator when it reaches the end.
void txt_skip_space(txt_stream *s);
// txt_skip_space that returns how many line ends it skipped (the drawlog's layout hint).
size_t txt_skip_space_lines(txt_stream *s);

// Skips white space, then reads one number of the value syntax:
//   [+|-] digits with at most one '.', at least one digit [ (e|E) [+|-] digits ]
//   or, directly after a sign only, INF or NAN (capitals).
// The number ends at the first character that cannot continue it; that character stays unread.
// A started token that cannot be completed ("-", ".", "1e", "1e+", "-IN") is consumed up to that
// character and gives TXT_BAD.
// The value is the nearest 32-bit float (overflow gives an infinity, underflow a zero, of the
// number's sign). A lenient stream (txt_set_lenient) also reads the lenient forms, by the same
// rules: a word or a D exponent that cannot be completed is consumed up to where it goes wrong
// and gives TXT_BAD, so that a block boundary anywhere reads the same.
txt_result txt_read_float(txt_stream *s, float *out);

// Reads up to n numbers into out[] as n calls of txt_read_float would, but stops before the
// first one that is not an everyday number ending inside the current block (a sign or point
// alone, INF or NAN, text that cannot begin a number, the end of the block or of the data).
// Returns how many were read; the one it stopped at is left for txt_read_float. The drawlog
// reader's hot loop. On a lenient stream it stops in the same way at a separator, a comment, a
// word or a number with a D exponent (all left for txt_read_float).
size_t txt_read_floats(txt_stream *s, float *out, size_t n);

// txt_read_floats for lone digits alone ("0 3 1\n": a digit with white space after it inside
// the current block), each stored as the byte of its value; stops before anything else, which
// txt_read_floats or txt_read_float reads. Returns how many were read; the stream then stands
// right after the last of them, as after txt_read_floats. Cell states read for drawing.
size_t txt_read_cells(txt_stream *s, uint8_t *out, size_t n);

// txt_read_floats over the bytes [from, to) of a stream's block, *to being white space, for
// threads that read parts of one block at once (the stream is not touched): reads up to n
// numbers into out[] and sets *stop where it stopped, which is `to` when every number in the
// bytes was read (only white space left), and otherwise the start of the token txt_read_floats
// would have stopped at.
size_t txt_read_span(const unsigned char *from, const unsigned char *to, float *out, size_t n,
                     const unsigned char **stop);

// The tokens of [from, to), a stretch of a block (runs of bytes that are not white space; the
// byte before from counts as white space, so that from begins a token or white space): returns
// how many begin there, and sets at[k] to the start of token number want[k] (from 0; want
// rising), or null when there are not that many. Loads up to 63 bytes past to. Where each of a
// stretch's numbers was one token, the places between frames are found by it.
size_t txt_token_starts(const unsigned char *from, const unsigned char *to, const uint64_t *want, size_t nwant,
                        const unsigned char **at);

// Reads the block after the current one from the source into a second buffer, which the next
// refill takes instead of reading; every rule and position stays as without it. Made to run on
// other threads while the current block is being read (by txt_read_span): nothing else may use
// the stream meanwhile. txt_prefetch_begin, on the stream's own thread, cuts the work into up to
// `pieces` parts of at least `least` bytes of the block each (each reads its share of the next block, looks in it for what cleaning would
// change, and counts the line feeds of its share of the current block) and returns how many
// (0: nothing to do: the source may wait or decodes (a followed file, a pipe, compressed data), a
// block is already held, the end of the data, or no memory). Each txt_prefetch_piece(s, k), k
// below that count, may then run on any thread, at the same time as the others; after all of
// them, txt_prefetch_end on the stream's thread makes the block the one the next refill takes.
int txt_prefetch_begin(txt_stream *s, int pieces, size_t least);
void txt_prefetch_piece(txt_stream *s, int k);
void txt_prefetch_end(txt_stream *s);
// Whether txt_prefetch_begin would read ahead on this stream now.
bool txt_can_prefetch(const txt_stream *s);
// Asks for blocks of `block` bytes from the next refill on, on a stream txt_can_prefetch reads
// ahead (larger blocks make fewer hand-overs between the threads of a large frame). The size
// never falls; every rule, position and place for txt_seek stays as with the old size. False
// (nothing changed) on any other stream or when the size is not larger.
bool txt_grow_block(txt_stream *s, size_t block);

// The boundary scanner of txt_read_floats (where numbers begin and end, found many bytes at a
// time): AVX-512, AVX2 or SSE2 where the processor has them, or the plain one, byte by byte; the
// AVX2 one (which asks for BMI1/2 and POPCNT too) also converts whole tokens with AVX2, the
// AVX-512 one (AVX-512 F, BW, VL, DQ, VBMI and VBMI2 besides those) eight at a time in 512-bit
// registers. All give the same results; TXT_SCAN_AUTO, the one used unless set, picks the widest
// the processor has. Tests and fuzzing set each in turn. A kind the processor lacks is taken as
// TXT_SCAN_AUTO. Returns the kind now in use; txt_get_scan tells it without changing it.
enum txt_scan { TXT_SCAN_AUTO = 0, TXT_SCAN_PLAIN, TXT_SCAN_SSE2, TXT_SCAN_AVX2, TXT_SCAN_AVX512 };
txt_scan txt_set_scan(txt_scan kind);
txt_scan txt_get_scan(void);

// Skips white space, then reads a decimal integer with optional sign. The value is kept
// modulo 2^64 (so any truncation to a narrower type is the true value modulo that width).
// A sign standing alone is consumed and gives TXT_BAD.
txt_result txt_read_int(txt_stream *s, int64_t *out);

// Skips white space and returns the next character (consumed), or -1 at the end of the data
// (the end-of-file indicator is then set). The colour table's bracket and separator fields.
int txt_read_char(txt_stream *s);

// Returns the next unread character without consuming it, or -1 when there is none (at the
// end of the data the end-of-file indicator is then set, as for any read).
int txt_peek(txt_stream *s);
// txt_peek that consumes the character (white space too), like getc.
int txt_read_byte(txt_stream *s);

// Bytes of the source read so far, up to the next unread character (for progress: the carriage
// returns removed from the current block count as read). Works for pipes too.
uint64_t txt_tell(const txt_stream *s);

// 1-based line and column of the next unread character, for messages.
void txt_where(const txt_stream *s, long *line, long *column);

// Where the next unread character stands, so that a stream of the same source can go back there
// and read on exactly as this one does: the source offset of the current block (decompressed
// bytes), the cleaned bytes of that block before the character, and its line and column.
struct txt_resume {
    uint64_t block;
    uint32_t skip;
    uint32_t line, column;  // saturated at 2^32 - 1 (messages past there show that)
};
txt_resume txt_resume_here(const txt_stream *s);
// Moves the stream to a place given by txt_resume_here of a stream of the same source, read
// with the same block size: a plain file by lseek, compressed data by decoding again from the
// start of the file (or memory array), or from a restart point (txt_keep_restart_points), and
// dropping what comes before. The indicators are cleared. False when the source cannot go there
// (a pipe, a followed file, a failed lseek or read); the stream is then at an unspecified place.
bool txt_seek(txt_stream *s, const txt_resume *at);
// Whether txt_seek can work on this stream: a regular file or a memory array, not followed.
bool txt_can_seek(const txt_stream *s);
// Compressed data read from a file keeps restart points as it is read (text_source.h), so that
// txt_seek decodes from the last one before the place instead of from the data's start. Call
// before the first read. False when none can be kept (a memory array, no memory).
bool txt_keep_restart_points(txt_stream *s);
// s (a stream of the same file, not read yet) adds the restart points it finds to those `from`
// keeps (txs_share_points), so that `from` goes back by them too. False when `from` keeps none.
bool txt_share_restart_points(txt_stream *s, txt_stream *from);
// The source offset that txt_seek to a block at `offset` begins decoding at: the last restart
// point at or before it, 0 when there is none (or the data is plain).
uint64_t txt_restart_before(txt_stream *s, uint64_t offset);

// Why a reader stopped where it did, for its warning line: the read error, the end of the data,
// or the next unread byte, which could not go on as what the reader wanted.
enum txt_stop_kind {
    TXT_STOP_ERROR, // a read failed (the error indicator is set)
    TXT_STOP_END,   // no more data
    TXT_STOP_BYTE,  // the next unread byte
};

struct txt_stop {
    txt_stop_kind kind;
    // Ready for the message: the read error's strerror text; "the end of the file"; the byte as
    // 'x' when it is printable (0x21..0x7E), otherwise as byte 0xNN (two capital hex digits).
    // A fault in compressed data is told as the format, the decompressed bytes before it and the
    // decoder's reason: "gzip decoding failed after 4096 decompressed bytes: invalid block type".
    char text[256];
    // TXT_STOP_ERROR: the bytes read (decompressed) before the failure.
    uint64_t offset;
};

// Fills *out with why reading stopped. Only a read error is told without looking at the next
// byte; otherwise that byte is looked at as txt_peek does (nothing is consumed, and at the end
// of the data the end-of-file indicator is then set).
void txt_describe_stop(txt_stream *s, txt_stop *out);
