// text_stream.h: the buffered text input stream that every file of Quadrel is read through.
//
// The text rules are the same for every reader (drawlog, colour table, matrix files, quad.ini):
//   - carriage-return bytes are dropped wherever they stand (so "1\r2" reads as 12);
//   - a 0x1A byte (Ctrl-Z) ends the data exactly like the physical end; nothing after it is read;
//   - white space of any kind (blank, \t, \n, \v, \f) separates numbers; lines carry no meaning;
//   - the end-of-file indicator is set by any read that finds no more data, including the
//     one-character look-ahead that ends a number, and stays set.
// Data is read in large blocks with read(2); the scanning works on the block in memory.
//
// Usage:
//     txt_stream *f = txt_open("salidaF.drw");      // NULL (errno set) when it cannot be opened
//     if (!f) ...;
//     float v;
//     while (txt_read_float(f, &v) == TXT_OK) ...;
//     txt_close(f);
// txt_open_memory() reads a byte array instead of a file (tests, fuzzing).
#pragma once

#include <cstddef>
#include <cstdint>

// Outcome of a number read.
enum txt_result {
    TXT_NONE = 0, // nothing consumed: end of data, or a character that cannot begin a number
    TXT_OK = 1,   // a number was converted and stored in *out
    TXT_BAD = 2,  // characters were consumed but do not form a number ("-", ".", "1e", "-IN");
                  // *out is left unchanged
};

struct txt_stream {
    int fd;                  // -1 for a memory stream
    char *name;              // the file name given to txt_open ("<memory>" otherwise), owned
    unsigned char *buf;      // block buffer, owned (NULL for a memory stream)
    size_t cap;              // size of buf
    const unsigned char *pos, *end; // unread bytes: CR already removed, nothing past a 0x1A
    bool at_end;             // no more data will come (end of file, 0x1A seen, or read error)
    bool eof;                // end-of-file indicator: a read found no more data
    bool error;              // a read(2) failed; also sets at_end
    // position bookkeeping for messages: lines and columns of everything before buf
    long lines_before;       // line feeds consumed before the current block
    long col_before;         // characters after the last line feed, before the current block
    const unsigned char *block; // start of the current block
};

txt_stream *txt_open(const char *path);                 // NULL and errno when it cannot be opened
txt_stream *txt_open_memory(const void *data, size_t size, const char *name);
void txt_close(txt_stream *s);

inline bool txt_eof(const txt_stream *s) { return s->eof; }
inline bool txt_error(const txt_stream *s) { return s->error; }
inline const char *txt_name(const txt_stream *s) { return s->name; }

// Skips white space; sets the end-of-file indicator when it reaches the end.
void txt_skip_space(txt_stream *s);

// Skips white space, then reads one number of the value syntax:
//   [+|-] digits with at most one '.', at least one digit [ (e|E) [+|-] digits ]
//   or, directly after a sign only, INF or NAN (capitals).
// The number ends at the first character that cannot continue it; that character stays unread.
// The value is the nearest 32-bit float (overflow gives an infinity, underflow a zero, of the
// number's sign).
txt_result txt_read_float(txt_stream *s, float *out);

// Skips white space, then reads a decimal integer with optional sign. The value is kept
// modulo 2^64 (so any truncation to a narrower type is the true value modulo that width).
txt_result txt_read_int(txt_stream *s, int64_t *out);

// Skips white space and returns the next character (consumed), or -1 at the end of the data
// (the end-of-file indicator is then set). The colour table's bracket and separator fields.
int txt_read_char(txt_stream *s);

// 1-based line and column of the next unread character, for messages.
void txt_where(const txt_stream *s, long *line, long *column);
