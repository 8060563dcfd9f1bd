// export_test.cpp: the export sink. The format a name asks for; gfx_export_begin's refusals (in
// process); the ring of frames that worker threads encode (in process); the same GIF and PNG
// bytes on any number of threads; every format recorded by export_probe and decoded by a
// decoder of its own (Pillow for GIF and PNG, ffmpeg for video) against the known frames drawn
// here; and the faults of a recording (unwritable folder, full disk, ffmpeg missing, failing or killed, interrupts, other
// ways out): each leaves no temporary or partial file, older files as they were, the right
// status and one line on standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <new>
#include <ostream>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "case_name.h"
#include "export.h"
#include "export_workers.h"
#include "export_frames.h"
#include "gfx_internal.h"
#include "graphics.h"
#include "run_process.h"

namespace {

const char *const PYTHON = "/usr/bin/python3"; // the one with Pillow (python3-pil)

// Whether a format, named by its row's ending, is the one with that ending.
bool is_format(const char *ending, const char *want)
{
    return strcmp(ending, want) == 0;
}

// ---- the format from the name ----

struct format_case {
    const char *name;       // the case's name in listings
    const char *path;
    const char *want;       // the ending of the row that takes it; nullptr: none does
};

void PrintTo(const format_case &c, std::ostream *os) { *os << c.name; }

const format_case format_cases[] = {
    {"gif", "a.gif", ".gif"},
    {"gif_in_folder", "out/run.1/a.gif", ".gif"},
    {"gif_upper_case", "x.GIF", ".gif"},
    {"mkv", "x.mkv", ".mkv"},
    {"mp4", "x.mp4", ".mp4"},
    {"mp4_mixed_case", "x.Mp4", ".mp4"},
    {"webm", "x.webm", ".webm"},
    {"sequence_zero_width", "f/%05d.png", ".png"},
    {"sequence_plain", "%d.png", ".png"},
    {"sequence_i", "%i.png", ".png"},
    {"sequence_u_blank_width", "frame%4u.png", ".png"},
    {"sequence_zero_flag_only", "x%0d.png", ".png"},
    {"sequence_upper_case_png", "x%03d.PNG", ".png"},
    {"sequence_field_mid_name", "run-%03d-frame.png", ".png"},
    {"sequence_percent_gif_is_gif", "%d.gif", ".gif"},
    {"png_without_field", "x.png", nullptr},
    {"two_fields", "%d%d.png", nullptr},
    {"escaped_percent", "%%d.png", nullptr},
    {"percent_elsewhere", "100%-%d.png", nullptr},
    {"field_in_folder", "%d/x.png", nullptr},
    {"percent_in_folder", "a%/%d.png", nullptr},
    {"string_field", "%s.png", nullptr},
    {"minus_flag", "%-4d.png", nullptr},
    {"long_modifier", "%ld.png", nullptr},
    {"width_too_long", "%0300d.png", nullptr},
    {"lone_percent", "%.png", nullptr},
    {"gif_then_more", "x.gif.txt", nullptr},
    {"extension_only", ".gif", nullptr},
    {"extension_only_in_folder", "out/.mkv", nullptr},
    {"folder_name", "out.gif/", nullptr},
    {"no_dot", "gif", nullptr},
    {"other_extension", "x.avi", nullptr},
    {"empty", "", nullptr},
};

class ExportFormat : public testing::TestWithParam<format_case> {};

TEST_P(ExportFormat, FromTheName)
{
    const format_case &c = GetParam();
    const gfx_export_kind *k = gfx_export_find(c.path);
    EXPECT_STREQ(k ? k->ending : nullptr, c.want) << c.path;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportFormat, testing::ValuesIn(format_cases), case_name());

TEST(ExportFormat, NullIsUnknown)
{
    EXPECT_EQ(gfx_export_find(nullptr), nullptr);
}

// ---- gfx_export_begin's refusals, in process ----

enum begin_setup { BEGIN_PLAIN, BEGIN_READ_ONLY_MOUNT, BEGIN_NO_FFMPEG };

struct begin_case {
    const char *name;
    const char *path;        // in the test's folder
    int left, top, width, height, zoom, fps;
    begin_setup setup;
    const char *reason;
    int quality = -1;        // the request's quality
};

void PrintTo(const begin_case &c, std::ostream *os) { *os << c.name; }

const begin_case begin_cases[] = {
    {"missing_folder", "missing/x.gif", 0, 0, 640, 480, 1, 25, BEGIN_PLAIN, "No such file or directory"},
    {"missing_folder_of_sequence", "missing/%03d.png", 0, 0, 640, 480, 1, 25, BEGIN_PLAIN, "No such file or directory"},
    {"folder_is_a_file", "file/x.mkv", 0, 0, 640, 480, 1, 25, BEGIN_PLAIN, "Not a directory"},
    {"read_only_folder", "ro/x.gif", 0, 0, 640, 480, 1, 25, BEGIN_READ_ONLY_MOUNT, "Read-only file system"},
    {"read_only_folder_of_sequence", "ro/f%05d.png", 0, 0, 640, 480, 1, 25, BEGIN_READ_ONLY_MOUNT, "Read-only file system"},
    {"read_only_folder_of_video", "ro/x.webm", 0, 0, 640, 480, 1, 25, BEGIN_READ_ONLY_MOUNT, "Read-only file system"},
    {"no_ffmpeg_mkv", "x.mkv", 0, 0, 640, 480, 1, 25, BEGIN_NO_FFMPEG, "ffmpeg not found"},
    {"no_ffmpeg_mp4", "x.mp4", 0, 0, 640, 480, 1, 25, BEGIN_NO_FFMPEG, "ffmpeg not found"},
    {"no_ffmpeg_webm", "x.webm", 0, 0, 640, 480, 1, 25, BEGIN_NO_FFMPEG, "ffmpeg not found"},
    {"unknown_format", "x.avi", 0, 0, 640, 480, 1, 25, BEGIN_PLAIN, "unknown export format"},
    {"zoom_0", "x.gif", 0, 0, 640, 480, 0, 25, BEGIN_PLAIN, "the zoom is not 1 to 16"},
    {"zoom_17", "x.gif", 0, 0, 640, 480, 17, 25, BEGIN_PLAIN, "the zoom is not 1 to 16"},
    {"fps_0", "x.gif", 0, 0, 640, 480, 1, 0, BEGIN_PLAIN, "the frame rate is not 1 to 1000"},
    {"fps_1001", "x.gif", 0, 0, 640, 480, 1, 1001, BEGIN_PLAIN, "the frame rate is not 1 to 1000"},
    {"box_past_the_right", "x.gif", 1, 0, 640, 480, 1, 25, BEGIN_PLAIN, "the recorded box is not on the screen"},
    {"box_past_the_bottom", "x.gif", 0, 479, 1, 2, 1, 25, BEGIN_PLAIN, "the recorded box is not on the screen"},
    {"box_empty", "x.gif", 10, 10, 0, 5, 1, 25, BEGIN_PLAIN, "the recorded box is not on the screen"},
    {"box_left_of_the_screen", "x.gif", -1, 0, 5, 5, 1, 25, BEGIN_PLAIN, "the recorded box is not on the screen"},
    {"quality_past_x264", "x.mp4", 0, 0, 640, 480, 1, 25, BEGIN_PLAIN, "the quality is not 0 to 51", 52},
    {"quality_past_vp9", "x.webm", 0, 0, 640, 480, 1, 25, BEGIN_PLAIN, "the quality is not 0 to 63", 64},
    {"quality_below_the_default", "x.mp4", 0, 0, 640, 480, 1, 25, BEGIN_PLAIN, "the quality is not 0 to 51", -2},
    {"quality_for_gif", "x.gif", 0, 0, 640, 480, 1, 25, BEGIN_PLAIN, "a quality is only for .mp4 and .webm", 18},
    {"quality_for_lossless_video", "x.mkv", 0, 0, 640, 480, 1, 25, BEGIN_PLAIN, "a quality is only for .mp4 and .webm", 0},
    {"quality_for_sequence", "f%03d.png", 0, 0, 640, 480, 1, 25, BEGIN_PLAIN, "a quality is only for .mp4 and .webm", 0},
    {"quality_told_before_the_folder", "missing/x.gif", 0, 0, 640, 480, 1, 25, BEGIN_PLAIN,
     "a quality is only for .mp4 and .webm", 30},
};

class ExportBegin : public testing::TestWithParam<begin_case> {};

// Refused with the reason, and nothing made: the folder holds what it held before.
TEST_P(ExportBegin, RefusesAndLeavesNothing)
{
    const begin_case &c = GetParam();
    std::string dir = proc_temp_dir("export-begin");
    proc_write_file(dir + "/file", "not a folder");
    proc_write_file(dir + "/x.gif", "older");
    std::string ro = dir + "/ro";
    mkdir(ro.c_str(), 0777);
    bool mounted = false;
    if (c.setup == BEGIN_READ_ONLY_MOUNT) {
        if (mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
            int e = errno;
            proc_remove_tree(dir);
            GTEST_SKIP() << "cannot mount a read-only tmpfs here (" << strerror(e) << ")";
        }
        mounted = true;
    }
    std::string empty_path = dir + "/empty-path";
    mkdir(empty_path.c_str(), 0777);
    const char *old_path = getenv("PATH");
    std::string saved_path = old_path ? old_path : "";
    if (c.setup == BEGIN_NO_FFMPEG) setenv("PATH", empty_path.c_str(), 1);
    std::vector<std::string> before = proc_list_dir(dir);

    std::string path = dir + "/" + c.path;
    gfx_export_request req = {path.c_str(), c.left, c.top, c.width, c.height, c.zoom, c.fps};
    req.quality = c.quality;
    char reason[256] = "unset";
    int rc = gfx_export_begin(&req, reason, sizeof reason);

    if (c.setup == BEGIN_NO_FFMPEG) {
        if (old_path) setenv("PATH", saved_path.c_str(), 1);
        else unsetenv("PATH");
    }
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(reason, c.reason);
    EXPECT_EQ(proc_list_dir(dir), before);
    EXPECT_TRUE(proc_list_dir(ro).empty());
    EXPECT_EQ(proc_read_file(dir + "/x.gif"), "older");
    EXPECT_EQ(gfx_export_frames(), 0);
    if (mounted) umount(ro.c_str());
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportBegin, testing::ValuesIn(begin_cases), case_name());

TEST(ExportBegin, NullSpecAndShortReasonBuffer)
{
    char reason[8];
    EXPECT_EQ(gfx_export_begin(nullptr, reason, sizeof reason), -1);
    EXPECT_STREQ(reason, "unknown"); // cut to the buffer, always ended
    EXPECT_EQ(gfx_export_begin(nullptr, nullptr, 0), -1);
}

// ---- the frames expected ----

struct box {
    int left, top, width, height, zoom;
};

// The known frames' boxes as palette indices, as export_probe draws them from an empty screen.
std::vector<std::vector<uint8_t>> expected_frames(const box &b, int n)
{
    memset(gfx_screen[0], 0, (size_t)gfx_width * (size_t)gfx_height);
    std::vector<std::vector<uint8_t>> frames;
    for (int f = 0; f < n; ++f) {
        export_frame_draw(f);
        std::vector<uint8_t> v((size_t)b.width * b.height);
        for (int y = 0; y < b.height; ++y)
            memcpy(&v[(size_t)y * b.width], &gfx_screen[b.top + y][b.left], (size_t)b.width);
        frames.push_back(v);
    }
    return frames;
}

// A box frame as the recorded RGB picture: zoomed, then padded with colour 0 to out_w x out_h.
std::string expected_rgb(const box &b, const std::vector<uint8_t> &frame, int out_w, int out_h)
{
    std::string rgb((size_t)out_w * out_h * 3, '\0');
    for (int y = 0; y < b.height * b.zoom; ++y)
        for (int x = 0; x < b.width * b.zoom; ++x) {
            uint32_t c = gfx_palette[frame[(size_t)(y / b.zoom) * b.width + x / b.zoom]];
            size_t at = ((size_t)y * out_w + x) * 3;
            rgb[at] = (char)(c >> 16);
            rgb[at + 1] = (char)(c >> 8);
            rgb[at + 2] = (char)c;
        }
    return rgb;
}

// Hundredths of a second at which frame k ends: round(k * 100 / fps).
long frame_end(long k, int fps)
{
    return (200 * k + fps) / (2 * fps);
}

// ---- reading what was written ----

// The images of a GIF file as stored: each one's rectangle and its graphics control block.
struct gif_image {
    int x, y, w, h;
    int disposal = -1, delay = -1;
};

struct gif_layout {
    bool ok = false;
    int width = 0, height = 0, global_colors = 0;
    bool loops_forever = false;
    std::vector<gif_image> images;
};

// Walks the blocks of a GIF (header, screen, extensions, images, trailer) without decoding.
gif_layout read_gif_layout(const std::string &g)
{
    gif_layout l;
    auto u8 = [&](size_t at) { return at < g.size() ? (unsigned char)g[at] : 0u; };
    auto u16 = [&](size_t at) { return (int)(u8(at) | u8(at + 1) << 8); };
    if (g.compare(0, 6, "GIF89a") != 0) return l;
    l.width = u16(6);
    l.height = u16(8);
    size_t at = 13;
    if (u8(10) & 0x80) {
        l.global_colors = 2 << (u8(10) & 7);
        at += 3 * (size_t)l.global_colors;
    }
    int disposal = -1, delay = -1;
    auto skip_blocks = [&](size_t p) {
        while (p < g.size() && u8(p) != 0) p += 1 + u8(p);
        return p + 1;
    };
    while (at < g.size()) {
        unsigned char b = u8(at);
        if (b == 0x3B) {
            l.ok = at + 1 == g.size();
            return l;
        }
        if (b == 0x21) {
            unsigned char label = u8(at + 1);
            if (label == 0xF9) {
                disposal = (u8(at + 3) >> 2) & 7;
                delay = u16(at + 4);
            } else if (label == 0xFF && g.compare(at + 3, 11, "NETSCAPE2.0") == 0) {
                l.loops_forever = u8(at + 14) == 3 && u8(at + 15) == 1 && u16(at + 16) == 0;
            }
            at = skip_blocks(at + 2);
        } else if (b == 0x2C) {
            gif_image im = {u16(at + 1), u16(at + 3), u16(at + 5), u16(at + 7), disposal, delay};
            l.images.push_back(im);
            disposal = delay = -1;
            size_t p = at + 10;
            if (u8(at + 9) & 0x80) p += 3 * (size_t)(2 << (u8(at + 9) & 7));
            at = skip_blocks(p + 1); // the LZW code size, then the data blocks
        } else {
            return l;
        }
    }
    return l;
}

// The box's rectangle that changed from a to b, in box pixels; false when none did.
bool changed(const box &bx, const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int r[4])
{
    int x0 = bx.width, y0 = bx.height, x1 = -1, y1 = -1;
    for (int y = 0; y < bx.height; ++y)
        for (int x = 0; x < bx.width; ++x)
            if (a[(size_t)y * bx.width + x] != b[(size_t)y * bx.width + x]) {
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
            }
    r[0] = x0, r[1] = y0, r[2] = x1, r[3] = y1;
    return x1 >= 0;
}

// A decoded export: the header line of export_decode.py and the frames' RGB bytes.
struct decoded {
    bool ok = false;
    int width = 0, height = 0, frames = 0;
    std::vector<std::string> modes, durations;
    std::string rgb;
    std::string error;
};

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    std::stringstream in(s);
    std::string p;
    while (std::getline(in, p, sep)) parts.push_back(p);
    return parts;
}

