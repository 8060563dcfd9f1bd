// temp_files.h: the temporary files of this run that must not outlive it (an export's file
// before it is renamed, or a folder of numbered pictures), and the helper program that writes
// one of them, kept where the hard way out of a signal handler can still remove them.
//
// The list lives in fixed buffers and is only read with async-signal-safe calls, so that
// gfx_end_by_signal (signals.cpp) and the handlers of fatal signals can empty it. The ordinary ways
// out (exit handlers) empty it with the same call.
//
//     int slot = gfx_temp_add(".out.gif.tmpAbC123", false);   // -1: too long or list full
//     ... gfx_temp_forget(slot) once the file is renamed to its final name ...
//     gfx_temp_set_child(pid);   // a child to kill and reap before the files go
#pragma once

#include <sys/types.h>

enum { GFX_TEMP_MAX = 4, GFX_TEMP_PATH_MAX = 4096 };

// Lists a temporary file, or (folder true) a folder whose files are named 1, 2, ... (see
// gfx_temp_set_count). Returns the slot, or -1 when the path does not fit or the list is full.
int gfx_temp_add(const char *path, bool folder);
// A folder's files 1..n may exist (set before file n is made).
void gfx_temp_set_count(int slot, long n);
// The entry is no longer temporary (renamed or already removed).
void gfx_temp_forget(int slot);
// The child that writes a listed file (0: none): killed and reaped before the files are removed.
void gfx_temp_set_child(pid_t pid);
// Kills and reaps the child, removes every listed file and folder, empties the list.
// Async-signal-safe.
void gfx_temp_remove_all(void);
// Handlers for the signals that end the program without the exit handlers (SIGPIPE of a broken
// standard output, SIGXFSZ, SIGQUIT), where they are left at their default action: the list is
// removed, then the signal ends the program as before. Installed once.
void gfx_temp_guard_signals(void);
