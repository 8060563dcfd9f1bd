// backends.cpp: the table of drivers (see backends.h): every backend's name, flags, help line
// and operations. Built without the operations (GFX_BACKEND_NAMES_ONLY) where only the names
// are wanted and the backends are not linked: the command line's fuzz build.
#include "backends.h"

#include "gfx_internal.h"

#include <cassert>
#include <cstring>

#ifdef GFX_BACKEND_NAMES_ONLY
#define GFX_BACKEND_OPS(ops) nullptr
#else
#define GFX_BACKEND_OPS(ops) &ops
#endif

namespace {

const gfx_backend_row gfx_backend_rows[] = {
    {"window", "sdl2-window", true, false, false, "Play in a window (the default, when a display can be opened)",
     GFX_BACKEND_OPS(gfx_backend_window)},
    {"headless", "headless", false, true, true, "Play on a screen in memory; keys are read from standard input",
     GFX_BACKEND_OPS(gfx_backend_headless)},
    {"terminal", "terminal", true, false, true,
     "Play in the terminal (the default without a display when standard output is a terminal): sixel pictures "
     "where the terminal shows them, else coloured half blocks",
     GFX_BACKEND_OPS(gfx_backend_terminal)},
};
enum { GFX_BACKEND_ROWS = sizeof gfx_backend_rows / sizeof gfx_backend_rows[0] };

} // namespace

int gfx_backend_count(void)
{
    return GFX_BACKEND_ROWS;
}

const gfx_backend_row *gfx_backend_at(int index)
{
    assert(index >= 0 && index < GFX_BACKEND_ROWS);
    return &gfx_backend_rows[index];
}

int gfx_backend_find(const char *name)
{
    for (int k = 0; k < GFX_BACKEND_ROWS; ++k)
        if (!strcmp(name, gfx_backend_rows[k].name)) return k;
    return -1;
}

bool gfx_backend_is_headless(const char *name)
{
    const int k = gfx_backend_find(name);
    return k >= 0 && gfx_backend_rows[k].headless;
}

const char *gfx_backend_in_memory(void)
{
    for (const gfx_backend_row &b : gfx_backend_rows)
        if (b.headless) return b.name;
    assert(!"a headless backend");
    return gfx_backend_rows[0].name;
}