decoded decode_with_pillow(const std::string &kind, const std::vector<std::string> &files)
{
    std::vector<std::string> argv = {PYTHON, EXPORT_DECODE, kind};
    argv.insert(argv.end(), files.begin(), files.end());
    proc_result r = proc_run(argv);
    decoded d;
    size_t nl = r.out.find('\n');
    if (r.status != 0 || nl == std::string::npos) {
        d.error = r.err;
        return d;
    }
    std::vector<std::string> head = split(r.out.substr(0, nl), ' ');
    if (head.size() != 5) return d;
    d.width = std::stoi(head[0]);
    d.height = std::stoi(head[1]);
    d.frames = std::stoi(head[2]);
    d.modes = split(head[3], ',');
    d.durations = split(head[4], ',');
    d.rgb = r.out.substr(nl + 1);
    d.ok = d.rgb.size() == (size_t)d.width * d.height * 3 * d.frames;
    return d;
}

// What ffprobe says of the video stream: codec, pixel format, size, frames decoded.
struct video_info {
    std::string codec, pix_fmt;
    int width = 0, height = 0;
    long frames = -1;
};

video_info probe_video(const std::string &file)
{
    proc_result r = proc_run({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                              "-show_entries", "stream=codec_name,pix_fmt,width,height,nb_read_frames",
                              "-of", "default=noprint_wrappers=1", "file:" + file});
    video_info v;
    for (const std::string &line : split(r.out, '\n')) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), val = line.substr(eq + 1);
        if (k == "codec_name") v.codec = val;
        else if (k == "pix_fmt") v.pix_fmt = val;
        else if (k == "width") v.width = std::stoi(val);
        else if (k == "height") v.height = std::stoi(val);
        else if (k == "nb_read_frames") v.frames = std::stol(val);
    }
    return v;
}

std::string decode_video_rgb(const std::string &file)
{
    proc_result r = proc_run({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-i", "file:" + file, "-f", "rawvideo",
                              "-pix_fmt", "rgb24", "pipe:1"});
    return r.status == 0 ? r.out : std::string();
}

// The bytes at 24 and 25 of a PNG: bit depth and colour type of its header.
std::pair<int, int> png_depth_and_type(const std::string &file)
{
    std::string b = proc_read_file(file);
    if (b.size() < 26 || b.compare(12, 4, "IHDR") != 0) return {-1, -1};
    return {(unsigned char)b[24], (unsigned char)b[25]};
}

// ---- recording and decoding every format ----

struct record_case {
    const char *name;
    const char *file;        // the export's name in the run's folder
    const char *ending;      // its format: the ending of its row
    box b;
    int fps, frames;
    const char *threads = nullptr; // QUADREL_THREADS for the run (nullptr: not set)
    const char *err = "";          // standard error, exactly
};

void PrintTo(const record_case &c, std::ostream *os) { *os << c.name; }

