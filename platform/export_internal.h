// export_internal.h: what the export's core (export.cpp) shares with the writers of its format
// families (export_gif.cpp, export_png_sequence.cpp, export_video.cpp): the state of the one
// export, the ring of frames, the way out when the export cannot be written, and the functions
// a family gives the core (xp_family), which calls them in this order:
//     refuse -> prepare -> (temporary made) start -> per frame: fill or record, write -> stop ->
//     finish -> publish; abandon on any way out before publish is done.
#pragma once

#include "export.h"
#include "export_workers.h"

#include <cstdint>
#include <cstring>
#include <signal.h>
#include <string>
#include <sys/types.h>

// Bytes gathered before a write to the GIF file or to ffmpeg's pipe.
enum { XP_OUT_CHUNK = 1 << 16 };
// The frames in flight between the recording thread and the workers take about this many
// bytes at most (their boxes and their encoded forms), whatever the zoom.
enum { XP_RING_BYTES = 64 << 20 };

// What every export has; a family keeps the rest in its own file.
struct xp_state {
    bool active = false;            // begun and not yet finished or abandoned
    const gfx_export_kind *kind = nullptr;
    std::string path;               // the name as given
    std::string temp;               // the temporary file, or the temporary folder of a sequence
    int temp_slot = -1;
    dev_t temp_dev = 0;             // the temporary file made (not a sequence's): what its name
    ino_t temp_ino = 0;             // must still be when it is renamed
    int left = 0, top = 0, width = 0, height = 0, zoom = 1, fps = 1;
    int quality = -1;               // the quality asked for; -1: the format's own
    int out_w = 0, out_h = 0;       // the recorded picture: the box times zoom (a family may pad it)
    long frames = 0;
    int fd = -1;                    // the temporary file, written here or handed to a child
};

// The functions of one family of formats. Each returns what it says, or fails through
// xp_failed where noted; none prints anything else.
struct xp_family {
    // The temporary name is a folder (holding the frames as 1, 2, ...) rather than a file.
    bool folder;
    // A reason the family cannot write the request (checked with the request's other limits,
    // before anything is set), or nullptr.
    const char *(*refuse)(const gfx_export_request *req);
    // Takes the family's part of the request, once xp_ex's common part is set and the folder is
    // known to exist: 0, or -1 with *reason.
    int (*prepare)(const gfx_export_request *req, std::string *reason);
    // Starts the file (the temporary is made) and the workers of xp_ring (none at all leaves the
    // frames to record): 0, or -1 with *reason, after which the core abandons the export.
    int (*start)(std::string *reason);
    // Fills the ring's claimed slot with the frame now on the screen (may xp_failed).
    void (*fill)(xw_frame *f);
    // Records the frame now on the screen without a ring (nullptr: the family always has one).
    void (*record)(void);
    // Writes an encoded frame, oldest first (may xp_failed).
    void (*write)(xw_frame *f);
    // Frees the workers' encoders, once xp_ring is stopped.
    void (*stop)(void);
    // Completes the export under its temporary name, on the disk (may xp_failed).
    void (*finish)(void);
    // Gives the finished export its final name(s), signals held: 0 or an errno value; *replaced
    // set when the temporary no longer names what was written.
    int (*publish)(bool *replaced);
    // Lets go of the family's own (its child, its encoder) without finishing.
    void (*abandon)(void);
};

// The families, each in its own file; a format's row (export_formats.cpp) names its own.
extern const xp_family xp_gif;
extern const xp_family xp_png_sequence;
extern const xp_family xp_video;
// The video formats' encoders (export_video.cpp), one for each row of the xp_video family.
extern const xp_codec xp_codec_ffv1;
extern const xp_codec xp_codec_x264;
extern const xp_codec xp_codec_vp9;

extern xp_state xp_ex;
// The frames being encoded by the workers (no slots: none).
extern xw_ring xp_ring;

// The export cannot be written: everything is removed, one line on standard error says why
// ("quadrel: NAME: cannot write the export: REASON"), status 1.
[[noreturn]] void xp_failed(const char *reason);
[[noreturn]] void xp_failed(const std::string &reason);

// Holds the signals that would end the program (or run a handler that ends it), while a
// temporary name is made and listed or finished files are moved, so that no way out falls
// between the two; release puts the old mask back.
void xp_hold_signals(sigset_t *old);
void xp_release_signals(const sigset_t *old);

// Writes everything to fd; 0 or an errno value. An interrupted write is retried (a pending
// interrupt is acted on at the next frame).
int xp_write_all(int fd, const uint8_t *p, size_t n);

// The ring's slots for frames of per_frame bytes: as many as fit in XP_RING_BYTES, at most
// most_wanted, at least 3.
long xp_ring_slots(size_t per_frame, long most_wanted);

// Copies the recorded box of the screen into the slot, rows one after another. The slot still
// holds an earlier frame: rows that did not change since are only compared.
void xp_copy_box(xw_frame *f);

// Moves a finished single file to its name, unless its temporary name was taken by another
// file meanwhile (*replaced); 0 or an errno value.
int xp_publish_file(bool *replaced);

// Row y of the recorded picture of `box` (before any padding) as palette indices, width * zoom
// wide. Inline: video conversion calls it for each row.
static inline void xp_zoomed_row(const uint8_t *box, int y, uint8_t *row)
{
    const uint8_t *src = &box[(size_t)(y / xp_ex.zoom) * xp_ex.width];
    if (xp_ex.zoom == 1) {
        memcpy(row, src, (size_t)xp_ex.width);
        return;
    }
    uint8_t *p = row;
    for (int x = 0; x < xp_ex.width; ++x, p += xp_ex.zoom) memset(p, src[x], (size_t)xp_ex.zoom);
}
