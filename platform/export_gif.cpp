// export_gif.cpp: the export's animated GIF (the xp_gif family of export_internal.h): the
// 16-colour palette, looping forever, each frame only the rectangle that changed since the last
// (gif_changes.h), compressed on the workers (gif_lzw.h) and written in order through giflib.
#include "export_internal.h"

#include "fail.h"
#include "gfx_internal.h"
#include "gif_changes.h"
#include "gif_lzw.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <gif_lib.h>
#include <new>
#include <unistd.h>
#include <vector>

namespace {

// The highest frame rate a GIF plays as asked in browsers (delays of 2 hundredths and more).
enum { GIF_FPS_MAX = 50 };
// A GIF's bytes are handed to the disk this many at a time while it is recorded.
enum { WRITE_BEHIND = 8 << 20 };

struct gif_state {
    // The encoder, writing through `out` into xp_ex.fd.
    GifFileType *gif = nullptr;
    std::vector<uint8_t> out;
    int out_err = 0;                // the first write error, an errno value
    uint64_t written = 0;           // the file's bytes written so far
    uint64_t sent = 0;              // and how many of them have been handed to the disk
    gif_changes changes;            // the box as last recorded, against which changes are found
    // The part of the box where the program stores into the screen itself, rows [drawn_y0,
    // drawn_y1) and columns [drawn_x0, drawn_x1) (gfx_export_request's drawn box), when the caller
    // said where: only that and the part the screen model drew in are compared.
    bool drawn_known = false;
    int drawn_y0 = 0, drawn_y1 = 0, drawn_x0 = 0, drawn_x1 = 0;
};

gif_state gs;

// Frames that wake a worker (xw_ring's batch) when they are small; a GIF image of LARGE_IMAGE
// pixels or more wakes one at once: its LZW costs several wake-ups (see bench/run-gif-lzw-bench
// for the ns a pixel).
long small_batch = 1;
enum { LARGE_IMAGE = 32768 };

// Frames an encoder compresses at once when several wait (their LZW look-ups interleaved):
// three, as bench/run-gif-lzw-bench compares 2, 3 and 4 at once.
enum { GIF_AT_ONCE = 3 };
static_assert((int)GIF_AT_ONCE <= (int)GIF_LZW_TOGETHER, "gif_lzw_images takes that many at once");

// A worker's image encoders: one for each image it compresses at once, their memory made with
// the ring, before the threads (as the slots are), so that compressing takes memory only as an
// image's codes outgrow it. Encoders beyond as many as there are processors compress one image
// at a time (more threads than processors, asked for, gain nothing from the others).
struct gif_worker {
    gif_lzw lzw[GIF_AT_ONCE];
    int ready = 1;        // encoders made: images compressed at once
};
std::vector<gif_worker> gif_workers;

// ---- writing the file ----

// Writes the bytes and, every WRITE_BEHIND of them, asks the system to start putting them on
// the disk (without waiting), so that the fsync at the end waits for the last few only. The
// request is only a hint: its failure changes nothing (the fsync reports any error).
int gif_write(const uint8_t *p, size_t n)
{
    if (int err = xp_write_all(xp_ex.fd, p, n)) return err;
    gs.written += n;
    if (gs.written - gs.sent >= WRITE_BEHIND) {
        sync_file_range(xp_ex.fd, (off64_t)gs.sent, (off64_t)(gs.written - gs.sent), SYNC_FILE_RANGE_WRITE);
        gs.sent = gs.written;
    }
    return 0;
}

int gif_flush()
{
    if (!gs.out_err && !gs.out.empty()) gs.out_err = gif_write(gs.out.data(), gs.out.size());
    gs.out.clear();
    return gs.out_err;
}

// giflib's output: gathered, then written in chunks; after a failed write nothing more goes out.
int gif_output(GifFileType *, const GifByteType *bytes, int n)
{
    if (gs.out_err || xp_ex.fd < 0) return 0;
    gs.out.insert(gs.out.end(), bytes, bytes + n);
    if (gs.out.size() >= XP_OUT_CHUNK && gif_flush()) return 0;
    return n;
}

// The reason of a giflib failure: the write's own errno when there was one.
std::string gif_reason(int gif_error)
{
    if (gs.out_err) return strerror(gs.out_err);
    const char *text = GifErrorString(gif_error);
    return text ? text : "GIF encoder error";
}

// ---- a frame ----

// The rectangle of the box that changed since the last frame (gif_changes.h; the whole box for
// the first frame, the top-left pixel when nothing changed: a frame still takes its time) into
// f, its rows one after another.
void record_gif(xw_frame *f)
{
    gif_rect r;
    if (gs.drawn_known) {
        int l, t, right, b;
        gfx_drawn_take(&l, &t, &right, &b);
        int y0 = gs.drawn_y0, y1 = gs.drawn_y1, x0 = gs.drawn_x0, x1 = gs.drawn_x1;
        if (right >= l) {
            if (y0 >= y1 || x0 >= x1) {
                y0 = t - xp_ex.top, y1 = b + 1 - xp_ex.top, x0 = l - xp_ex.left, x1 = right + 1 - xp_ex.left;
            } else {
                y0 = std::min(y0, t - xp_ex.top), y1 = std::max(y1, b + 1 - xp_ex.top);
                x0 = std::min(x0, l - xp_ex.left), x1 = std::max(x1, right + 1 - xp_ex.left);
            }
        }
        r = gif_changes_update_box(&gs.changes, &gfx_screen[xp_ex.top], xp_ex.left, y0, y1, x0, x1);
    } else {
        r = gif_changes_update(&gs.changes, &gfx_screen[xp_ex.top], xp_ex.left);
    }
    f->left = r.left, f->top = r.top, f->width = r.width, f->height = r.height;
    // A slot grows to the largest rectangle it has held, within the box's room reserved for it:
    // small changes touch little memory, and a ring of many slots costs nothing until it is used.
    size_t bytes = (size_t)f->width * f->height;
    if (f->pixels.size() < bytes) {
        try {
            f->pixels.resize(bytes);
        } catch (const std::bad_alloc &) {
            xp_failed(strerror(ENOMEM));
        }
    }
    gif_changes_copy(&gs.changes, r, f->pixels.data());
}

void fill_gif(xw_frame *f)
{
    record_gif(f);
    // A large image is taken up at once: its encoding costs far more than waking a worker, and
    // waiting for a batch of them would leave the workers idle meanwhile.
    xp_ring.batch = (int64_t)f->width * f->height * xp_ex.zoom * xp_ex.zoom >= LARGE_IMAGE ? 1 : small_batch;
}

// Frame k of an animation ends at round(k * 100 / fps) hundredths of a second.
int gif_delay(long k)
{
    auto end = [](long n) { return (int64_t)((200 * (int64_t)n + xp_ex.fps) / (2 * (int64_t)xp_ex.fps)); };
    return (int)(end(k) - end(k - 1));
}

// A worker's encoders (`at_once` of them), ready for images: their tables made and room for
// a zoomed row's repeats, untouched until used. 0 or an errno value.
int gif_worker_open(gif_worker *w, int at_once)
{
    for (int k = 0; k < at_once; ++k) {
        w->lzw[k].line.reserve((size_t)xp_ex.out_w * (size_t)xp_ex.zoom);
        gif_lzw_prepare(&w->lzw[k]);
    }
    w->ready = at_once;
    return 0;
}

// Appends a little-endian 16-bit number.
void put_word(uint8_t *p, int v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// One image's graphics control block and image descriptor: only the rectangle that changed,
// left over the last frame; a frame without a change is one unchanged pixel, so that it still
// takes its time. Each image is compressed on its own, so frames are encoded in any order, on
// any worker. The bytes are those giflib's EGifPutExtension, EGifPutImageDesc (no local colour
// map, not interlaced) and EGifPutLine write for the same image.
void gif_image_head(xw_frame *f)
{
    GraphicsControlBlock gcb = {};
    gcb.DisposalMode = DISPOSE_DO_NOT;
    gcb.UserInputFlag = false;
    gcb.DelayTime = gif_delay(f->index + 1);
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    const int z = xp_ex.zoom;
    uint8_t head[18] = {'!', GRAPHICS_EXT_FUNC_CODE, 4};
    EGifGCBToExtension(&gcb, &head[3]);
    head[7] = 0;          // the extension's end
    head[8] = ',';        // the image descriptor
    put_word(&head[9], f->left * z);
    put_word(&head[11], f->top * z);
    put_word(&head[13], f->width * z);
    put_word(&head[15], f->height * z);
    head[17] = 0;         // no local colour map, not interlaced
    f->bytes.insert(f->bytes.end(), head, head + sizeof head);
}

// Frames compressed together (2..GIF_AT_ONCE): the worker's encoders step through their
// pixels in one loop, so that their table look-ups overlap; each gets the bytes it gets alone.
void encode_gif_many(void *, int worker, xw_frame *const *frames, int n)
{
    gif_worker *w = &gif_workers[(size_t)worker];
    gif_lzw *z[GIF_AT_ONCE];
    gif_lzw_image images[GIF_AT_ONCE];
    std::vector<uint8_t> *out[GIF_AT_ONCE];
    for (int at = 0; at < n;) {
        const int count = std::min(n - at, w->ready);
        for (int k = 0; k < count; ++k) {
            xw_frame *f = frames[at + k];
            gif_image_head(f);
            z[k] = &w->lzw[k];
            images[k] = {f->pixels.data(), f->width, f->height, xp_ex.zoom};
            out[k] = &f->bytes;
        }
        gif_lzw_images(z, images, out, count);
        at += count;
    }
}

void encode_gif(void *ctx, int worker, xw_frame *f, const xw_frame *)
{
    encode_gif_many(ctx, worker, &f, 1);
}

// A frame's bytes join the file's buffer, written when XP_OUT_CHUNK have gathered: a small
// frame's image costs no write of its own. The buffer never holds more than XP_OUT_CHUNK here,
// within the room start_file made.
void write_gif(xw_frame *f)
{
    if (!f->error.empty()) xp_failed(f->error);
    if (gs.out.size() + f->bytes.size() > XP_OUT_CHUNK && gif_flush()) xp_failed(strerror(gs.out_err));
    if (f->bytes.size() >= XP_OUT_CHUNK) {
        if (int err = gif_write(f->bytes.data(), f->bytes.size())) {
            gs.out_err = err;
            xp_failed(strerror(err));
        }
        return;
    }
    gs.out.insert(gs.out.end(), f->bytes.begin(), f->bytes.end());
}

// ---- beginning and ending ----

// A GIF's sides are 16-bit numbers: a larger screen zoomed can be more than it holds.
const char *refuse_gif(const gfx_export_request *req)
{
    if ((int64_t)req->width * req->zoom > 65535 || (int64_t)req->height * req->zoom > 65535)
        return "the recorded picture is larger than a GIF holds (65535 x 65535 pixels)";
    return nullptr;
}

int prepare_gif(const gfx_export_request *req, std::string *)
{
    gs = gif_state();
    if (req->drawn_width > 0 && req->drawn_height > 0) {
        // The drawn box within the recorded box (none when it lies beside it).
        const int64_t top = std::max<int64_t>(req->drawn_top, xp_ex.top);
        const int64_t bottom = std::min<int64_t>((int64_t)req->drawn_top + req->drawn_height, (int64_t)xp_ex.top + xp_ex.height);
        const int64_t left = std::max<int64_t>(req->drawn_left, xp_ex.left);
        const int64_t right = std::min<int64_t>((int64_t)req->drawn_left + req->drawn_width, (int64_t)xp_ex.left + xp_ex.width);
        gs.drawn_known = true;
        const bool inside = top < bottom && left < right;
        gs.drawn_y0 = inside ? (int)(top - xp_ex.top) : 0;
        gs.drawn_y1 = inside ? (int)(bottom - xp_ex.top) : 0;
        gs.drawn_x0 = inside ? (int)(left - xp_ex.left) : 0;
        gs.drawn_x1 = inside ? (int)(right - xp_ex.left) : 0;
    }
    return 0;
}

// The file's header: the screen, the palette and the loop. 0, or -1 with the reason.
int start_file(std::string *reason)
{
    int e = 0;
    gs.out_err = 0;
    gs.out.clear();
    // The buffer's whole size is made here: gathering a frame's bytes (write_gif) or giflib's
    // (gif_output, called from C) then never needs memory.
    try {
        gs.out.reserve(2 * XP_OUT_CHUNK);
    } catch (const std::bad_alloc &) {
        *reason = strerror(ENOMEM);
        return -1;
    }
    gs.gif = EGifOpen(nullptr, gif_output, &e);
    if (!gs.gif) {
        *reason = gif_reason(e);
        return -1;
    }
    EGifSetGifVersion(gs.gif, true);
    GifColorType colors[16];
    for (int i = 0; i < 16; ++i) {
        colors[i].Red = (GifByteType)(gfx_palette[i] >> 16);
        colors[i].Green = (GifByteType)(gfx_palette[i] >> 8);
        colors[i].Blue = (GifByteType)gfx_palette[i];
    }
    ColorMapObject *map = GifMakeMapObject(16, colors);
    if (!map) {
        *reason = strerror(ENOMEM);
        return -1;
    }
    int rc = EGifPutScreenDesc(gs.gif, xp_ex.out_w, xp_ex.out_h, 8, 0, map);
    GifFreeMapObject(map);
    // Loops for ever: the NETSCAPE2.0 application extension with a loop count of 0.
    static const GifByteType loop[3] = {1, 0, 0};
    if (rc == GIF_ERROR || EGifPutExtensionLeader(gs.gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(gs.gif, 11, "NETSCAPE2.0") == GIF_ERROR ||
        EGifPutExtensionBlock(gs.gif, 3, loop) == GIF_ERROR || EGifPutExtensionTrailer(gs.gif) == GIF_ERROR ||
        gif_flush()) {
        *reason = gif_reason(gs.gif->Error);
        return -1;
    }
    return 0;
}

// The workers and the ring: their workers leave a processor to the thread that reads the frames
// ahead as well as to the recording one (more encoders than that only take turns with the
// reading); the recording thread encodes too when it would wait (one encoder more). Frames in
// flight: sixteen for each encoder, woken up to 32 small frames at a time (xw_ring's batch: a
// wake-up costs the recording thread about what a small image's encoding costs a worker) and
// whose slots are only reserved until they are used. 0 or an errno value.
int start_workers()
{
    int threads = xw_thread_count();
    int workers = threads > 2 ? threads - 2 : threads > 1 ? threads - 1 : 0;
    size_t box = (size_t)xp_ex.width * xp_ex.height;
    size_t pixels = (size_t)xp_ex.out_w * xp_ex.out_h;
    // An encoded frame is about its pixels or less.
    size_t per_frame = box + pixels + 4096;
    long encoders = workers + 1;
    long slots = xp_ring_slots(per_frame, 16 * encoders + 2);
    workers = std::min(workers, (int)slots - 2);
    try {
        gif_changes_begin(&gs.changes, xp_ex.width, xp_ex.height);
        gif_workers.resize((size_t)workers + 1);
        const int processors = xw_processors();
        for (size_t k = 0; k < gif_workers.size(); ++k)
            if (int err = gif_worker_open(&gif_workers[k], (int)k < processors ? GIF_AT_ONCE : 1)) return err;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    xp_ring.help = true;
    xp_ring.encode_many = encode_gif_many;
    xp_ring.together = GIF_AT_ONCE;
    small_batch = std::max(1L, std::min(32L, (slots - 2) / 2));
    xp_ring.batch = small_batch;
    // A slot holds the changed rectangle only, sized as it is filled (record_gif).
    xp_ring.reserve_only = true;
    // What an encoder's frames take as they are encoded: an image's codes (12 bits a pixel at
    // most, and the room past them) for each frame compressed at once, as a vector grows.
    xp_ring.room = (size_t)GIF_AT_ONCE * 3 * (pixels + pixels / 2 + (64 << 10));
    return xw_start(&xp_ring, workers, (int)slots, box, encode_gif, nullptr);
}

int start_gif(std::string *reason)
{
    if (start_file(reason) != 0) return -1;
    if (int err = start_workers()) {
        *reason = strerror(err);
        return -1;
    }
    // A GIF's delays are whole hundredths of a second, and browsers play a delay under 2 as 10:
    // above 50 frames a second the animation plays far slower than asked.
    if (xp_ex.fps > GIF_FPS_MAX)
        fail_warn(xp_ex.path.c_str(), 0, 0,
                  "--fps=%d: a GIF's frames last whole hundredths of a second and browsers play those under 2 "
                  "hundredths at 10, so it will play slower than asked; use --fps=%d or less, or a video (.mp4, .webm)",
                  xp_ex.fps, GIF_FPS_MAX);
    return 0;
}

void stop_gif()
{
    gif_workers.clear();
}

// The trailer, and the file on the disk.
void finish_gif()
{
    int e = 0;
    int rc = EGifCloseFile(gs.gif, &e);
    gs.gif = nullptr;
    if (rc == GIF_ERROR || gif_flush()) xp_failed(gif_reason(e));
    if (fsync(xp_ex.fd) != 0) xp_failed(strerror(errno));
    int fd = xp_ex.fd;
    xp_ex.fd = -1;
    if (close(fd) != 0) xp_failed(strerror(errno));
    gs.out = std::vector<uint8_t>();
    gs.changes = gif_changes();
}

void abandon_gif()
{
    if (gs.gif) {
        int e;
        gs.out_err = gs.out_err ? gs.out_err : ECANCELED; // nothing more reaches the file
        EGifCloseFile(gs.gif, &e);
        gs.gif = nullptr;
    }
    gs.out.clear();
}

} // namespace

const xp_family xp_gif = {
    false, refuse_gif, prepare_gif, start_gif, fill_gif, nullptr, write_gif, stop_gif, finish_gif, xp_publish_file,
    abandon_gif,
};