const record_case record_cases[] = {
    {"gif_whole_screen", "a.gif", ".gif", {0, 0, 640, 480, 1}, 25, 14},
    {"gif_box_zoom_3_at_3_fps", "b.gif", ".gif", {5, 7, 101, 37, 3}, 3, 13},
    {"gif_one_pixel_zoom_16", "c.gif", ".gif", {639, 479, 1, 1, 16}, 7, 9},
    // Recorded as asked, with the line on how browsers play it.
    {"gif_at_1000_fps", "d.gif", ".gif", {300, 200, 40, 30, 2}, 1000, 8, nullptr,
     "quadrel: d.gif: --fps=1000: a GIF's frames last whole hundredths of a second and browsers play those under 2 "
     "hundredths at 10, so it will play slower than asked; use --fps=50 or less, or a video (.mp4, .webm)\n"},
    {"png_sequence_box_zoom_2", "f%05d.png", ".png", {5, 7, 101, 37, 2}, 25, 13},
    {"png_sequence_whole_screen", "%d.png", ".png", {0, 0, 640, 480, 1}, 25, 7},
    {"mkv_whole_screen", "a.mkv", ".mkv", {0, 0, 640, 480, 1}, 25, 13},
    {"mkv_odd_box_zoom_3", "b.mkv", ".mkv", {5, 7, 101, 37, 3}, 30, 13},
    {"mkv_small_box", "c.mkv", ".mkv", {318, 238, 5, 3, 1}, 25, 7},
    {"mkv_box_just_wide_enough_for_slices", "d.mkv", ".mkv", {300, 200, 16, 16, 2}, 25, 7},
    {"mp4_odd_box_zoom_3", "a.mp4", ".mp4", {5, 7, 101, 37, 3}, 25, 13},
    {"webm_odd_box_zoom_3", "a.webm", ".webm", {5, 7, 101, 37, 3}, 25, 13},
    // More frames than the ring between the recording and the encoders holds, so that its
    // slots are used again; one thread encodes as it records, two and three keep frames in flight.
    {"gif_45_frames_one_thread", "e.gif", ".gif", {0, 0, 640, 480, 1}, 25, 45, "1"},
    {"gif_45_frames_two_threads", "e.gif", ".gif", {0, 0, 640, 480, 1}, 25, 45, "2"},
    {"gif_box_45_frames_three_threads", "e.gif", ".gif", {5, 7, 101, 37, 3}, 25, 45, "3"},
    {"png_sequence_40_frames_one_thread", "g%03d.png", ".png", {0, 0, 640, 480, 1}, 25, 40, "1"},
    {"png_sequence_40_frames_three_threads", "g%03d.png", ".png", {0, 0, 640, 480, 1}, 25, 40, "3"},
    {"mp4_whole_screen", "c.mp4", ".mp4", {0, 0, 640, 480, 1}, 25, 13},
    // Video converted by workers (above) or, on one thread, as it is written.
    {"mkv_odd_box_zoom_3_one_thread", "e.mkv", ".mkv", {5, 7, 101, 37, 3}, 30, 13, "1"},
    {"mp4_odd_box_zoom_3_one_thread", "d.mp4", ".mp4", {5, 7, 101, 37, 3}, 25, 13, "1"},
    {"mkv_whole_screen_two_threads", "f.mkv", ".mkv", {0, 0, 640, 480, 1}, 25, 13, "2"},
};

class ExportRecords : public testing::TestWithParam<record_case> {};

TEST_P(ExportRecords, DecodesToTheFramesDrawn)
{
    const record_case &c = GetParam();
    std::string dir = proc_temp_dir("export-record");
    const box &b = c.b;
    // An older file of the final name is replaced by the whole export.
    std::string file = dir + "/" + c.file;
    if (!is_format(c.ending, ".png")) proc_write_file(file, "an older export");
    proc_result r = proc_run({EXPORT_PROBE, "begin", c.file, std::to_string(b.left), std::to_string(b.top),
                              std::to_string(b.width), std::to_string(b.height), std::to_string(b.zoom),
                              std::to_string(c.fps), "init", "frames", std::to_string(c.frames), "close"},
                             [&] {
                                 proc_options o;
                                 o.cwd = dir;
                                 if (c.threads) o.set_env.push_back(std::string("QUADREL_THREADS=") + c.threads);
                                 return o;
                             }());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "begin 0\nframes " + std::to_string(c.frames) + "\n");
    EXPECT_EQ(r.err, c.err);
    std::vector<std::vector<uint8_t>> want = expected_frames(b, c.frames);
    int pic_w = b.width * b.zoom, pic_h = b.height * b.zoom;
    std::vector<std::string> names = proc_list_dir(dir);

    if (is_format(c.ending, ".gif")) {
        EXPECT_EQ(names, std::vector<std::string>{c.file});
        gif_layout l = read_gif_layout(proc_read_file(file));
        ASSERT_TRUE(l.ok);
        EXPECT_EQ(l.width, pic_w);
        EXPECT_EQ(l.height, pic_h);
        EXPECT_EQ(l.global_colors, 16);
        EXPECT_TRUE(l.loops_forever);
        ASSERT_EQ(l.images.size(), (size_t)c.frames);
        // Each image is the rectangle that changed (one pixel when nothing did), left in place.
        for (int f = 0; f < c.frames; ++f) {
            const gif_image &im = l.images[f];
            int rc[4] = {0, 0, b.width - 1, b.height - 1};
            if (f > 0 && !changed(b, want[f - 1], want[f], rc)) {
                // Nothing changed: one pixel of the box, as it is.
                EXPECT_TRUE(im.x % b.zoom == 0 && im.y % b.zoom == 0 && im.x < pic_w && im.y < pic_h) << "frame " << f;
                EXPECT_EQ(im.w, b.zoom) << "frame " << f;
                EXPECT_EQ(im.h, b.zoom) << "frame " << f;
                EXPECT_EQ(im.disposal, 1) << "frame " << f;
                EXPECT_EQ(im.delay, frame_end(f + 1, c.fps) - frame_end(f, c.fps)) << "frame " << f;
                continue;
            }
            EXPECT_EQ(im.x, rc[0] * b.zoom) << "frame " << f;
            EXPECT_EQ(im.y, rc[1] * b.zoom) << "frame " << f;
            EXPECT_EQ(im.w, (rc[2] - rc[0] + 1) * b.zoom) << "frame " << f;
            EXPECT_EQ(im.h, (rc[3] - rc[1] + 1) * b.zoom) << "frame " << f;
            EXPECT_EQ(im.disposal, 1) << "frame " << f;
            EXPECT_EQ(im.delay, frame_end(f + 1, c.fps) - frame_end(f, c.fps)) << "frame " << f;
        }
        decoded d = decode_with_pillow("gif", {file});
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.width, pic_w);
        EXPECT_EQ(d.height, pic_h);
        ASSERT_EQ(d.frames, c.frames);
        EXPECT_EQ(d.modes.back(), "loop=0");
        long total_ms = 0;
        for (const std::string &ms : d.durations) total_ms += std::stol(ms);
        EXPECT_EQ(total_ms, frame_end(c.frames, c.fps) * 10);
        size_t size = (size_t)pic_w * pic_h * 3;
        for (int f = 0; f < c.frames; ++f)
            EXPECT_TRUE(d.rgb.compare(f * size, size, expected_rgb(b, want[f], pic_w, pic_h)) == 0) << "frame " << f;
    } else if (is_format(c.ending, ".png")) {
        std::vector<std::string> files, expect_names;
        for (int f = 1; f <= c.frames; ++f) {
            char n[64];
            snprintf(n, sizeof n, c.file, f);
            expect_names.push_back(n);
            files.push_back(dir + "/" + n);
        }
        std::sort(expect_names.begin(), expect_names.end());
        EXPECT_EQ(names, expect_names); // numbered from 1, nothing else left
        for (const std::string &f : files) EXPECT_EQ(png_depth_and_type(f), std::make_pair(8, 3)) << f;
        decoded d = decode_with_pillow("png", files);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.width, pic_w);
        EXPECT_EQ(d.height, pic_h);
        ASSERT_EQ(d.frames, c.frames);
        size_t size = (size_t)pic_w * pic_h * 3;
        for (int f = 0; f < c.frames; ++f) {
            EXPECT_EQ(d.modes[f], "P");
            EXPECT_TRUE(d.rgb.compare(f * size, size, expected_rgb(b, want[f], pic_w, pic_h)) == 0) << "frame " << f;
        }
    } else {
        EXPECT_EQ(names, std::vector<std::string>{c.file});
        bool lossless = is_format(c.ending, ".mkv");
        int out_w = lossless ? pic_w : pic_w + (pic_w & 1), out_h = lossless ? pic_h : pic_h + (pic_h & 1);
        video_info v = probe_video(file);
        EXPECT_EQ(v.codec, is_format(c.ending, ".mkv") ? "ffv1" : is_format(c.ending, ".mp4") ? "h264" : "vp9");
        EXPECT_EQ(v.pix_fmt, lossless ? "bgr0" : "yuv420p");
        EXPECT_EQ(v.width, out_w);
        EXPECT_EQ(v.height, out_h);
        EXPECT_EQ(v.frames, c.frames);
        std::string rgb = decode_video_rgb(file);
        size_t size = (size_t)out_w * out_h * 3;
        ASSERT_EQ(rgb.size(), size * c.frames);
        for (int f = 0; f < c.frames; ++f) {
            std::string exp = expected_rgb(b, want[f], out_w, out_h);
            if (lossless) {
                EXPECT_TRUE(rgb.compare(f * size, size, exp) == 0) << "frame " << f;
                continue;
            }
            // Lossy: the mean error small, and nearly every pixel near its palette colour.
            long sum = 0, near = 0;
            for (size_t p = 0; p < size; p += 3) {
                int worst = 0;
                for (int k = 0; k < 3; ++k) {
                    int e = abs((unsigned char)rgb[f * size + p + k] - (unsigned char)exp[p + k]);
                    sum += e;
                    worst = std::max(worst, e);
                }
                near += worst <= 48;
            }
            EXPECT_LT((double)sum / size, 6.0) << "frame " << f;
            EXPECT_GT((double)near / (size / 3), 0.95) << "frame " << f;
        }
    }
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportRecords, testing::ValuesIn(record_cases), case_name());

// With the snapshots as a second sink, attached after the export: both finish at closegraph
// (the export's end must not take the snapshots' last picture away) and both have every frame.
TEST(ExportRecords, BesideTheSnapshots)
{
    std::string dir = proc_temp_dir("export-snapshots");
    proc_options o;
    o.cwd = dir;
    o.input = "  ";
    proc_result r = proc_run({EXPORT_PROBE, "begin", "a.gif", "0", "0", "640", "480", "1", "25", "snapshots", "snap",
                              "init", "frames", "4", "close"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "begin 0\nsnapshots 0\nframes 4\n");
    EXPECT_EQ(proc_list_dir(dir), (std::vector<std::string>{"a.gif", "snap"}));
    EXPECT_EQ(proc_list_dir(dir + "/snap"), std::vector<std::string>{"0001.png"});
    decoded d = decode_with_pillow("gif", {dir + "/a.gif"});
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.frames, 4);
    decoded snap = decode_with_pillow("png", {dir + "/snap/0001.png"});
    ASSERT_TRUE(snap.ok) << snap.error;
    // The snapshot at closegraph is the last frame recorded.
    EXPECT_TRUE(snap.rgb == d.rgb.substr(3 * (size_t)640 * 480 * 3));
    proc_remove_tree(dir);
}

