// command_line.cpp: the right-to-left pass over the arguments, the help text, the warning line.
//
// An argument that ends the run (help, a bad one) does so when the pass reaches it: arguments to
// its right have been applied already, those to its left are never looked at.
#include "command_line.h"

#include <cstdio>
#include <cstring>

#include "fail.h"
#include "grilla.h"

#ifndef QUADREL_VERSION
#define QUADREL_VERSION "3.0.0"
#endif

int16_t cmd_number(const char *text)
{
    const char *c = text;
    while (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\v' || *c == '\f' || *c == '\r') ++c;
    bool negative = false;
    if (*c == '+' || *c == '-') negative = *c++ == '-';
    uint16_t n = 0;                    // unsigned: the wrap-around is arithmetic modulo 65536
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
    fputs("\t--driver=window\tPlay in a window (the default, when a display can be opened)\n"
          "\t--driver=headless\tPlay on a screen in memory; keys are read from standard input\n"
          "\t--snapshots=DIR\tWrite the headless screen as DIR/0001.png, ... at every key wait and at the end\n"
          "\t--help\tShow this message\n"
          "\t--version\tShow the version\n",
          stdout);
}

namespace {

// The drivers --driver names: each is the name of a backend of the graphics layer.
struct cmd_driver_entry {
    const char *name;
    cmd_driver driver;
};
const cmd_driver_entry cmd_drivers[] = {
    {"window", CMD_DRIVER_WINDOW},
    {"headless", CMD_DRIVER_HEADLESS},
};

[[noreturn]] void cmd_warning(const char *arg)
{
    fail_exit(-1, "Warning... invalid parameter %s! \n", arg);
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
        for (const cmd_driver_entry &d : cmd_drivers) {
            if (!strcmp(name + 7, d.name)) {
                opt->driver = d.driver;
                return;
            }
        }
    }
    if (!strncmp(name, "snapshots=", 10) && name[10]) {
        opt->snapshots = name + 10;
        return;
    }
    cmd_warning(arg);
}

} // namespace

const char *cmd_backend(const cmd_options *opt)
{
    // Snapshots come from the headless screen unless a driver was named.
    if (opt->driver == CMD_DRIVER_AUTO) return opt->snapshots ? "headless" : "auto";
    for (const cmd_driver_entry &d : cmd_drivers)
        if (d.driver == opt->driver) return d.name;
    return "auto";
}

void cmd_apply(int argc, char **argv, const char **filecolor, const char **filelog,
               int16_t *stepbystep, int16_t *tstep, cmd_options *opt)
{
    for (int k = argc - 1; k >= 1; --k) {
        const char *arg = argv[k];
        if (arg[0] != '-') cmd_warning(arg);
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
        default: cmd_warning(arg);
        }
    }
}
