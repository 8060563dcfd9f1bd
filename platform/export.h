// export.h: recording the screen after every frame into an animation or a picture sequence.
//
// The export is a sink of the screen (see gfx_internal.h): once begun, it records a box of
// gfx_screen each time a frame is done (gfx_frame_done), enlarged zoom times, and finishes the
// file at closegraph. Formats, from the name (the extension in any case: x.GIF is a GIF):
//   NAME.gif            animated GIF, the 16-colour palette, loops forever; only the rectangle
//                       that changed since the last frame is stored (a frame without a change is
//                       one unchanged pixel); frame k ends at round(k * 100 / fps) hundredths of
//                       a second, so the whole lasts as long at any rate
//   DIR/x%05d.png       one 8-bit indexed PNG per recorded frame, numbered from 1 (exactly one
//                       printf integer field, %d, %i or %u with '0' and width digits, in the
//                       file name, and no other '%', "%%" included)
//   NAME.mkv            lossless FFV1 (exact pixels), through the ffmpeg program
//   NAME.mp4            H.264, yuv420p; NAME.webm: VP9; both through ffmpeg, sizes padded to
//                       even numbers with colour 0 at the right and the bottom
// ffmpeg is the first found on PATH, started without a shell and given the frames as raw video
// on its standard input (yuv420p, BT.601 studio range, each chroma sample the mean of its 2 x 2
// pixels; bgr0 for FFV1, so that it converts nothing); it runs in its own process group (Ctrl-C
// is ours to act on) and its standard error is kept to say why it failed. H.264 is encoded at
// x264's ultrafast preset with CABAC, quality (crf) 18; VP9 at libvpx's realtime speed, crf 30
// (both unless the request's quality field, --quality, gives another).
// GIF images and PNG pictures are encoded by worker threads (export_workers.h), as many as
// QUADREL_THREADS says (a whole number; 1: each frame encoded as it is recorded) or else the
// processors', at most 16, and by the thread that records when it would otherwise wait for
// them (for a GIF, of three threads or more, one worker fewer: a processor is left to the
// thread that reads the frames ahead), and written in order by that thread: the files are the
// same, byte for byte, whatever the number. The recording thread finds the rectangle a GIF
// frame changed (against its copy of the last frame; only in the rows that can have changed
// when the caller says where the program draws) and hands only that on; its LZW compression
// (gif_lzw.h) writes the bytes giflib's would, and a worker that finds several frames waiting
// compresses up to three of them at once. Video frames are converted on up to three of them
// when three frames fit in the ring's memory, else as they are written.
// Nothing is half-written: every file is written under a temporary name in its own folder
// (.NAME.tmpXXXXXX; a sequence's frames in such a folder) and renamed when the whole export is
// done, a sequence's pictures in order; should one of them not take its name, those already
// moved are moved back. A failure while recording or finishing (disk full, ffmpeg ending with
// an error or killed, a name taken by a folder, no frame recorded at all) removes the temporary
// files, leaves older files of the same names as they were, and ends the program with one line
// on standard error, "quadrel: NAME: cannot write the export: REASON", and status 1. Any other
// way out before closegraph has finished the export (an interrupt, which keeps its own status,
// 130 for Ctrl-C and 143 for SIGTERM; fail_exit; a broken standard output) removes them too,
// and ends a running ffmpeg. The folder is never made.
//
//     if (!gfx_export_find(name)) ...unknown format: gfx_export_names("") says which are known...
//     gfx_export_request req = {name, 0, 0, gfx_width, gfx_height, 1, 25};
//     char reason[256];
//     if (gfx_export_begin(&req, reason, sizeof reason) != 0) ...cannot write: reason...
//     initgraph(...); ... gfx_frame_done() records ...; closegraph() finishes.
#pragma once

#include <cstddef>
#include <string>

struct xp_family; // how a family of formats is written (export_internal.h)
struct xp_codec;  // how a video format is encoded (export_video.cpp)

// A format the export writes: its row of the table of formats (export_formats.cpp), which says
// what names it takes, what a caller may ask of it and which code writes it. A new format is a
// row there and its writer: a file of its own giving its xp_family (export_internal.h says what
// a family gives), or for a video an xp_codec in export_video.cpp.
struct gfx_export_kind {
    const char *ending;       // the name's ending (a dot and lower-case letters; any case taken)
    bool sequence;            // a picture sequence: names with one number field (export_names.h)
    int quality_max;          // the request's quality (--quality) is 0..quality_max; -1: none taken
    int quality_default;      // what a quality of -1 gives (the format's own); -1 without one
    const char *quality_span; // what quality_max is, said when more is asked (with a quality)
    const xp_family *family;  // its writer; null in a build of the names alone (the fuzz build)
    const xp_codec *codec;    // a video's encoder (family xp_video), else null
};

// The table, one row per format, the order in which messages name them.
extern const gfx_export_kind gfx_export_kinds[];
extern const size_t gfx_export_kind_count;

// The row of the format that takes `name` (its ending, in any case, after at least one more
// character of its file name; for a sequence, also its number field), or nullptr.
const gfx_export_kind *gfx_export_find(const char *name);

// The names the formats take, for messages: single files as `file` with their ending, then the
// sequences, the last after "or": gfx_export_names("FILE") is "FILE.gif, FILE.mkv, FILE.mp4,
// FILE.webm or a %d pattern ending in .png".
std::string gfx_export_names(const char *file);

struct gfx_export_request {
    const char *path;        // the name given (kept by the caller until the export is done)
    int left, top;           // the recorded box of the screen, already clipped to it
    int width, height;       // at least 1 each
    int zoom;                // each recorded pixel becomes zoom x zoom (1..16)
    int fps;                 // frames a second of the animation (1..1000)
    // Where the program stores into gfx_screen itself (putpixel, the row fills, its own
    // stores), when it draws everything else through bar and outtextxy: a GIF frame then
    // compares only that box and the box that bar and outtextxy drew in since the last frame
    // (the same files, less read). 0 wide or high (the default): anywhere.
    int drawn_left = 0, drawn_top = 0, drawn_width = 0, drawn_height = 0;
    // H.264's and VP9's constant rate factor (lower: closer to the picture, larger): 0..51 for
    // x264 (.mp4), 0..63 for VP9 (.webm). -1 (the default, and the only value for the other
    // formats): the format's own, 18 for H.264 and 30 for VP9.
    int quality = -1;
};

// Checks that the export can be written now (its folder exists and takes a file; the ffmpeg
// program is found for video, and started), makes its temporary file and attaches the export
// sink. Returns 0, or -1 with a short reason in reason[] ("No such file or directory",
// "Permission denied", "ffmpeg not found", "the zoom is not 1 to 16"...; cut to reason_size)
// and nothing left behind. Call before initgraph; one export at a time.
int gfx_export_begin(const gfx_export_request *req, char *reason, size_t reason_size);

// Frames recorded so far (after closegraph: the frames of the finished export).
long gfx_export_frames(void);
