// command_line.h: the run settings from the command line, taken from the last argument to the
// first (so the leftmost of two settings wins), with the help text and the warning line.
//
//     cmd_options opt = {};
//     cmd_apply(argc, argv, &filecolor, &filelog, &stepbystep, &tstep, &opt);
// Options -x -y -e -f -c -s -t -v (value directly after the letter), -? and -h (help, status
// -1), and ours: --driver=window|headless, --snapshots=DIR, --help (status 0), --version.
#pragma once

#include <cstdint>

enum cmd_driver { CMD_DRIVER_AUTO = 0, CMD_DRIVER_WINDOW, CMD_DRIVER_HEADLESS };

struct cmd_options {
    cmd_driver driver;        // --driver, CMD_DRIVER_AUTO when not given
    const char *snapshots;    // --snapshots folder, nullptr when not given
};

// The standard decimal conversion of a value: blanks, one sign, digits up to the first other
// character; no digits give 0; the result wraps to 16 bits (-x65636 gives 100).
int16_t cmd_number(const char *text);

// Applies the arguments 1..argc-1, last first. Returns only when the run is to go on: the help
// text, --version and a bad argument end the process.
void cmd_apply(int argc, char **argv, const char **filecolor, const char **filelog,
               int16_t *stepbystep, int16_t *tstep, cmd_options *opt);

// The name of the graphics backend the options ask for, for gfx_use_backend: the --driver given,
// else "headless" when --snapshots is given, else "auto".
const char *cmd_backend(const cmd_options *opt);

// Prints the help text (and, when ours is set, the lines of our own options).
void cmd_print_help(bool ours);
