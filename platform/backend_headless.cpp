// backend_headless.cpp: the screen in memory only, no window.
//
// Chosen with gfx_use_backend("headless"), never by automatic detection. Keys come from the
// console (standard input, one byte one key; Escape at its end); pictures come from the
// snapshots that snapshots.cpp writes at every key wait and at closegraph.
#include "gfx_internal.h"

namespace {

int headless_open(const char *) { return 0; }
void headless_show(bool) {}
void headless_nothing() {}
void headless_set_title(const char *) {}

} // namespace

// The operations of row "headless" in backends.cpp.
const gfx_backend gfx_backend_headless = {
    headless_open, headless_show, headless_nothing, gfx_console_key, headless_set_title, headless_nothing,
};
