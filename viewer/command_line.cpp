// command_line.cpp: the right-to-left pass over the arguments, the help text, the warning line.
//
// An argument that ends the run (help, a bad one) does so when the pass reaches it: arguments to
// its right have been applied already, those to its left are never looked at.
#include "command_line.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "colour_table.h"
#include "fail.h"
#include "grilla.h"
// By its path: the command line is also built without the platform layer (the fuzz build).
#include "../platform/backends.h"
#include "../platform/export.h"

#ifndef QUADREL_VERSION
#define QUADREL_VERSION "3.0.0"
#endif

// Skips leading blanks, takes one optional sign, then adds up digits until the first character
// that is not one. There is no error result: an empty text or one without digits gives 0, and
// "12abc" gives 12. Values past 16 bits wrap, so "70000" becomes 70000 - 65536 = 4464.
int16_t cmd_number(const char *text)
{
    const char *c = text;
    while (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\v' || *c == '\f' || *c == '\r') ++c;
    bool negative = false;
    if (*c == '+' || *c == '-') negative = *c++ == '-';
    uint16_t n = 0;                    // unsigned: the wrap-around is arithmetic modulo 65536
    // The product is computed in unsigned int and cut back to 16 bits at each digit, so any number
    // of digits is well defined. With "65536", n reaches 6553, then 6553 * 10 + 6 = 65536 is
    // stored as 0.
    for (; *c >= '0' && *c <= '9'; ++c) n = (uint16_t)(n * 10u + (unsigned)(*c - '0'));
    if (negative) n = (uint16_t)(0u - n);
    return (int16_t)n;
}

void cmd_print_help(bool ours)
{
    fputs("Quadrel -[?hxyefcstv]\n\n"
          "where:\n"
          "\t?\tShow this message\n"
          "\th\tShow this message\n"
          "\tx\tLattice's height\n"
          "\ty\tLattice's width\n"
          "\te\tScale of graphics\n"
          "\tf\tDrawlog output Filename\n"
          "\tc\tColor table Filename\n"
          "\ts\tStep by step\n"
          "\tv\tView Lattice\n"
          "\tt\tGoto Time and then Step by Step\n",
          stdout);
    if (!ours) return;
    for (int k = 0; k < gfx_backend_count(); ++k) {
        const gfx_backend_row *b = gfx_backend_at(k);
        printf("\t--driver=%s\t%s\n", b->name, b->help);
    }
    fputs("\t--snapshots=DIR\tWrite the headless screen as DIR/0001.png, ... at every key wait and at the end\n"
          "\t--help\tShow this message\n"
          "\t--version\tShow the version\n",
          stdout);
    printf("\t--export=FILE\tPlay headless without waiting for keys and record every frame drawn into %s\n",
           gfx_export_names("FILE").c_str()); // as the table of export formats names them
    fputs("\t--crop\tWith --export: record the lattice's blocks only, not the whole screen\n"
          "\t--zoom=N\tWith --export: record every pixel as N x N pixels (1 to 16, default 1)\n"
          "\t--fps=N\tWith --export: frames a second of the animation (1 to 1000, default 25); otherwise play at most N frames a second\n"
          "\t--quality=N\tWith --export=FILE.mp4: x264's CRF (0 to 51, default 18); with FILE.webm: VP9's (0 to 63, default 30); lower is better and larger\n"
          "\t--frames=A:B\tDraw only frames A to B (from 1; A: to the end, :B from the first) and stop reading after frame B\n"
          "\t--player\tPlay with keys: Space pause/play, Right/Left or . , a frame, PgDn/PgUp ten, Home/End or g G, + - the rate, a number and Enter to go there, q to end\n"
          "\t-f-\tRead the drawlog from standard input (a file named - is -f./-); keys then come from the terminal, if any\n"
          "\t--lenient\tAlso read nan, inf, infinity, 1.0D+00 and # comments in the drawlog and the colour table, and , or ; between the drawlog's values\n"
          "\t--follow\tAt the end of the drawlog wait for more, drawing each frame once it is whole; q or Escape ends it there\n"
          "\t--screen=WxH\tA screen of W x H pixels (640x480, the default, up to 8192x8192) in the window, the snapshots and the export\n",
          stdout);
    fputs("\t--make-colours=LOW:HIGH:N\tPrint a colour table of N equal intervals (1 to 15) from LOW to HIGH and end\n"
          "\t--make-colours=auto\tPrint a colour table from the least to the greatest finite value of every frame of the drawlog (-f, -x, -y; one interval a value for up to 15 whole numbers), or of its first frame alone with =auto:first, and end\n"
          "\t--nan-colour=N\tDraw NaN values in colour N (0 to 15) instead of white\n",
          stdout);
}

// Reads the characters from begin up to but not including end, so a caller can test part of an
// argument without copying it. *out is written only on success. Leading zeros are accepted: "007"
// is 7.
bool cmd_count(const char *begin, const char *end, int64_t lo, int64_t hi, int64_t *out)
{
    // "--zoom=" with nothing after it arrives here as an empty range.
    if (begin == end) return false;
    for (const char *c = begin; c != end; ++c)
        if (*c < '0' || *c > '9') return false;   // from_chars alone would take a '-'
    int64_t v = 0;
    std::from_chars_result r = std::from_chars(begin, end, v);
    // A number too large for int64_t sets r.ec and leaves v at 0, so the range test alone would
    // not be enough when lo is 0 or less.
    if (r.ec != std::errc() || r.ptr != end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Splits A:B at the first colon; a missing A means 1 and a missing B is returned as 0, meaning no
// last frame. "5:" gives 5 and 0, ":9" gives 1 and 9. Both results are written only after every
// test has passed.
bool cmd_frames(const char *text, int64_t *first, int64_t *last)
{
    const char *colon = strchr(text, ':');
    if (!colon) return false;
    const char *end = colon + strlen(colon);
    const int64_t most = INT64_MAX;
    int64_t a = 1, b = 0;
    if (colon == text && colon + 1 == end) return false;   // ":" alone names no frame
    if (colon != text && !cmd_count(text, colon, 1, most, &a)) return false;
    // The lower limit of 1 refuses an explicit "3:0", which keeps 0 free as the mark for an open
    // end. A second colon, as in "1:2:3", lands in this part and fails the digit test.
    if (colon + 1 != end && !cmd_count(colon + 1, end, 1, most, &b)) return false;
    if (b != 0 && a > b) return false;
    *first = a;
    *last = b;
    return true;
}

// Accepts width, a lower-case x and height, as in "800x600". Nothing is stored unless both numbers
// are within their limits, so a bad height cannot leave a new width behind.
bool cmd_screen(const char *text, int32_t *width, int32_t *height)
{
    const char *x = strchr(text, 'x');
    if (!x) return false;
    int64_t w = 0, h = 0;
    if (!cmd_count(text, x, 640, 8192, &w) || !cmd_count(x + 1, x + strlen(x), 480, 8192, &h)) return false;
    *width = (int32_t)w;
    *height = (int32_t)h;
    return true;
}

namespace {

// Callers rely on this not returning: cmd_apply goes straight on to use the argument after its
// test.
[[noreturn]] void cmd_warning(const char *arg)
{
    fail_exit(-1, "Warning... invalid parameter %s! \n", arg);
}

// The warning line for a bad argument, then, when there is a hint, the line on standard error
// "hint_file: hint" followed by the texts a and b: it comes after the warning, as the user reads
// them. Nothing is allocated: a panic hook that jumps away leaks nothing.
[[noreturn]] void cmd_refuse(const char *arg, const char *hint_file, const char *hint, const char *a = "",
                             const char *b = "")
{
    if (!*hint) cmd_warning(arg);
    printf("Warning... invalid parameter %s! \n", arg);
    fflush(stdout);
    fail_warn(hint_file, 0, 0, "%s%s%s", hint, a, b);
    fail_quit(-1);
}

// Whether text is a number as a letter's value reads it: an optional sign, then digits only.
bool cmd_is_number(const char *text)
{
    const char *c = text + (*text == '+' || *text == '-');
    if (!*c) return false;
    for (; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    return true;
}

// The letters whose value is written directly after them.
bool cmd_takes_value(char letter)
{
    return letter && strchr("xyefcst", letter);
}

// The form of our options whose value has one, for the line after a malformed one; "" for the
// others (their value is a name, a word of a short list, or has a line of its own).
const char *cmd_long_form(const char *name)
{
    static const struct {
        const char *name, *form;
    } forms[] = {
        {"frames", "the form is --frames=A:B with 1 <= A <= B (A: or :B for an open end)"},
        {"zoom", "the form is --zoom=N, N in digits from 1 to 16"},
        {"fps", "the form is --fps=N, N in digits from 1 to 1000"},
        {"quality", "the form is --quality=N, N in digits from 0 to 51 for .mp4 (x264's CRF) or 0 to 63 for .webm (VP9's)"},
    };
    for (const auto &f : forms) {
        const size_t n = strlen(f.name);
        if (!strncmp(name, f.name, n) && (name[n] == '=' || name[n] == '\0')) return f.form;
    }
    return "";
}

// Our options, "--name" or "--name=value". Anything unknown or malformed gets the warning line.
void cmd_apply_long(const char *arg, cmd_options *opt)
{
    const char *name = arg + 2;
    if (!strcmp(name, "help")) {
        cmd_print_help(true);
        fail_quit(0);
    }
    if (!strcmp(name, "version")) fail_exit(0, "quadrel %s\n", QUADREL_VERSION);
    if (!strncmp(name, "driver=", 7)) {
        const int k = gfx_backend_find(name + 7);
        if (k >= 0) {
            opt->driver = gfx_backend_at(k);
            return;
        }
    }
    if (!strncmp(name, "snapshots=", 10) && name[10]) {
        opt->snapshots = name + 10;
        return;
    }
    if (!strncmp(name, "export=", 7) && name[7]) {
        opt->export_path = name + 7;
        return;
    }
    if (!strcmp(name, "crop")) {
        opt->crop = true;
        return;
    }
    if (!strcmp(name, "lenient")) {
        opt->lenient = true;
        return;
    }
    if (!strcmp(name, "follow")) {
        opt->follow = true;
        return;
    }
    if (!strcmp(name, "player")) {
        opt->player = true;
        return;
    }
    const char *end = name + strlen(name);
    int64_t n = 0;
    if (!strncmp(name, "zoom=", 5) && cmd_count(name + 5, end, 1, 16, &n)) {
        opt->zoom = (int32_t)n;
        opt->zoom_text = name + 5;
        return;
    }
    if (!strncmp(name, "fps=", 4) && cmd_count(name + 4, end, 1, 1000, &n)) {
        opt->fps = (int32_t)n;
        return;
    }
    if (!strncmp(name, "frames=", 7) && cmd_frames(name + 7, &opt->first_frame, &opt->last_frame)) return;
    if (!strncmp(name, "screen=", 7) && cmd_screen(name + 7, &opt->screen_width, &opt->screen_height)) return;
    if (!strncmp(name, "nan-colour=", 11) && cmd_count(name + 11, end, 0, 15, &n)) {
        opt->nan_colour = (int32_t)n;
        clr_nan_color = (int16_t)n;
        return;
    }
    if (!strncmp(name, "make-colours=", 13) && mkc_parse(name + 13, &opt->colours)) {
        opt->make_colours = name + 13;
        return;
    }
    if (!strncmp(name, "quality=", 8) && cmd_count(name + 8, end, 0, CMD_QUALITY_MAX, &n)) {
        opt->quality = (int32_t)n;
        opt->quality_text = name + 8;
        return;
    }
    cmd_refuse(arg, arg, cmd_long_form(name));
}

} // namespace

const char *cmd_backend(const cmd_options *opt)
{
    // Snapshots and the export come from the headless screen unless a driver was named.
    if (!opt->driver) return opt->snapshots || opt->export_path ? gfx_backend_in_memory() : GFX_BACKEND_AUTO;
    return opt->driver->name;
}

void cmd_apply(int argc, char **argv, const char **filecolor, const char **filelog,
               int16_t *stepbystep, int16_t *tstep, cmd_options *opt)
{
    // A value written apart from its letter (-x 256): the pass meets the number first and
    // refuses it, then says where it belongs.
    auto refuse = [&](int k) {
        const char *arg = argv[k], *left = k > 1 ? argv[k - 1] : "";
        if (!cmd_is_number(arg) || left[0] != '-' || !cmd_takes_value(left[1]) || left[2]) cmd_warning(arg);
        cmd_refuse(arg, left, "values follow the letter directly: ", left, arg);
    };
    for (int k = argc - 1; k >= 1; --k) {
        const char *arg = argv[k];
        if (arg[0] != '-') refuse(k);
        const char *value = arg[1] ? arg + 2 : arg + 1;
        switch (arg[1]) {
        case '?':
        case 'h':
            cmd_print_help(false);
            fail_quit(-1);
        case 'x': LIMX = cmd_number(value); break;
        case 'y': LIMY = cmd_number(value); break;
        case 'e': ESCALA = cmd_number(value); break;
        case 'f': *filelog = value; break;
        case 'c': *filecolor = value; break;
        case 's': *stepbystep = cmd_number(value); break;
        case 't':
            *stepbystep = cmd_number(value);
            *tstep = 1;
            break;
        case 'v': VERGRILLA = 1; break;
        case '-': cmd_apply_long(arg, opt); break;
        default: refuse(k);
        }
    }
}
