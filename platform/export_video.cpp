// export_video.cpp: the export's videos (the xp_video family of export_internal.h): each frame
// converted to raw video (yuv420p by export_yuv.h, or bgr0 for the lossless FFV1) and fed to an
// ffmpeg child (ffmpeg_child.h) that encodes it into the temporary file; each format's encoder
// (xp_codec: its ffmpeg arguments), which the format's row in export_formats.cpp names.
#include "export_internal.h"

#include "export_yuv.h"
#include "ffmpeg_child.h"
#include "gfx_internal.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <new>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// How a video format is encoded: one for each format of the xp_video family, named by its row.
struct xp_codec {
    bool rgb;      // given as bgr0 rows (exact pixels), else as yuv420p
    bool even;     // its sides padded to even numbers with colour 0 at the right and the bottom
    void (*args)(std::vector<const char *> *argv);
};

namespace {

// A failing ffmpeg that no longer reads its input is given this long to end before it is killed.
enum { FFMPEG_GRACE_MS = 3000 };

// The state of the video being written.
struct video_state {
    const xp_codec *codec = nullptr;
    std::vector<uint8_t> cur;       // the box now, palette indices (frames converted as written)
    std::vector<uint8_t> line;      // two rows of the picture being written
    std::vector<uint8_t> out;       // bytes gathered for ffmpeg
    fc_child child;
    char crf[16] = "";              // the quality, as ffmpeg's argument
    char threads[16] = "";          // x264's threads
};

video_state vs;
// Each worker's two rows of the picture being converted.
std::vector<std::vector<uint8_t>> video_workers;

// Starts ffmpeg reading raw frames on its standard input and writing the temporary file. 0, or
// -1 with the reason.
int start_ffmpeg(std::string *reason)
{
    char size[32], rate[16];
    snprintf(size, sizeof size, "%dx%d", xp_ex.out_w, xp_ex.out_h);
    snprintf(vs.crf, sizeof vs.crf, "%d", xp_ex.quality >= 0 ? xp_ex.quality : xp_ex.kind->quality_default);
    snprintf(rate, sizeof rate, "%d", xp_ex.fps);
    // ffmpeg writes the temporary file we made, given as its descriptor 3 and named through
    // /dev/fd: on Linux that opens the file the descriptor is open on (the same inode, which is
    // empty, so that ffmpeg's O_TRUNC loses nothing), whatever the temporary's name in the folder
    // has become since, and gives ffmpeg a descriptor of its own, seekable as a file is (the
    // Matroska and WebM muxers seek back to write their index, and mp4's faststart opens the
    // name again to read the file back), so that the bytes are those a named file gets. A name
    // in a folder others can write could be swapped for a link between our create and ffmpeg's
    // open. The file protocol with the format given: no name is taken for an option, a protocol
    // or another muxer.
    const char *out = "file:/dev/fd/3";
    std::vector<const char *> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                      "-f", "rawvideo", "-pix_fmt", vs.codec->rgb ? "bgr0" : "yuv420p",
                                      "-s", size, "-r", rate, "-i", "pipe:0", "-an"};
    vs.codec->args(&argv);
    argv.push_back(out);
    argv.push_back(nullptr);
    return fc_start(&vs.child, argv.data(), &xp_ex.fd, reason);
}

// ---- the frames ----

// Row y of the video picture as palette indices, out_w wide: colour 0 in the padding.
void video_row(const uint8_t *box, int y, uint8_t *row)
{
    int pic_w = xp_ex.width * xp_ex.zoom, pic_h = xp_ex.height * xp_ex.zoom;
    if (y >= pic_h) {
        memset(row, 0, (size_t)xp_ex.out_w);
        return;
    }
    xp_zoomed_row(box, y, row);
    if (xp_ex.out_w > pic_w) memset(row + pic_w, 0, (size_t)(xp_ex.out_w - pic_w));
}

// Bytes for ffmpeg written when XP_OUT_CHUNK have gathered, and at the end of the frame.
void video_write(const uint8_t *p, size_t n)
{
    int err = fc_write(&vs.child, p, n);
    if (err) {
        int status = fc_end(&vs.child, FFMPEG_GRACE_MS);
        bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::string said = fc_last_line(&vs.child);
        if (!clean) xp_failed(fc_reason(&vs.child, status));
        xp_failed(said.empty() ? std::string("ffmpeg stopped reading the frames: ") + strerror(err)
                               : "ffmpeg reported an error: " + said);
    }
}

void video_flush(std::vector<uint8_t> *buf, bool last)
{
    if (buf->size() < XP_OUT_CHUNK && !last) return;
    video_write(buf->data(), buf->size());
    buf->clear();
}

