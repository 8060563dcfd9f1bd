// fail.h: the one way out of the program on a failure, and the one form of a warning.
//
// A failure prints its message on standard output, flushes it and ends the process with the
// given status; whatever the platform layer registered with atexit (terminal restore, window
// close) runs on the way out. Nothing is returned to the caller.
// A warning is one line on standard error, naming the file and the place.
#pragma once

#include <cstdint>

#if defined(__GNUC__)
#define FAIL_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define FAIL_PRINTF(f, a)
#endif

// Prints fmt on standard output exactly as given (no line end is added), flushes, exits.
[[noreturn]] void fail_exit(int status, const char *fmt, ...) FAIL_PRINTF(2, 3);

// Writes "quadrel: FILE:LINE:COLUMN: message\n" on standard error (":LINE:COLUMN" left out when
// line is 0). The message must not end with a line end.
void fail_warn(const char *file, long line, long column, const char *fmt, ...) FAIL_PRINTF(4, 5);
