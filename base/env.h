// env.h: the program's own environment variables (QUADREL_THREADS, QUADREL_PLAYER_MEMORY,
// QUADREL_RESTART_SPACING, QUADREL_PLAIN), each read in one way.
//
// A variable's value is parsed on its first use, from whichever thread, and kept (under a lock):
// later reads of the same text give the same answer without parsing or warning again. A value
// that is not a whole number in the variable's range gives one warning line on standard error
// (fail_warn), once per variable in a run, and the caller's default is used; a variable that is
// not set, or set to nothing, is the default without a word.
//
//     uint64_t threads = 0;
//     if (env_uint("QUADREL_THREADS", 1, INT_MAX, "threads", &threads)) ...  // else the default
//     if (env_plain()) ...   // QUADREL_PLAIN=1: the plain loops and scanner, no vector paths
#pragma once

#include <cstdint>

// True with the value in *out when name holds a whole number (decimal digits alone) from lo to
// hi; false when it is not set, empty, or holds anything else (warned once: "quadrel:
// NAME=VALUE: not a whole number of UNIT from LO to HI; using the default", "of UNIT " left out
// when unit is ""). A variable is always asked for with the same range.
bool env_uint(const char *name, uint64_t lo, uint64_t hi, const char *unit, uint64_t *out);

// QUADREL_PLAIN is 1 (0, unset or empty: the fastest paths the processor has).
bool env_plain(void);

// Every variable parsed again at its next use, and warned about again (for the tests, which set
// variables in their own process).
void env_forget(void);