// The video frame of `box`, appended to *out: the picture padded with colour 0 at the right and
// the bottom to out_w x out_h, bgr0 rows for FFV1, else yuv420p's three planes (luma, then each
// chroma at half size, every sample the mean of its 2 x 2 pixels). rows: room for two rows of
// out_w + 16. With flush, the bytes are handed to it as they gather (last: the frame's end).
void video_frame(const uint8_t *box, uint8_t *rows, std::vector<uint8_t> *out,
                 void (*flush)(std::vector<uint8_t> *, bool))
{
    int w = xp_ex.out_w, h = xp_ex.out_h;
    uint8_t *row = rows;
    if (vs.codec->rgb) {
        for (int y = 0; y < h; ++y) {
            video_row(box, y, row);
            size_t at = out->size();
            out->resize(at + (size_t)w * 4);
            uint8_t *p = &(*out)[at];
            for (int x = 0; x < w; ++x, p += 4) {
                uint32_t c = gfx_palette[row[x] & 15];
                p[0] = (uint8_t)c, p[1] = (uint8_t)(c >> 8), p[2] = (uint8_t)(c >> 16), p[3] = 0;
            }
            if (flush) flush(out, y == h - 1);
        }
        return;
    }
    // Made once, by the first thread here (a static's initialization is waited for by the others).
    static const xy_table &t = *[] {
        static xy_table table;
        xy_make_table(gfx_palette, &table);
        return &table;
    }();
    xy_picture pic = {box, xp_ex.width, xp_ex.height, xp_ex.zoom, w, h};
    if (!flush) {
        size_t at = out->size(), luma = (size_t)w * h, chroma = luma / 4;
        out->resize(at + luma + 2 * chroma);
        uint8_t *p = &(*out)[at];
        xy_luma_rows(&pic, &t, 0, h, p, rows);
        xy_chroma_rows(&pic, &t, 0, 0, h / 2, p + luma, rows);
        xy_chroma_rows(&pic, &t, 1, 0, h / 2, p + luma + chroma, rows);
        return;
    }
    // Handed on in bands of about XP_OUT_CHUNK bytes.
    int band = std::max(1, (int)(XP_OUT_CHUNK / w));
    for (int y = 0; y < h; y += band) {
        int n = std::min(band, h - y);
        size_t at = out->size();
        out->resize(at + (size_t)w * n);
        xy_luma_rows(&pic, &t, y, y + n, &(*out)[at], rows);
        flush(out, false);
    }
    for (int plane = 0; plane < 2; ++plane) {
        for (int cy = 0; cy < h / 2; cy += 2 * band) {
            int n = std::min(2 * band, h / 2 - cy);
            size_t at = out->size();
            out->resize(at + (size_t)(w / 2) * n);
            xy_chroma_rows(&pic, &t, plane, cy, cy + n, &(*out)[at], rows);
            flush(out, plane == 1 && cy + n >= h / 2);
        }
    }
}

// A frame converted on a worker, whole, into its bytes.
void encode_video(void *, int worker, xw_frame *f, const xw_frame *)
{
    video_frame(f->pixels.data(), video_workers[(size_t)worker].data(), &f->bytes, nullptr);
}

void write_video(xw_frame *f)
{
    if (!f->error.empty()) xp_failed(f->error);
    video_write(f->bytes.data(), f->bytes.size());
    fc_drain(&vs.child);
}

// A frame too large for the ring, or without workers: converted here and written as it is made.
void record_video()
{
    for (int y = 0; y < xp_ex.height; ++y)
        memcpy(&vs.cur[(size_t)y * xp_ex.width], &gfx_screen[xp_ex.top + y][xp_ex.left], (size_t)xp_ex.width);
    vs.out.clear();
    video_frame(vs.cur.data(), vs.line.data(), &vs.out, video_flush);
    fc_drain(&vs.child);
}

// ---- beginning and ending ----

const char *refuse_video(const gfx_export_request *)
{
    return nullptr;
}

int prepare_video(const gfx_export_request *, std::string *)
{
    vs = video_state();
    vs.codec = xp_ex.kind->codec;
    assert(vs.codec);
    if (vs.codec->even) {
        xp_ex.out_w += xp_ex.out_w & 1;
        xp_ex.out_h += xp_ex.out_h & 1;
    }
    return 0;
}

void stop_video()
{
    video_workers.clear();
}

