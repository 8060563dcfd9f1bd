// backend_headless.cpp: the screen in memory only, no window.
//
// Chosen with gfx_use_backend("headless"), never by automatic detection. Keys come from the
// console (standard input, one byte one key; Escape at its end); pictures come from the
// snapshots that screen.cpp writes at every key wait and at closegraph.
#include "gfx_internal.h"

namespace {

int headless_open(const char *title)
{
    (void)title;
    return 0;
}

int headless_wait_key()
{
    return gfx_console_key();
}

} // namespace

const gfx_backend gfx_backend_headless = {
    "headless", "headless", headless_open, nullptr, nullptr, headless_wait_key, nullptr, nullptr,
};