// ---- the ring of frames between the recording thread and the workers ----

// A test encoder: a frame's bytes name it, the frame before it and the worker, after a pause
// that varies from frame to frame, so that workers finish out of order.
struct ring_probe {
    std::atomic<int> sigint_blocked{0}, sigint_open{0}; // encodings that found SIGINT blocked, or not
    long throw_at = -1;                                 // the frame whose encoder runs out of memory
    const xw_ring *gate = nullptr;                      // frame 0's encoder waits until this ring
    long gate_at = 0;                                   // has had gate_at frames submitted
};

// Frame 0's encoder holds on until the frames after it queue (the probe's gate).
void probe_gate(const ring_probe *p, const xw_frame *first)
{
    if (!p->gate || first->index != 0) return;
    while (p->gate->submitted.load() < p->gate_at) {
        timespec t = {0, 100000};
        nanosleep(&t, nullptr);
    }
}

void probe_encode(void *ctx, int worker, xw_frame *f, const xw_frame *prev)
{
    auto *p = (ring_probe *)ctx;
    if (f->index == p->throw_at) throw std::bad_alloc();
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    ++(sigismember(&now, SIGINT) ? p->sigint_blocked : p->sigint_open);
    timespec t = {0, (long)(f->index * 7919 % 5) * 200000};
    nanosleep(&t, nullptr);
    f->bytes = {f->pixels[0], prev ? prev->pixels[0] : (uint8_t)0xFF, (uint8_t)worker};
}

struct ring_case {
    const char *name;
    int workers, slots;
};

void PrintTo(const ring_case &c, std::ostream *os) { *os << c.name; }

// A frame handed back, as the checks judge it: its fields copied, then the frame released, so that
// a wrong one cannot stall the ring (a check that stopped before releasing would leave it full).
struct back_frame {
    long index, k; // the frame's index, and the one expected (next_back before)
    std::string error;
    std::vector<uint8_t> bytes;
};

bool release_to_judge(xw_ring *r, xw_frame *f, long *next_back, back_frame *b)
{
    if (!f) {
        ADD_FAILURE() << "no frame " << *next_back;
        return false;
    }
    *b = {f->index, (*next_back)++, f->error, f->bytes};
    xw_release(r);
    EXPECT_EQ(b->index, b->k);
    return true;
}

// Submits n frames, each told apart by its first pixel, handing every encoded one to check, oldest
// first (waiting for room in the ring when it is full); then stops the ring.
template <class F> void feed_frames(xw_ring *r, long n, F check)
{
    for (long k = 0; k < n; ++k) {
        while (xw_full(r)) {
            xw_frame *f = xw_oldest(r, true);
            check(f);
            if (!f) { // a full ring that gives no frame back: the test ends here, failed
                xw_stop(r);
                return;
            }
        }
        xw_frame *f = xw_claim(r);
        f->pixels[0] = (uint8_t)(k * 37 % 251);
        xw_submit(r);
    }
    while (xw_frame *d = xw_oldest(r, true)) check(d);
    xw_stop(r);
}

const ring_case ring_cases[] = {
    {"encoded_as_submitted", 0, 3},
    {"one_worker_smallest_ring", 1, 3},
    {"one_worker", 1, 6},
    {"three_workers", 3, 8},
    {"more_workers_than_frames_in_flight", 8, 5},
    {"many_workers_large_ring", 8, 40},
};

class ExportRing : public testing::TestWithParam<ring_case> {};