// Converting on workers: on a few of them (the rest of the processors are ffmpeg's) when three
// frames fit in XP_RING_BYTES, two frames in flight for each; otherwise, or when they cannot be
// had, frames are converted here as they are written (no ring).
void start_workers()
{
    int threads = xw_thread_count();
    int workers = threads > 1 ? threads - 1 : 0;
    size_t box = (size_t)xp_ex.width * xp_ex.height;
    size_t pixels = (size_t)xp_ex.out_w * xp_ex.out_h;
    // A raw frame is 1.5 or 4 bytes a pixel.
    size_t raw = vs.codec->rgb ? 4 * pixels : pixels + pixels / 2;
    size_t per_frame = box + raw + 4096;
    if (workers == 0 || 3 * per_frame > XP_RING_BYTES) return;
    workers = std::min(workers, 3);
    long encoders = std::max(workers, 1);
    long slots = xp_ring_slots(per_frame, 2 * encoders + 2);
    workers = std::min(workers, (int)slots - 2);
    try {
        video_workers.assign((size_t)workers, std::vector<uint8_t>(2 * (size_t)xp_ex.out_w + 32, 0));
    } catch (const std::bad_alloc &) {
        xw_stop(&xp_ring);
        stop_video();
        return;
    }
    xp_ring.help = false;
    xp_ring.encode_many = nullptr;
    xp_ring.together = 1;
    xp_ring.batch = 1;
    xp_ring.reserve_only = false;
    xp_ring.room = 0; // conversion takes nothing more
    if (xw_start(&xp_ring, workers, (int)slots, box, encode_video, nullptr) != 0) {
        xw_stop(&xp_ring);
        stop_video();
    }
}

int start_video(std::string *reason)
{
    if (start_ffmpeg(reason) != 0) return -1;
    vs.cur.assign((size_t)xp_ex.width * xp_ex.height, 0);
    vs.line.assign(2 * (size_t)xp_ex.out_w + 32, 0); // two rows: a chroma row's pair
    start_workers();
    return 0;
}

// ffmpeg's end awaited, and the file on the disk.
void finish_video()
{
    int status = fc_end(&vs.child, -1);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) xp_failed(fc_reason(&vs.child, status));
    // ffmpeg may end with status 0 after failing to write its file's end (a full disk): at
    // -loglevel error, anything it says is an error.
    std::string said = fc_last_line(&vs.child);
    if (!said.empty()) xp_failed("ffmpeg reported an error: " + said);
    struct stat st;
    if (fstat(xp_ex.fd, &st) == 0 && st.st_size == 0) xp_failed("ffmpeg wrote no video");
    if (fsync(xp_ex.fd) != 0) xp_failed(strerror(errno));
    int fd = xp_ex.fd;
    xp_ex.fd = -1;
    if (close(fd) != 0) xp_failed(strerror(errno));
    vs.out = std::vector<uint8_t>();
    vs.cur = vs.line = std::vector<uint8_t>();
}

void abandon_video()
{
    fc_let_go(&vs.child);
    vs.out.clear();
}

} // namespace

const xp_family xp_video = {
    false, refuse_video, prepare_video, start_video, xp_copy_box, record_video, write_video, stop_video,
    finish_video, xp_publish_file, abandon_video,
};

// ---- the encoders ----
// One for each video row of export_formats.cpp: how its frames are given to ffmpeg and the
// arguments that choose its encoder.

// The encoders' quicker settings: a palette picture has few colours and sharp edges, which
// they keep close at these qualities. Each appends its encoder's arguments to argv.
static void ffv1_args(std::vector<const char *> *argv)
{
    argv->insert(argv->end(), {"-c:v", "ffv1", "-level", "3", "-pix_fmt", "bgr0"});
    // Slices are encoded in parallel; FFV1 refuses 16 of them on the smallest pictures.
    if (xp_ex.out_w >= 32 && xp_ex.out_h >= 32) argv->insert(argv->end(), {"-slices", "16"});
    argv->insert(argv->end(), {"-f", "matroska"});
}
const xp_codec xp_codec_ffv1 = {true, false, ffv1_args};

static void x264_args(std::vector<const char *> *argv)
{
    // x264 runs a frame on each of its threads, all waiting on the rows of the frames before
    // theirs: past about one thread per 60 rows of picture, more threads make it slower.
    snprintf(vs.threads, sizeof vs.threads, "%d", std::min(xw_processors(), std::max(2, xp_ex.out_h / 60)));
    // x264's quickest preset leaves edges unblurred (no deblocking); arithmetic coding (CABAC,
    // the Main profile) takes back most of the size that preset gives away.
    argv->insert(argv->end(), {"-c:v", "libx264", "-preset", "ultrafast", "-x264-params", "cabac=1", "-threads",
                               vs.threads, "-pix_fmt", "yuv420p", "-crf", vs.crf, "-movflags", "+faststart", "-f",
                               "mp4"});
}
const xp_codec xp_codec_x264 = {false, true, x264_args};

static void vp9_args(std::vector<const char *> *argv)
{
    argv->insert(argv->end(), {"-c:v", "libvpx-vp9", "-pix_fmt", "yuv420p", "-crf", vs.crf, "-b:v", "0",
                               "-deadline", "realtime", "-cpu-used", "8", "-row-mt", "1", "-f", "webm"});
}
const xp_codec xp_codec_vp9 = {false, true, vp9_args};
