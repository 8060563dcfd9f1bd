// fz_hooks.h: makes the process-ending paths of the program testable inside one process, for
// the fuzz targets and their corpus replay.
//
// fz_call sets the failure module's panic hook for the length of one call: it records the
// status and the text of fail_exit / fail_quit and jumps back to fz_call instead of ending the
// process. The warning hook, set for the whole program, records warnings for the targets to
// check instead of printing them.
// The program's failure paths let go of their streams and matrices before they end, and the
// lattice counts its live matrices, so that a run of millions of inputs stays bounded and a
// matrix left behind is seen.
//
//     fz_end end;
//     if (!fz_call([&] { m = mtx_read_from_file(path); }, &end)) ... end.status, end.out ...
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct txt_stream;

struct fz_end {
    int status = 0;        // the status given to fail_exit or fail_quit
    std::string out;       // what fail_exit printed, plus standard output when captured
    bool via_exit = false; // ended through fail_quit (no message), not fail_exit
};

// Runs fn. True when it returned; false when it ended through fail_exit or fail_quit (then *end
// is filled in). With capture_stdout, everything written on standard output during the call is
// appended to end->out (also when fn returns).
bool fz_call(const std::function<void()> &fn, fz_end *end, bool capture_stdout = false);

// Number of matrices made and not yet released.
int fz_live_matrices(void);

// The warnings (fail_warn) given since the last fz_clear_warnings, in order; they are not
// printed. `text` is the message alone.
struct fz_warning {
    std::string file;
    long line, column;
    std::string text;
};
const std::vector<fz_warning> &fz_warnings(void);
void fz_clear_warnings(void);

// A path for a scratch file of this process (in /dev/shm when present), stable across calls.
const char *fz_scratch_path(const char *tag);

// The bytes as a file stream with the given block size: they go into an anonymous in-memory file
// that is opened by its /proc path. False when that file cannot be made (the input is then
// skipped); otherwise *out is what txt_open_sized gave.
bool fz_open_file_stream(const uint8_t *text, size_t len, size_t block, txt_stream **out);