// Frames come back in the order they were submitted, each encoded with the frame before it
// still as it was, never more than slots - 2 in flight, on workers that block every signal.
TEST_P(ExportRing, HandsFramesBackInOrder)
{
    const ring_case &c = GetParam();
    ring_probe probe;
    xw_ring r;
    ASSERT_EQ(xw_start(&r, c.workers, c.slots, 4, probe_encode, &probe), 0);
    ASSERT_EQ(r.threads.size(), (size_t)c.workers);
    ASSERT_EQ(r.slots.size(), (size_t)c.slots);
    for (xw_frame &f : r.slots) ASSERT_EQ(f.pixels.size(), 4u);
    const long n = 120;
    long next_back = 0, most_in_flight = 0;
    auto check = [&](xw_frame *f) {
        back_frame b;
        if (!release_to_judge(&r, f, &next_back, &b)) return;
        const long k = b.k;
        const std::vector<uint8_t> &bytes = b.bytes;
        EXPECT_EQ(b.error, "");
        if (bytes.size() != 3u) {
            ADD_FAILURE() << "frame " << k << ": " << bytes.size() << " bytes";
            return;
        }
        EXPECT_EQ(bytes[0], (uint8_t)(k * 37 % 251)) << "frame " << k;
        EXPECT_EQ(bytes[1], k ? (uint8_t)((k - 1) * 37 % 251) : 0xFF) << "frame " << k;
        EXPECT_LT(bytes[2], std::max(c.workers, 1));
    };
    for (long k = 0; k < n; ++k) {
        while (xw_full(&r)) {
            xw_frame *f = xw_oldest(&r, true);
            check(f);
            if (!f) {
                xw_stop(&r);
                FAIL() << "a full ring gave no frame back";
            }
        }
        most_in_flight = std::max(most_in_flight, k - next_back + 1);
        xw_frame *f = xw_claim(&r);
        f->pixels[0] = (uint8_t)(k * 37 % 251);
        xw_submit(&r);
        while (xw_frame *d = xw_oldest(&r, false)) check(d);
    }
    while (xw_frame *d = xw_oldest(&r, true)) check(d);
    EXPECT_EQ(next_back, n);
    EXPECT_LE(most_in_flight, c.slots - 2);
    if (c.workers > 0) {
        EXPECT_EQ(probe.sigint_blocked.load(), n);
        EXPECT_EQ(probe.sigint_open.load(), 0);
    } else {
        EXPECT_EQ(probe.sigint_open.load(), n); // on this thread, whose signals are its own
    }
    xw_stop(&r);
    EXPECT_TRUE(r.threads.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportRing, testing::ValuesIn(ring_cases), case_name());

// With help, the thread that waits for a frame encodes queued frames itself, as encoder number
// threads.size() with its own signals: the frames come back in order and each is encoded with
// the frame before it, whoever encoded it; with slow workers, the waiting thread takes a share.
TEST(ExportRing, TheWaitingThreadHelps)
{
    for (int workers : {1, 3}) {
        ring_probe probe;
        xw_ring r;
        r.help = true;
        ASSERT_EQ(xw_start(&r, workers, 2 * (workers + 1) + 2, 4, probe_encode, &probe), 0);
        ASSERT_EQ(r.threads.size(), (size_t)workers);
        const long n = 60;
        long next_back = 0, by_waiter = 0;
        auto check = [&](xw_frame *f) {
            back_frame b;
            if (!release_to_judge(&r, f, &next_back, &b)) return;
            const long k = b.k;
            const std::vector<uint8_t> &bytes = b.bytes;
            if (bytes.size() != 3u) {
                ADD_FAILURE() << "frame " << k << ": " << bytes.size() << " bytes";
                return;
            }
            EXPECT_EQ(bytes[0], (uint8_t)(k * 37 % 251)) << "frame " << k;
            EXPECT_EQ(bytes[1], k ? (uint8_t)((k - 1) * 37 % 251) : 0xFF) << "frame " << k;
            EXPECT_LE(bytes[2], workers);
            by_waiter += bytes[2] == workers;
        };
        feed_frames(&r, n, check);
        EXPECT_EQ(next_back, n);
        // Every encoding by the waiting thread ran with SIGINT open, every worker's blocked.
        EXPECT_EQ(probe.sigint_open.load(), by_waiter) << workers << " workers";
        EXPECT_EQ(probe.sigint_blocked.load(), n - by_waiter) << workers << " workers";
        EXPECT_GT(by_waiter, 0) << workers << " workers"; // frames pause up to 0.8 ms: the waiter never idles that long
    }
}

// Frames held back for a batch that never fills are taken up by the workers once the recording
// thread waits for them (an alarm ends the test should they never be).
TEST(ExportRing, HeldBackFramesAreEncodedWhenWaitedFor)
{
    for (bool help : {false, true}) {
        ring_probe probe;
        xw_ring r;
        r.batch = 100;
        r.help = help;
        ASSERT_EQ(xw_start(&r, 2, 10, 1, probe_encode, &probe), 0);
        timespec settle = {0, 50 * 1000 * 1000}; // the workers asleep, waiting for frames
        nanosleep(&settle, nullptr);
        alarm(30);
        for (long k = 0; k < 3; ++k) {
            xw_claim(&r)->pixels[0] = (uint8_t)(k + 1);
            xw_submit(&r);
        }
        long back = 0;
        while (xw_frame *d = xw_oldest(&r, true)) {
            EXPECT_EQ(d->index, back);
            ASSERT_EQ(d->bytes.size(), 3u);
            EXPECT_EQ(d->bytes[0], (uint8_t)(back + 1));
            ++back;
            xw_release(&r);
        }
        alarm(0);
        xw_stop(&r);
        EXPECT_EQ(back, 3) << "help " << help;
        if (!help) {
            EXPECT_EQ(probe.sigint_blocked.load(), 3); // all of them by the workers
        }
    }
}

// Several frames encoded in one call: each frame's bytes are {its pixel, how many were encoded
// with it, the first of them (low byte), the worker}; probe_encode's frames say 1 and themselves.
std::atomic<int> many_throws{0};

void probe_encode_many(void *ctx, int worker, xw_frame *const *frames, int n)
{
    auto *p = (ring_probe *)ctx;
    probe_gate(p, frames[0]);
    for (int k = 0; k < n; ++k)
        if (frames[k]->index == p->throw_at) {
            ++many_throws;
            frames[0]->bytes = {0xEE}; // half done: the ring encodes them again one by one
            throw std::bad_alloc();
        }
    timespec t = {0, 300000};
    nanosleep(&t, nullptr);
    for (int k = 0; k < n; ++k) {
        EXPECT_EQ(frames[k]->index, frames[0]->index + k); // consecutive, oldest first
        frames[k]->bytes = {frames[k]->pixels[0], (uint8_t)n, (uint8_t)frames[0]->index, (uint8_t)worker};
    }
}

void probe_encode_one(void *ctx, int worker, xw_frame *f, const xw_frame *prev)
{
    probe_gate((ring_probe *)ctx, f);
    std::vector<uint8_t> before = f->bytes; // appended to, as the export's encoders do
    probe_encode(ctx, worker, f, prev);
    before.insert(before.end(), {f->pixels[0], 1, (uint8_t)f->index, (uint8_t)worker});
    f->bytes = before;
}

struct together_ring_case {
    const char *name;
    int workers, together;
    bool many, help;
    long throw_at;
};

void PrintTo(const together_ring_case &c, std::ostream *os) { *os << c.name; }

const together_ring_case together_ring_cases[] = {
    {"one_worker_three_at_once", 1, 3, true, false, -1},
    {"three_workers_three_at_once", 3, 3, true, false, -1},
    {"two_at_once_with_help", 2, 2, true, true, -1},
    {"no_workers_one_at_a_time", 0, 3, true, true, -1},
    {"no_encoder_of_several_one_at_a_time", 2, 3, false, true, -1},
    {"several_out_of_memory_again_one_by_one", 1, 3, true, false, 5},
};

class ExportRingTogether : public testing::TestWithParam<together_ring_case> {};

// An encoder that finds several frames waiting takes up to `together` of them, consecutive, in
// one call; the frames come back in order, each with its own bytes. Several at once that run
// out of memory are encoded again one by one, and only the frame whose encoder fails alone
// carries the reason. Frame 0's encoder waits until ten frames are submitted, so that frames
// 1..9 wait together for the encoders.
TEST_P(ExportRingTogether, TakesSeveralWaitingFrames)
{
    const together_ring_case &c = GetParam();
    ring_probe probe;
    probe.throw_at = c.throw_at;
    many_throws = 0;
    xw_ring r;
    r.help = c.help;
    r.together = c.together;
    r.encode_many = c.many ? probe_encode_many : nullptr;
    if (c.workers > 0) probe.gate = &r, probe.gate_at = 10;
    ASSERT_EQ(xw_start(&r, c.workers, 3 * (c.workers + 1) * c.together + 2, 4, probe_encode_one, &probe), 0);
    const long n = 150;
    long next_back = 0, grouped = 0;
    auto check = [&](xw_frame *f) {
        back_frame b;
        if (!release_to_judge(&r, f, &next_back, &b)) return;
        const long k = b.k;
        const std::string &error = b.error;
        const std::vector<uint8_t> &bytes = b.bytes;
        if (k == c.throw_at) {
            EXPECT_EQ(error, strerror(ENOMEM));
            return;
        }
        EXPECT_EQ(error, "") << "frame " << k;
        if (bytes.size() != 4u) {
            ADD_FAILURE() << "frame " << k << ": " << bytes.size() << " bytes";
            return;
        }
        EXPECT_EQ(bytes[0], (uint8_t)(k * 37 % 251)) << "frame " << k;
        const int size = bytes[1];
        const long first = k - (uint8_t)(k - bytes[2]);
        EXPECT_GE(size, 1);
        EXPECT_LE(size, c.workers == 0 || !c.many ? 1 : c.together) << "frame " << k;
        EXPECT_LT(k - first, size) << "frame " << k; // within its group
        grouped += size > 1;
    };
    feed_frames(&r, n, check);
    EXPECT_EQ(next_back, n);
    // Frames queue faster than the encoders take them (each pauses): some are taken together.
    if (c.workers > 0 && c.many) {
        EXPECT_GT(grouped, 0);
    }
    if (c.throw_at >= 0) {
        EXPECT_GT(many_throws.load(), 0); // frame 5 was among several
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportRingTogether, testing::ValuesIn(together_ring_cases), case_name());

// An encoder that runs out of memory marks its frame with the reason; the frames around it
// are encoded as usual.
TEST(ExportRing, AnEncoderOutOfMemoryMarksItsFrame)
{
    for (int workers : {0, 2}) {
        ring_probe probe;
        probe.throw_at = 3;
        xw_ring r;
        ASSERT_EQ(xw_start(&r, workers, 4, 1, probe_encode, &probe), 0);
        std::vector<std::string> errors;
        for (long k = 0; k < 6; ++k) {
            while (xw_full(&r)) {
                errors.push_back(xw_oldest(&r, true)->error);
                xw_release(&r);
            }
            xw_claim(&r)->pixels[0] = (uint8_t)k;
            xw_submit(&r);
        }
        while (xw_frame *d = xw_oldest(&r, true)) {
            errors.push_back(d->error);
            xw_release(&r);
        }
        xw_stop(&r);
        EXPECT_EQ(errors, (std::vector<std::string>{"", "", "", strerror(ENOMEM), "", ""})) << workers << " workers";
    }
}

// Frames submitted in bursts and one at a time, with batches of several frames, to workers that
// fall asleep between the bursts: every frame is taken up and comes back in order, with no wait
// of the recording thread left hanging (an alarm ends the test should one be).
TEST(ExportRing, BurstsWakeSleepingWorkers)
{
    for (long batch : {1L, 4L}) {
        ring_probe probe;
        xw_ring r;
        r.batch = batch;
        ASSERT_EQ(xw_start(&r, 3, 12, 4, probe_encode, &probe), 0);
        alarm(60);
        long next_back = 0;
        const long n = 200;
        auto judge = [&](xw_frame *d) {
            back_frame b;
            if (!release_to_judge(&r, d, &next_back, &b)) return false;
            if (b.bytes.size() != 3u) ADD_FAILURE() << "frame " << b.k << ": " << b.bytes.size() << " bytes";
            else EXPECT_EQ(b.bytes[0], (uint8_t)(b.k * 37 % 251)) << "frame " << b.k;
            return true;
        };
        for (long k = 0; k < n; ++k) {
            if (k % 25 == 0) {
                timespec settle = {0, 3 * 1000 * 1000}; // the workers go back to sleep
                nanosleep(&settle, nullptr);
            }
            while (xw_full(&r))
                if (!judge(xw_oldest(&r, true))) {
                    xw_stop(&r);
                    return;
                }
            xw_frame *f = xw_claim(&r);
            f->pixels[0] = (uint8_t)(k * 37 % 251);
            xw_submit(&r);
            while (xw_frame *d = xw_oldest(&r, false)) judge(d);
        }
        while (xw_frame *d = xw_oldest(&r, true)) judge(d);
        alarm(0);
        xw_stop(&r);
        EXPECT_EQ(next_back, n) << "batch " << batch;
        EXPECT_EQ(probe.sigint_blocked.load(), n) << "batch " << batch; // all by the workers: no help
    }
}

// Stopping with frames still queued or being encoded returns, and the ring starts again.
TEST(ExportRing, StopsWithFramesInFlight)
{
    ring_probe probe;
    xw_ring r;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(xw_start(&r, 2, 10, 1, probe_encode, &probe), 0);
        for (long k = 0; k < 8 && !xw_full(&r); ++k) {
            xw_claim(&r)->pixels[0] = (uint8_t)k;
            xw_submit(&r);
        }
        xw_stop(&r);
        EXPECT_TRUE(r.threads.empty());
        EXPECT_EQ(xw_oldest(&r, true), nullptr);
    }
}

// QUADREL_THREADS: a whole number of threads (at most 64); anything else is the processors'
// number, at most 16.
TEST(ExportRing, ThreadCountFromTheEnvironment)
{
    const char *saved = getenv("QUADREL_THREADS");
    std::string keep = saved ? saved : "";
    unsetenv("QUADREL_THREADS");
    int processors = xw_thread_count();
    EXPECT_GE(processors, 1);
    EXPECT_LE(processors, 16);
    const std::pair<const char *, int> cases[] = {
        {"1", 1}, {"3", 3}, {"64", 64}, {"1000", 64}, {"0", processors}, {"-2", processors},
        {"x", processors}, {"3x", processors}, {" 3", processors}, {"", processors},
    };
    for (auto &[text, want] : cases) {
        setenv("QUADREL_THREADS", text, 1);
        EXPECT_EQ(xw_thread_count(), want) << "QUADREL_THREADS=\"" << text << "\"";
    }
    if (saved) setenv("QUADREL_THREADS", keep.c_str(), 1);
    else unsetenv("QUADREL_THREADS");
}

// ---- the same bytes on any number of threads ----

struct threads_case {
    const char *name;
    const char *file;
    box b;
    int frames;
};

void PrintTo(const threads_case &c, std::ostream *os) { *os << c.name; }

const threads_case threads_cases[] = {
    {"gif_whole_screen", "a.gif", {0, 0, 640, 480, 1}, 40},
    {"gif_box_zoom_2", "b.gif", {5, 7, 101, 37, 2}, 40},
    {"png_sequence_whole_screen", "p%03d.png", {0, 0, 640, 480, 1}, 30},
    {"png_sequence_box_zoom_3", "q%03d.png", {5, 7, 101, 37, 3}, 30},
};

class ExportThreads : public testing::TestWithParam<threads_case> {};

// Every frame is encoded on its own, whichever thread takes it: the files are the same, byte
// for byte, with QUADREL_THREADS=1 (encoded as recorded), with a few threads, with more
// threads than frames in flight, and with the processors' number (QUADREL_THREADS not set).
TEST_P(ExportThreads, SameBytesOnOneThreadAndOnSeveral)
{
    const threads_case &c = GetParam();
    const box &b = c.b;
    std::vector<std::pair<std::string, std::string>> first; // the one-thread run: names and bytes
    for (const char *threads : {"1", "2", "5", "64", ""}) {
        std::string dir = proc_temp_dir("export-threads");
        proc_options o;
        o.cwd = dir;
        if (*threads) o.set_env.push_back(std::string("QUADREL_THREADS=") + threads);
        else o.unset_env.push_back("QUADREL_THREADS");
        proc_result r = proc_run({EXPORT_PROBE, "begin", c.file, std::to_string(b.left), std::to_string(b.top),
                                  std::to_string(b.width), std::to_string(b.height), std::to_string(b.zoom), "25",
                                  "init", "frames", std::to_string(c.frames), "close"}, o);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::pair<std::string, std::string>> files;
        for (const std::string &n : proc_list_dir(dir)) files.push_back({n, proc_read_file(dir + "/" + n)});
        proc_remove_tree(dir);
        bool sequence = gfx_export_find(c.file)->sequence;
        ASSERT_EQ(files.size(), sequence ? (size_t)c.frames : 1u) << "QUADREL_THREADS=" << threads;
        if (first.empty()) {
            first = files;
            for (auto &[name, bytes] : first) EXPECT_GT(bytes.size(), 20u) << name;
            continue;
        }
        for (size_t k = 0; k < files.size(); ++k) {
            EXPECT_EQ(files[k].first, first[k].first) << "QUADREL_THREADS=" << threads;
            EXPECT_TRUE(files[k].second == first[k].second) << files[k].first << " differs with QUADREL_THREADS=" << threads;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportThreads, testing::ValuesIn(threads_cases), case_name());

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const bool SANITIZED = true;
#else
const bool SANITIZED = false;
#endif
#else
const bool SANITIZED = false;
#endif

// With room in the address space for only a few threads' stacks, an export that asks for 64
// threads is made by those it gets (or by the recording thread alone), the same bytes.
TEST(ExportThreads, ThreadsRefusedLeaveTheWorkToTheOthers)
{
    if (SANITIZED)
        GTEST_SKIP() << "the sanitizers need far more address space than the limit of this test";
    for (const char *file : {"a.gif", "p%02d.png"}) {
        std::vector<std::vector<std::pair<std::string, std::string>>> runs;
        for (bool limited : {false, true}) {
            std::string dir = proc_temp_dir("export-few-threads");
            proc_options o;
            o.cwd = dir;
            o.set_env.push_back(limited ? "QUADREL_THREADS=64" : "QUADREL_THREADS=1");
            if (limited) o.as_limit_mb = 100; // 64 stacks of 8 MiB would take 512
            proc_result r = proc_run({EXPORT_PROBE, "begin", file, "0", "0", "640", "480", "1", "25", "init", "frames",
                                      "30", "close"}, o);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "begin 0\nframes 30\n");
            EXPECT_EQ(r.err, "");
            std::vector<std::pair<std::string, std::string>> files;
            for (const std::string &n : proc_list_dir(dir)) files.push_back({n, proc_read_file(dir + "/" + n)});
            proc_remove_tree(dir);
            runs.push_back(files);
        }
        EXPECT_EQ(runs[0].size(), is_format(gfx_export_find(file)->ending, ".gif") ? 1u : 30u) << file;
        EXPECT_TRUE(runs[0] == runs[1]) << file;
    }
}

// At every address-space limit, from too small to begin to enough for all 64 threads asked
// for, an export either is refused at its beginning, or fails with the reason and leaves no file,
// or is made whole, the same bytes as on one thread: never a crash.
TEST(ExportThreads, EveryAddressSpaceLimitEndsCleanly)
{
    if (SANITIZED)
        GTEST_SKIP() << "the sanitizers need far more address space than the limits of this test";
    for (const char *file : {"a.gif", "p%02d.png"}) {
        std::vector<std::pair<std::string, std::string>> whole;
        for (int limit_mb : {0, 30, 40, 50, 60, 70, 80, 90, 100, 120, 150, 200}) {
            std::string dir = proc_temp_dir("export-limit");
            proc_options o;
            o.cwd = dir;
            o.set_env.push_back(limit_mb ? "QUADREL_THREADS=64" : "QUADREL_THREADS=1");
            o.as_limit_mb = limit_mb;
            proc_result r = proc_run({EXPORT_PROBE, "begin", file, "0", "0", "640", "480", "1", "25", "init", "frames",
                                      "30", "close"}, o);
            std::vector<std::pair<std::string, std::string>> files;
            for (const std::string &n : proc_list_dir(dir)) files.push_back({n, proc_read_file(dir + "/" + n)});
            proc_remove_tree(dir);
            const std::string what = std::string(file) + " at " + std::to_string(limit_mb) + " MB";
            ASSERT_FALSE(r.signalled) << what << ": " << r.err;
            if (limit_mb == 0) {
                ASSERT_EQ(r.status, 0) << r.err;
                whole = files;
                continue;
            }
            if (r.status == 3) {
                EXPECT_EQ(r.out, std::string("begin -1 ") + strerror(ENOMEM) + "\n") << what;
            } else if (r.status == 1) {
                EXPECT_EQ(r.out, "begin 0\n") << what;
                EXPECT_NE(r.err.find(std::string("cannot write the export: ") + strerror(ENOMEM)), std::string::npos) << what << ": " << r.err;
            } else {
                EXPECT_EQ(r.status, 0) << what << ": " << r.err;
                EXPECT_EQ(r.out, "begin 0\nframes 30\n") << what;
                EXPECT_TRUE(files == whole) << what << ": not the bytes of one thread";
                continue;
            }
            EXPECT_TRUE(files.empty()) << what << ": a failed export left " << files.size() << " files";
        }
        EXPECT_FALSE(whole.empty()) << file;
    }
}

// ---- the drawn box ----

struct drawn_case {
    const char *name;
    box b;                // the recorded box
    int lattice[4];       // where the frames store into the screen themselves
    const char *threads;
};

void PrintTo(const drawn_case &c, std::ostream *os) { *os << c.name; }

const drawn_case drawn_cases[] = {
    {"whole_screen_small_lattice", {0, 0, 640, 480, 1}, {1, 1, 100, 100}, "1"},
    {"whole_screen_small_lattice_threads", {0, 0, 640, 480, 1}, {1, 1, 100, 100}, "3"},
    {"whole_screen_lattice_in_the_middle", {0, 0, 640, 480, 2}, {200, 150, 37, 61}, "2"},
    {"box_of_the_lattice", {50, 40, 80, 60, 3}, {50, 40, 80, 60}, "2"},
    {"box_larger_than_the_lattice", {10, 300, 400, 170, 1}, {40, 330, 90, 20}, "1"},
    {"lattice_past_the_boxs_bottom", {0, 0, 640, 200, 1}, {5, 150, 60, 100}, "2"},
    {"lattice_beside_the_box", {0, 0, 300, 200, 1}, {400, 300, 50, 50}, "1"},
};

class ExportDrawn : public testing::TestWithParam<drawn_case> {};

// A program that says where it stores into the screen itself (drawing everything else with bar
// and outtextxy, also beside that box and across its edges) gets the GIF it gets without saying
// so, byte for byte: only what is compared changes.
TEST_P(ExportDrawn, SameBytesAsWithoutTheBox)
{
    const drawn_case &c = GetParam();
    const box &b = c.b;
    std::vector<std::string> lattice;
    for (int v : c.lattice) lattice.push_back(std::to_string(v));
    std::string bytes[2];
    for (int said = 0; said < 2; ++said) {
        std::string dir = proc_temp_dir("export-drawn");
        proc_options o;
        o.cwd = dir;
        o.set_env.push_back(std::string("QUADREL_THREADS=") + c.threads);
        std::vector<std::string> argv = {EXPORT_PROBE};
        if (said) argv.insert(argv.end(), {"drawn", lattice[0], lattice[1], lattice[2], lattice[3]});
        argv.insert(argv.end(), {"begin", "a.gif", std::to_string(b.left), std::to_string(b.top), std::to_string(b.width),
                                 std::to_string(b.height), std::to_string(b.zoom), "25", "init", "lattice", "40", lattice[0],
                                 lattice[1], lattice[2], lattice[3], "close"});
        proc_result r = proc_run(argv, o);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "begin 0\nframes 40\n");
        EXPECT_EQ(r.err, "");
        bytes[said] = proc_read_file(dir + "/a.gif");
        proc_remove_tree(dir);
    }
    EXPECT_GT(bytes[0].size(), 1000u);
    EXPECT_TRUE(bytes[0] == bytes[1]) << "the GIF differs when the drawn box is given";
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportDrawn, testing::ValuesIn(drawn_cases), case_name());

// ---- faults ----

enum fault_setup {
    FAULT_PLAIN,
    FAULT_READ_ONLY_AS_NOBODY,   // the folder 0555, the run as nobody
    FAULT_FULL_DISK,             // the folder a 64 KiB tmpfs
    FAULT_NO_FFMPEG,             // PATH an empty folder
    FAULT_FAKE_FFMPEG,           // PATH first a folder whose ffmpeg is the case's script
    FAULT_KILL_FFMPEG,           // the real ffmpeg killed (SIGKILL) once "ready" is printed
    FAULT_BROKEN_STDOUT,         // standard output a pipe nobody reads
    FAULT_FINAL_IS_FOLDER,       // a folder where the export's (first, or second) file goes
    FAULT_STICKY_AS_NOBODY,      // the folder 1777 with root's older files, the run as nobody
};

struct fault_case {
    const char *name;
    const char *file;        // the export's name in the folder out/ of the run
    fault_setup setup;
    const char *script;      // FAULT_FAKE_FFMPEG: the shell script run as ffmpeg
    const char *steps;       // export_probe's steps after "begin"
    int signal;              // sent once "ready" is on standard output (0: none)
    int status;
    const char *out;         // standard output, exactly (PID: the number the probe printed)
    const char *err;         // standard error, exactly; NAME stands for the export's name, and
                             // "..." at the end: the rest of the line is not compared
    const char *err_has;     // and this is in it
    const char *threads = nullptr; // QUADREL_THREADS for the run (nullptr: not set)
};

void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

const fault_case fault_cases[] = {
    {"gif_read_only_folder", "a.gif", FAULT_READ_ONLY_AS_NOBODY, "", "init frames 3 close", 0, 3,
     "begin -1 Permission denied\n", "", ""},
    {"png_read_only_folder", "f%05d.png", FAULT_READ_ONLY_AS_NOBODY, "", "init frames 3 close", 0, 3,
     "begin -1 Permission denied\n", "", ""},
    {"mkv_read_only_folder", "a.mkv", FAULT_READ_ONLY_AS_NOBODY, "", "init frames 3 close", 0, 3,
     "begin -1 Permission denied\n", "", ""},
    {"gif_full_disk", "a.gif", FAULT_FULL_DISK, "", "init frames 80 close", 0, 1, "begin 0\n",
     "quadrel: NAME: cannot write the export: No space left on device\n", ""},
    {"png_full_disk", "f%05d.png", FAULT_FULL_DISK, "", "init frames 80 close", 0, 1, "begin 0\n",
     "quadrel: NAME: cannot write the export: No space left on device\n", ""},
    {"mkv_full_disk", "a.mkv", FAULT_FULL_DISK, "", "init frames 80 close", 0, 1, "begin 0\n",
     "quadrel: NAME: cannot write the export: ffmpeg ...", "No space left on device"},
    {"mp4_full_disk", "a.mp4", FAULT_FULL_DISK, "", "init frames 80 close", 0, 1, "begin 0\n",
     "quadrel: NAME: cannot write the export: ffmpeg ...", "No space left on device"},
    {"webm_full_disk", "a.webm", FAULT_FULL_DISK, "", "init frames 80 close", 0, 1, "begin 0\n",
     "quadrel: NAME: cannot write the export: ffmpeg ...", "No space left on device"},
    {"mkv_no_ffmpeg", "a.mkv", FAULT_NO_FFMPEG, "", "init frames 3 close", 0, 3, "begin -1 ffmpeg not found\n", "", ""},
    {"mp4_no_ffmpeg", "a.mp4", FAULT_NO_FFMPEG, "", "init frames 3 close", 0, 3, "begin -1 ffmpeg not found\n", "", ""},
    {"webm_no_ffmpeg", "a.webm", FAULT_NO_FFMPEG, "", "init frames 3 close", 0, 3, "begin -1 ffmpeg not found\n", "", ""},
    {"mkv_ffmpeg_fails_at_once", "a.mkv", FAULT_FAKE_FFMPEG, "echo 'fake ffmpeg: cannot encode' >&2\nexit 1\n",
     "init frames 3 close", 0, 1, "begin 0\n",
     "quadrel: NAME: cannot write the export: ffmpeg ended with status 1: fake ffmpeg: cannot encode\n", ""},
    // Two frames of 640 x 480 yuv420p and a little more are read.
    {"mp4_ffmpeg_fails_after_two_frames", "a.mp4", FAULT_FAKE_FFMPEG,
     "head -c 950000 >/dev/null\nprintf 'fake ffmpeg:\\r\\nwarming up\\nstopped\\n\\n' >&2\nexit 2\n",
     "init frames 5 close", 0, 1, "begin 0\n", "quadrel: NAME: cannot write the export: ffmpeg ended with status 2: stopped\n", ""},
    {"webm_ffmpeg_kills_itself", "a.webm", FAULT_FAKE_FFMPEG, "kill -9 $$\n", "init frames 3 close", 0, 1, "begin 0\n",
     "quadrel: NAME: cannot write the export: ffmpeg was killed by signal 9 (Killed)\n", ""},
    {"mkv_ffmpeg_ends_well_but_says_an_error", "a.mkv", FAULT_FAKE_FFMPEG,
     "cat >/dev/null\necho 'Error writing trailer: No space left on device' >&2\nexit 0\n",
     "init frames 3 close", 0, 1, "begin 0\n",
     "quadrel: NAME: cannot write the export: ffmpeg reported an error: Error writing trailer: No space left on device\n", ""},
    {"mkv_ffmpeg_stops_reading_silently", "a.mkv", FAULT_FAKE_FFMPEG, "head -c 100 >/dev/null\nexit 0\n",
     "init frames 3 close", 0, 1, "begin 0\n",
     "quadrel: NAME: cannot write the export: ffmpeg stopped reading the frames: Broken pipe\n", ""},
    {"mkv_ffmpeg_stops_reading_with_an_error", "a.mkv", FAULT_FAKE_FFMPEG,
     "head -c 100 >/dev/null\necho 'Invalid frame size' >&2\nexit 0\n", "init frames 3 close", 0, 1, "begin 0\n",
     "quadrel: NAME: cannot write the export: ffmpeg reported an error: Invalid frame size\n", ""},
    {"mkv_ffmpeg_writes_nothing", "a.mkv", FAULT_FAKE_FFMPEG, "cat >/dev/null\nexit 0\n", "init frames 3 close", 0, 1,
     "begin 0\n", "quadrel: NAME: cannot write the export: ffmpeg wrote no video\n", ""},
    {"mkv_ffmpeg_killed", "a.mkv", FAULT_KILL_FFMPEG, "", "init frames 3 pid mark ready sleep 2000 frames 3 close", 0, 1,
     "begin 0\npid PID\nready\n", "quadrel: NAME: cannot write the export: ffmpeg was killed by signal 9 (Killed)\n", ""},
    {"mp4_ffmpeg_killed", "a.mp4", FAULT_KILL_FFMPEG, "", "init frames 3 pid mark ready sleep 2000 frames 3 close", 0, 1,
     "begin 0\npid PID\nready\n", "quadrel: NAME: cannot write the export: ffmpeg was killed by signal 9 (Killed)\n", ""},
    {"gif_interrupt", "a.gif", FAULT_PLAIN, "", "init frames 3 mark ready sleep 10000 frames 3 close", SIGINT, 130,
     "begin 0\nready\n", "", ""},
    {"png_interrupt", "f%05d.png", FAULT_PLAIN, "", "init frames 3 mark ready sleep 10000 frames 3 close", SIGINT, 130,
     "begin 0\nready\n", "", ""},
    {"mkv_interrupt", "a.mkv", FAULT_PLAIN, "", "init frames 3 mark ready sleep 10000 frames 3 close", SIGINT, 130,
     "begin 0\nready\n", "", ""},
    {"webm_terminate", "a.webm", FAULT_PLAIN, "", "init frames 3 mark ready sleep 10000 frames 3 close", SIGTERM, 143,
     "begin 0\nready\n", "", ""},
    {"mp4_hangup", "a.mp4", FAULT_PLAIN, "", "init frames 3 mark ready sleep 10000 frames 3 close", SIGHUP, 129,
     "begin 0\nready\n", "", ""},
    {"gif_interrupt_before_graphics", "a.gif", FAULT_PLAIN, "", "mark ready sleep 10000 init frames 3 close", SIGINT, 130,
     "begin 0\nready\n", "", ""},
    {"mkv_interrupt_before_graphics", "a.mkv", FAULT_PLAIN, "", "mark ready sleep 10000 init frames 3 close", SIGINT, 130,
     "begin 0\nready\n", "", ""},
    {"png_interrupt_while_blocked", "f%05d.png", FAULT_PLAIN, "", "init frames 2 mark ready block", SIGINT, 130,
     "begin 0\nready\n", "", ""},
    {"mkv_interrupt_while_blocked", "a.mkv", FAULT_PLAIN, "", "init frames 2 mark ready block", SIGINT, 130,
     "begin 0\nready\n", "", ""},
    {"gif_quit_signal", "a.gif", FAULT_PLAIN, "", "init frames 3 mark ready sleep 10000 frames 3 close", SIGQUIT, 128 + SIGQUIT,
     "begin 0\nready\n", "", ""},
    {"gif_lattice_error", "a.gif", FAULT_PLAIN, "", "init frames 3 fail", 0, 255,
     "begin 0\nError en lectura de archivo\n", "", ""},
    {"png_lattice_error", "f%05d.png", FAULT_PLAIN, "", "init frames 3 fail", 0, 255,
     "begin 0\nError en lectura de archivo\n", "", ""},
    {"webm_lattice_error", "a.webm", FAULT_PLAIN, "", "init frames 3 fail", 0, 255,
     "begin 0\nError en lectura de archivo\n", "", ""},
    {"gif_broken_stdout", "a.gif", FAULT_BROKEN_STDOUT, "", "init frames 3 close", 0, 128 + SIGPIPE, "", "", ""},
    {"mkv_broken_stdout", "a.mkv", FAULT_BROKEN_STDOUT, "", "init frames 3 close", 0, 128 + SIGPIPE, "", "", ""},
    {"gif_no_frame", "a.gif", FAULT_PLAIN, "", "init close", 0, 1, "begin 0\n",
     "quadrel: NAME: cannot write the export: no frame was recorded\n", ""},
    {"mkv_no_frame", "a.mkv", FAULT_PLAIN, "", "init close", 0, 1, "begin 0\n",
     "quadrel: NAME: cannot write the export: no frame was recorded\n", ""},
    {"png_no_frame", "f%05d.png", FAULT_PLAIN, "", "init close", 0, 1, "begin 0\n",
     "quadrel: NAME: cannot write the export: no frame was recorded\n", ""},
    {"gif_name_is_a_folder", "a.gif", FAULT_FINAL_IS_FOLDER, "", "init frames 3 close", 0, 1, "begin 0\n",
     "quadrel: NAME: cannot write the export: Is a directory\n", ""},
    {"mp4_name_is_a_folder", "a.mp4", FAULT_FINAL_IS_FOLDER, "", "init frames 3 close", 0, 1, "begin 0\n",
     "quadrel: NAME: cannot write the export: Is a directory\n", ""},
    {"png_a_frame_name_is_a_folder", "f%05d.png", FAULT_FINAL_IS_FOLDER, "", "init frames 4 close", 0, 1, "begin 0\n",
     "quadrel: NAME: cannot write the export: Is a directory\n", ""},
    {"png_older_frame_not_ours_to_replace", "f%05d.png", FAULT_STICKY_AS_NOBODY, "", "init frames 4 close", 0, 1,
     "begin 0\n", "quadrel: NAME: cannot write the export: Operation not permitted\n", ""},
    // The same ways out whether frames are encoded as they are recorded or on workers.
    {"gif_full_disk_one_thread", "a.gif", FAULT_FULL_DISK, "", "init frames 80 close", 0, 1, "begin 0\n",
     "quadrel: NAME: cannot write the export: No space left on device\n", "", "1"},
    {"gif_full_disk_two_threads", "a.gif", FAULT_FULL_DISK, "", "init frames 80 close", 0, 1, "begin 0\n",
     "quadrel: NAME: cannot write the export: No space left on device\n", "", "2"},
    {"png_full_disk_one_thread", "f%05d.png", FAULT_FULL_DISK, "", "init frames 80 close", 0, 1, "begin 0\n",
     "quadrel: NAME: cannot write the export: No space left on device\n", "", "1"},
    {"png_interrupt_one_thread", "f%05d.png", FAULT_PLAIN, "", "init frames 3 mark ready sleep 10000 frames 3 close",
     SIGINT, 130, "begin 0\nready\n", "", "", "1"},
    {"gif_terminate_three_threads", "a.gif", FAULT_PLAIN, "", "init frames 30 mark ready sleep 10000 frames 3 close",
     SIGTERM, 143, "begin 0\nready\n", "", "", "3"},
    {"gif_lattice_error_one_thread", "a.gif", FAULT_PLAIN, "", "init frames 3 fail", 0, 255,
     "begin 0\nError en lectura de archivo\n", "", "", "1"},
    {"png_lattice_error_two_threads", "f%05d.png", FAULT_PLAIN, "", "init frames 30 fail", 0, 255,
     "begin 0\nError en lectura de archivo\n", "", "", "2"},
    {"mkv_full_disk_one_thread", "a.mkv", FAULT_FULL_DISK, "", "init frames 80 close", 0, 1, "begin 0\n",
     "quadrel: NAME: cannot write the export: ffmpeg ...", "No space left on device", "1"},
    {"mkv_ffmpeg_stops_reading_silently_one_thread", "a.mkv", FAULT_FAKE_FFMPEG, "head -c 100 >/dev/null\nexit 0\n",
     "init frames 3 close", 0, 1, "begin 0\n",
     "quadrel: NAME: cannot write the export: ffmpeg stopped reading the frames: Broken pipe\n", "", "1"},
    {"mp4_ffmpeg_killed_one_thread", "a.mp4", FAULT_KILL_FFMPEG, "", "init frames 3 pid mark ready sleep 2000 frames 3 close",
     0, 1, "begin 0\npid PID\nready\n", "quadrel: NAME: cannot write the export: ffmpeg was killed by signal 9 (Killed)\n",
     "", "1"},
    {"webm_interrupt_one_thread", "a.webm", FAULT_PLAIN, "", "init frames 3 mark ready sleep 10000 frames 3 close",
     SIGINT, 130, "begin 0\nready\n", "", "", "1"},
};

// (Named apart from the program-level ExportFaults of the hardening tests: ctest knows a test
// by its name alone.)
class ExportSinkFaults : public testing::TestWithParam<fault_case> {};

// The older files a run finds in its folder: the export's final names (of frames 2 and 3 for a
// sequence, whose frame 1 is new), each with its own bytes.
std::vector<std::pair<std::string, std::string>> older_files(const fault_case &c)
{
    std::vector<std::pair<std::string, std::string>> files;
    if (gfx_export_find(c.file)->sequence) {
        for (int f = 2; f <= 3; ++f) {
            char n[64];
            snprintf(n, sizeof n, c.file, f);
            files.push_back({n, "older frame " + std::to_string(f) + "\n"});
        }
    } else {
        files.push_back({c.file, "an older export, byte for byte\n"});
    }
    return files;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

// Whether any other process still running names this folder's temporary files in its command
// line or holds one of them open (an ffmpeg left over: it writes the file through a descriptor).
bool process_names(const std::string &dir)
{
    DIR *d = opendir("/proc");
    if (!d) return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || atoi(e->d_name) == getpid()) continue;
        // A process may end while it is read: what was read of it is enough.
        const std::string at = std::string("/proc/") + e->d_name;
        const std::string cmd = proc_read_some(at + "/cmdline");
        const std::string stat = proc_read_some(at + "/stat");
        bool zombie = stat.find(") Z ") != std::string::npos;
        if (!zombie && (cmd.find(dir + "/out/.") != std::string::npos || proc_holds_file_named(at, dir + "/out/."))) found = true;
    }
    closedir(d);
    return found;
}

