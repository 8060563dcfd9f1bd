// fail.h: the one way out of the program, and the one form of a warning line. Every layer
// (lattice, platform, viewer) uses it; it depends on nothing of theirs.
//
// fail_exit prints its message on standard output exactly as given, flushes it and ends the
// process with the given status; fail_quit does the same without a message. Whatever was
// registered with atexit (terminal restore, window close, temporary files) runs on the way out.
// Nothing is returned to the caller. A warning is one line on standard error, naming the file
// and the place.
//
// Hooks, for programs that must survive a failure (tests, fuzzing), as Lua's lua_atpanic and
// lua_setwarnf:
//     fail_set_panic(on_panic);   // on_panic(status, message) is called instead of printing the
//                                 // message and ending; it must not return (it longjmps)
//     fail_set_warn(on_warning);  // warning lines go to on_warning instead of standard error
// Code that holds a resource when it fails lets go of it first wherever it can, so that a
// panic hook that returns control to a caller does not leak it.
#pragma once

#include <cstddef>

#if defined(__GNUC__)
#define FAIL_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define FAIL_PRINTF(f, a)
#endif

// Prints fmt on standard output exactly as given (no line end is added), flushes, exits.
[[noreturn]] void fail_exit(int status, const char *fmt, ...) FAIL_PRINTF(2, 3);

// Flushes standard output and exits with status: the plain way out, without a message.
[[noreturn]] void fail_quit(int status);

// Writes "quadrel: FILE:LINE:COLUMN: message\n" on standard error (":LINE:COLUMN" left out when
// line is 0, ":COLUMN" when column is 0: a line as a whole). The message must not end with a line end. Control bytes of the line (a line end
// or an escape in a file name) are written escaped, as \n, \r, \t or \xHH, so that the
// warning stays one line and nothing in it acts on a terminal; a hook gets the text as it is.
void fail_warn(const char *file, long line, long column, const char *fmt, ...) FAIL_PRINTF(4, 5);

// Copies n bytes of in to out with control bytes (below 0x20, and 0x7f) written as \n, \r,
// \t or \xHH; out must hold 4 * n bytes. Returns the bytes written (no terminating NUL).
size_t fail_escape_controls(char *out, const char *in, size_t n);

// Called instead of ending the process: status as given, message the whole text that fail_exit
// would have printed, or NULL from fail_quit. It must not return; if it does, the process ends
// as without a hook. Null restores the normal way out. Returns the hook that was set before.
typedef void (*fail_panic_fn)(int status, const char *message);
fail_panic_fn fail_set_panic(fail_panic_fn hook);

// Called instead of writing a warning line: the file, line and column as given and the message
// alone (without "quadrel: " and the place). Null restores standard error. Returns the previous.
typedef void (*fail_warn_fn)(const char *file, long line, long column, const char *message);
fail_warn_fn fail_set_warn(fail_warn_fn hook);

// Hooks of the calling thread alone, used instead of the hooks above (and of the normal way out)
// for failures and warnings on that thread: a thread that reads ahead for another keeps its
// warnings and its way out, to hand them over in the order they would have come. Null for
// either leaves that one to the hooks above. Returns nothing: a thread sets them once.
void fail_set_thread_hooks(fail_panic_fn panic, fail_warn_fn warn);
