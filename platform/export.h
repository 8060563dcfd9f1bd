// export.h: recording the screen after every frame into an animation or a picture sequence.
//
// The export is a sink of the screen (see gfx_internal.h): once begun, it records a box of
// gfx_screen each time a frame is done (gfx_frame_done), enlarged zoom times, and finishes the
// file at closegraph. Formats, from the name:
//   NAME.gif            animated GIF, the 16-colour palette, loops forever; only the rectangle
//                       that changed since the last frame is stored
//   DIR/x%05d.png       one 8-bit indexed PNG per recorded frame, numbered from 1 (exactly one
//                       printf integer field, in the file name, and no other '%')
//   NAME.mkv            lossless FFV1 (exact pixels), through the ffmpeg program
//   NAME.mp4            H.264, yuv420p; NAME.webm: VP9; both through ffmpeg, sizes padded to
//                       even numbers
// Nothing is half-written: every file is written under a temporary name in its own folder and
// renamed when the whole export is done. A failure while recording or finishing (disk full,
// ffmpeg ending with an error, a signal) removes the temporary files, leaves older files of the
// same names as they were, and ends the program with one line on standard error,
// "quadrel: NAME: cannot write the export: REASON", and status 1 (an interrupt keeps its own
// status, 130 for Ctrl-C). The folder is never made.
//
//     if (gfx_export_format_of(name) == GFX_EXPORT_UNKNOWN) ...unknown format...
//     gfx_export_spec spec = {name, 0, 0, GFX_WIDTH, GFX_HEIGHT, 1, 25};
//     char reason[256];
//     if (gfx_export_begin(&spec, reason, sizeof reason) != 0) ...cannot write: reason...
//     initgraph(...); ... gfx_frame_done() records ...; closegraph() finishes.
#pragma once

#include <cstddef>

enum gfx_export_format {
    GFX_EXPORT_UNKNOWN = 0,
    GFX_EXPORT_GIF,
    GFX_EXPORT_PNG_SEQUENCE,
    GFX_EXPORT_MKV,
    GFX_EXPORT_MP4,
    GFX_EXPORT_WEBM,
};

// The format a name asks for; GFX_EXPORT_UNKNOWN for any other name.
gfx_export_format gfx_export_format_of(const char *name);

struct gfx_export_spec {
    const char *path;        // the name given (kept by the caller until the export is done)
    int left, top;           // the recorded box of the screen, already clipped to it
    int width, height;       // at least 1 each
    int zoom;                // each recorded pixel becomes zoom x zoom (1..16)
    int fps;                 // frames a second of the animation (1..1000)
};

// Checks that the export can be written now (its folder exists and takes a file; the ffmpeg
// program is found for video), makes its temporary file and attaches the export sink. Returns
// 0, or -1 with a short reason in reason[] ("No such file or directory", "ffmpeg not found")
// and nothing left behind. Call before initgraph.
int gfx_export_begin(const gfx_export_spec *spec, char *reason, size_t reason_size);

// Frames recorded so far.
long gfx_export_frames(void);