TEST_P(ExportSinkFaults, LeaveNothingBehind)
{
    const fault_case &c = GetParam();
    bool as_nobody = c.setup == FAULT_READ_ONLY_AS_NOBODY || c.setup == FAULT_STICKY_AS_NOBODY;
    if (as_nobody && !proc_can_switch_user())
        GTEST_SKIP() << "cannot run as an unprivileged user here";
    std::string dir = proc_temp_dir("export-fault");
    std::string out = dir + "/out";
    mkdir(out.c_str(), 0777);
    if (c.setup == FAULT_FULL_DISK && mount("tmpfs", out.c_str(), "tmpfs", 0, "size=64k,mode=0777") != 0) {
        int e = errno;
        proc_remove_tree(dir);
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << strerror(e) << "), so a full disk cannot be tried";
    }
    std::vector<std::pair<std::string, std::string>> older = older_files(c);
    if (c.setup == FAULT_FINAL_IS_FOLDER) {
        // The single file's own name, or a sequence's frame 4 (no older file there).
        std::string name = older[0].first;
        if (gfx_export_find(c.file)->sequence) {
            char n[64];
            snprintf(n, sizeof n, c.file, 4);
            name = n;
        } else {
            older.clear();
        }
        mkdir((out + "/" + name).c_str(), 0777);
        proc_write_file(out + "/" + name + "/inside", "kept");
    }
    for (auto &[name, bytes] : older) proc_write_file(out + "/" + name, bytes);
    if (c.setup == FAULT_READ_ONLY_AS_NOBODY) chmod(out.c_str(), 0555);
    if (c.setup == FAULT_STICKY_AS_NOBODY) chmod(out.c_str(), 01777);
    std::vector<std::string> before = proc_list_dir(out);

    proc_options o;
    o.cwd = dir;
    if (as_nobody) o.uid = 65534;
    std::string bin = dir + "/bin";
    if (c.setup == FAULT_NO_FFMPEG || c.setup == FAULT_FAKE_FFMPEG) {
        mkdir(bin.c_str(), 0777);
        std::string path = bin;
        if (c.setup == FAULT_FAKE_FFMPEG) {
            proc_write_file(bin + "/ffmpeg", std::string("#!/bin/sh\n") + c.script);
            chmod((bin + "/ffmpeg").c_str(), 0755);
            path += ":/usr/bin:/bin";
        }
        o.set_env.push_back("PATH=" + path);
    }
    if (c.setup == FAULT_BROKEN_STDOUT) o.stdout_broken = true;
    if (c.threads) o.set_env.push_back(std::string("QUADREL_THREADS=") + c.threads);
    if (c.signal) {
        o.signal = c.signal;
        o.signal_when = [](const std::string &s) { return s.find("ready\n") != std::string::npos; };
    }
    bool killed = false;
    if (c.setup == FAULT_KILL_FFMPEG) {
        o.on_tick = [&killed](int, const std::string &s) {
            size_t at = s.find("pid ");
            if (killed || at == std::string::npos || s.find("ready\n") == std::string::npos) return;
            std::string pid = s.substr(at + 4, s.find('\n', at) - at - 4);
            std::ifstream in("/proc/" + pid + "/task/" + pid + "/children");
            long child = 0;
            while (in >> child) {
                kill((pid_t)child, SIGKILL);
                killed = true;
            }
        };
    }
    // The name in full, so that a left-over ffmpeg of this run is known by it.
    std::string name = out + "/" + c.file;
    std::vector<std::string> argv = {EXPORT_PROBE, "begin", name, "0", "0", "640", "480", "1", "25"};
    for (const std::string &s : split(c.steps, ' ')) argv.push_back(s);
    proc_result r = proc_run(argv, o);

    std::vector<std::string> after = proc_list_dir(out);
    std::vector<std::pair<std::string, std::string>> now;
    for (auto &[name, bytes] : older) now.push_back({name, proc_read_file(out + "/" + name)});
    bool folder_kept = true;
    if (c.setup == FAULT_FINAL_IS_FOLDER) {
        for (const std::string &n : after) {
            struct stat st;
            if (stat((out + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                folder_kept = proc_read_file(out + "/" + n + "/inside") == "kept";
        }
    }
    if (c.setup == FAULT_FULL_DISK) umount(out.c_str());

    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.setup != FAULT_BROKEN_STDOUT) {
        std::string pid;
        if (size_t at = r.out.find("pid "); at != std::string::npos) pid = r.out.substr(at + 4, r.out.find('\n', at) - at - 4);
        EXPECT_EQ(r.out, replace_all(c.out, "PID", pid));
    }
    std::string want_err = replace_all(c.err, "NAME", name);
    if (want_err.size() >= 3 && want_err.compare(want_err.size() - 3, 3, "...") == 0) {
        want_err.resize(want_err.size() - 3);
        EXPECT_EQ(r.err.compare(0, want_err.size(), want_err), 0) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
    } else {
        EXPECT_EQ(r.err, want_err);
    }
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    if (c.setup == FAULT_KILL_FFMPEG) {
        EXPECT_TRUE(killed) << "no ffmpeg child was found to kill";
    }
    // Nothing made, nothing lost: the folder holds what it held, the older files as they were.
    EXPECT_EQ(after, before);
    for (size_t k = 0; k < older.size(); ++k) EXPECT_EQ(now[k].second, older[k].second) << older[k].first;
    EXPECT_TRUE(folder_kept);
    EXPECT_FALSE(process_names(dir)) << "an ffmpeg of this run is still running";
    chmod(out.c_str(), 0777);
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportSinkFaults, testing::ValuesIn(fault_cases), case_name());

} // namespace
