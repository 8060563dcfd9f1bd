// command_line.h: the run settings from the command line, taken from the last argument to the
// first (so the leftmost of two settings wins), with the help text and the warning line.
//
//     cmd_options opt = {};
//     cmd_apply(argc, argv, &filecolor, &filelog, &stepbystep, &tstep, &opt);
// Options -x -y -e -f -c -s -t -v (value directly after the letter; -f- is standard input, read
// by the playback driver), -? and -h (help, status -1), and ours: --driver=NAME (a row of the
// platform's drivers' table, backends.h: window, headless, terminal),
// --snapshots=DIR, --export=FILE, --crop, --zoom=N, --fps=N, --frames=A:B, --lenient, --follow, --player, --screen=WxH, --make-colours=LOW:HIGH:N|auto|auto:first,
// --nan-colour=N, --quality=N, --help
// (status 0), --version. The numbers of ours are digits only
// (no sign, no blanks) within their range; anything else there gets the warning line, and for
// --frames, --zoom, --fps and --quality one line on standard error with the value's form. A
// number refused on its own right after a letter that takes a value (-x 256) gets one line too,
// with the two written together.
#pragma once

#include <cstdint>

#include "make_colours_request.h"

struct gfx_backend_row; // a row of the platform's drivers' table (backends.h)

// Zero in every field is "not given": {nullptr, nullptr} starts a pass.
struct cmd_options {
    const gfx_backend_row *driver;      // --driver's row in the drivers' table; nullptr when not given
    const char *snapshots;              // --snapshots folder, nullptr when not given
    const char *export_path = nullptr;  // --export file name, nullptr when not given
    bool crop = false;                  // --crop: the export records the lattice's blocks only
    int32_t zoom = 0;                   // --zoom, 1..16; 0 when not given (the export uses 1)
    const char *zoom_text = nullptr;    // the --zoom value as written, for messages
    int32_t fps = 0;                    // --fps, 1..1000; 0 when not given
    int64_t first_frame = 0;            // --frames: the first frame drawn (1-based); 0: not given
    int64_t last_frame = 0;             // --frames: the last frame read; 0 when there is no end
    bool lenient = false;               // --lenient: other programs' numbers, comments, separators
    bool follow = false;                // --follow: wait for a growing drawlog at its end
    bool player = false;                // --player: pause, step, go back and forth with keys
    int32_t screen_width = 0;           // --screen=WxH: 640..8192 x 480..8192; 0 when not given
    int32_t screen_height = 0;
    const char *make_colours = nullptr; // --make-colours value as written; nullptr when not given
    mkc_request colours = {};              // --make-colours parsed: the playback driver prints the
                                        // table once the whole command line is known, and ends
    int32_t nan_colour = -1;            // --nan-colour, 0..15 (also set in clr_nan_color); -1
                                        // when not given
    int32_t quality = -1;               // --quality, 0..CMD_QUALITY_MAX (the export checks it
                                        // against its encoder's range); -1 when not given
    const char *quality_text = nullptr; // the --quality value as written, for messages
};

// The largest --quality the pass takes: VP9's CRF. x264's ends at CMD_QUALITY_MAX_X264.
enum { CMD_QUALITY_MAX = 63, CMD_QUALITY_MAX_X264 = 51 };

// The standard decimal conversion of a value: blanks, one sign, digits up to the first other
// character; no digits give 0; the result wraps to 16 bits (-x65636 gives 100).
int16_t cmd_number(const char *text);

// Applies the arguments 1..argc-1, last first. Returns only when the run is to go on: the help
// text, --version and a bad argument end the process.
void cmd_apply(int argc, char **argv, const char **filecolor, const char **filelog,
               int16_t *stepbystep, int16_t *tstep, cmd_options *opt);

// The name of the graphics backend the options ask for, for gfx_use_backend: the --driver given,
// else the headless one (gfx_backend_in_memory) when --snapshots or --export is given, else
// "auto".
const char *cmd_backend(const cmd_options *opt);

// Prints the help text (and, when ours is set, the lines of our own options).
void cmd_print_help(bool ours);

// Whether [begin, end) is a number of digits only (at least one, no sign, no blanks) within
// [lo, hi]; then *out holds it. The strict form of our own options' values.
bool cmd_count(const char *begin, const char *end, int64_t lo, int64_t hi, int64_t *out);

// The value of --screen=WxH (after the '='): W and H in digits, W in 640..8192, H in 480..8192,
// one lower-case x between them; false when malformed or out of range.
bool cmd_screen(const char *text, int32_t *width, int32_t *height);

// The value of --frames=A:B (after the '='): A:B, A: or :B, with 1 <= A <= B. A missing A gives
// *first = 1 (from the first frame), a missing B *last = 0 (to the end); false when malformed.
bool cmd_frames(const char *text, int64_t *first, int64_t *last);
