// backends.h: the drivers by name: one row each in backends.cpp (its name, whether automatic
// detection may pick it, whether it shows anything while it plays, whether snapshots and the
// export may be taken while it plays, its help line, its operations), asked by the command line,
// the playback driver, the player and the screen model's choice of backend.
//
//     for (int k = 0; k < gfx_backend_count(); ++k) puts(gfx_backend_at(k)->name);
//     int k = gfx_backend_find("terminal");    // -1 when no driver has that name
// A new driver is one file of its operations (backend_NAME.cpp), its extern in gfx_internal.h and
// one row in backends.cpp.
#pragma once

// What gfx_use_backend takes for automatic detection; never a driver's name.
#define GFX_BACKEND_AUTO "auto"

struct gfx_backend; // the operations (gfx_internal.h)

struct gfx_backend_row {
    const char *name;           // --driver=NAME, gfx_use_backend(NAME)
    const char *driver_name;    // the name the driver-file error texts show ("sdl2-window")
    bool automatic;             // automatic detection may pick it (a backend that needs no
                                // display must not be: detection failing is a result users see)
    bool headless;              // nothing is shown while it plays: the screen is seen only in
                                // snapshots and the export, and keys are read at key waits
    bool records;               // snapshots and the export may be taken while it plays; where
                                // not, the command line refuses them and names the in-memory row
    const char *help;           // the help's text after "--driver=NAME" and a tab
    const gfx_backend *ops;     // null in a build of the names alone (the command line's fuzz build)
};

// The rows, in the order automatic detection tries the automatic ones and the help lists them.
int gfx_backend_count(void);
const gfx_backend_row *gfx_backend_at(int index);   // 0 <= index < gfx_backend_count()
// The index of the row of this name; -1 when there is none (GFX_BACKEND_AUTO is none).
int gfx_backend_find(const char *name);
// Whether `name` names a headless row (false for GFX_BACKEND_AUTO and unknown names).
bool gfx_backend_is_headless(const char *name);
// The name of the first headless row: the driver that snapshots and the export use unless
// another is named.
const char *gfx_backend_in_memory(void);
