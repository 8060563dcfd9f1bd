// export.cpp: the export sink: the screen recorded after every frame into an animated GIF, a
// sequence of PNG pictures or a video (see export.h for the formats and the promises).
//
// gfx_export_begin checks the folder, makes the temporary file (or, for a picture sequence, a
// temporary folder beside the pictures' final names, holding the frames as 1, 2, ...), starts
// ffmpeg for video, and attaches the sink. Each frame's box (for a GIF, only the rectangle that
// changed since the last frame, found by gif_changes.h against a copy of it) is then copied into
// the ring of export_workers.h, where worker threads encode it (a GIF image compressed by
// gif_lzw.h, or a whole PNG file's bytes) while the next frames are read and drawn, and the
// recording thread too when it would wait for them; the encoded frames come back in order and are
// written here, on the thread that records, which alone touches files and the screen. Video frames
// go to ffmpeg's standard input at once, as raw yuv420p (or bgr0 for the lossless FFV1), so that
// ffmpeg converts nothing. closegraph finishes: the frames still in the ring written, the GIF's
// trailer, or ffmpeg's end awaited, then everything synced and renamed to its final name. Every
// temporary name is in the list of temp_files.h, which the exit handler here and the hard way out
// of signals.cpp empty, so no way out leaves one behind.
#include "export.h"
#include "export_names.h"

#include "export_workers.h"
#include "fail.h"
#include "gfx_internal.h"
#include "gif_changes.h"
#include "gif_lzw.h"
#include "png_write.h"
#include "temp_files.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gif_lib.h>
#include <limits.h>
#include <new>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// Whether `name` (len bytes) ends with `ext` (a dot and lower-case letters), in any case, with
// at least one more character before it: ".gif" alone names no file of its own.
bool ends_with_ext(const char *name, size_t len, const char *ext)
{
    size_t n = strlen(ext);
    const char *slash = strrchr(name, '/');
    size_t base = slash ? (size_t)(slash - name) + 1 : 0;
    if (len < base + n + 1) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = name[len - n + i];
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (c != ext[i]) return false;
    }
    return true;
}


// ---- the state of the one export ----

// ffmpeg's standard error is kept to this many last bytes, to give a reason when it fails.
enum { STDERR_TAIL = 4096 };
// A failing ffmpeg that no longer reads its input is given this long to end before it is killed.
enum { FFMPEG_GRACE_MS = 3000 };
// The highest frame rate a GIF plays as asked in browsers (delays of 2 hundredths and more).
enum { GIF_FPS_MAX = 50 };
// Bytes gathered before a write to the GIF file or to ffmpeg's pipe.
enum { OUT_CHUNK = 1 << 16 };
// ffmpeg's input pipe is asked to hold this much, a whole frame of 640 x 480 yuv420p or more,
// so that the next frame is drawn while ffmpeg reads the last.
enum { PIPE_SIZE = 1 << 20 };
// The frames in flight between the recording thread and the workers take about this many
// bytes at most (their boxes and their encoded forms), whatever the zoom.
enum { RING_BYTES = 64 << 20 };
// A GIF's bytes are handed to the disk this many at a time while it is recorded.
enum { WRITE_BEHIND = 8 << 20 };

struct export_state {
    bool active = false;            // begun and not yet finished or abandoned
    gfx_export_format format = GFX_EXPORT_UNKNOWN;
    std::string path;               // the name as given
    std::string temp;               // the temporary file, or the temporary folder of a sequence
    int temp_slot = -1;
    dev_t temp_dev = 0;             // the temporary file made (not a sequence's): what its name
    ino_t temp_ino = 0;             // must still be when it is renamed
    int left = 0, top = 0, width = 0, height = 0, zoom = 1, fps = 1;
    int quality = -1;               // video: the CRF asked for; -1: the format's own
    int out_w = 0, out_h = 0;       // the recorded picture: the box times zoom (video: even)
    long frames = 0;
    std::vector<uint8_t> cur;       // video: the box now, palette indices
    std::vector<uint8_t> line;      // video: two rows of the picture being written
    // GIF: the encoder, writing through `out` into fd. Video: fd is the temporary file, which
    // ffmpeg writes.
    GifFileType *gif = nullptr;
    int fd = -1;
    std::vector<uint8_t> out;
    int out_err = 0;                // the first write error, an errno value
    uint64_t gif_written = 0;       // the GIF file's bytes written so far
    uint64_t gif_sent = 0;          // and how many of them have been handed to the disk
    gif_changes changes;            // the box as last recorded, against which changes are found
    // The part of the box where the program stores into the screen itself, rows [drawn_y0,
    // drawn_y1) and columns [drawn_x0, drawn_x1) (gfx_export_request's drawn box), when the caller
    // said where: only that and the part the screen model drew in are compared.
    bool drawn_known = false;
    int drawn_y0 = 0, drawn_y1 = 0, drawn_x0 = 0, drawn_x1 = 0;
    // Picture sequence: the name's number field.
    gfx_sequence_field field = {};
    // Video: the ffmpeg child, its input pipe and its standard error.
    pid_t pid = 0;
    int in_fd = -1, err_fd = -1;
    std::string err_tail;
};

export_state ex;
// GIF and picture sequences: the frames being encoded by the workers.
xw_ring ring;
// Frames that wake a worker (xw_ring's batch) when they are small; a GIF image of LARGE_IMAGE
// pixels or more wakes one at once (about 0.1 ms of LZW, some ten wake-ups' worth).
long small_batch = 1;
enum { LARGE_IMAGE = 32768 };

// Frames a GIF encoder compresses at once when several wait (their LZW look-ups interleaved):
// three gain as much as four, with a table less.
enum { GIF_AT_ONCE = 3 };
static_assert((int)GIF_AT_ONCE <= (int)GIF_LZW_TOGETHER, "gif_lzw_images takes that many at once");

// A worker's GIF image encoders: one for each image it compresses at once, their memory made
// with the ring, before the threads (as the slots are), so that compressing takes memory only
// as an image's codes outgrow it. Encoders beyond as many as there are processors compress
// one image at a time (more threads than processors, asked for, gain nothing from the others).
struct gif_worker {
    gif_lzw lzw[GIF_AT_ONCE];
    int ready = 1;        // encoders made: images compressed at once
};
std::vector<gif_worker> gif_workers;
// Picture sequences: each worker's PNG encoder memory.
std::vector<gfx_png_memory> png_workers;
// Video: each worker's two rows of the picture being converted.
std::vector<std::vector<uint8_t>> video_workers;

// Stops the workers (a frame being encoded is finished first) and closes their encoders.
void stop_workers()
{
    xw_stop(&ring);
    gif_workers.clear();
    for (gfx_png_memory &m : png_workers) gfx_png_memory_free(&m);
    png_workers.clear();
    video_workers.clear();
}

bool exit_handler_registered = false;
const gfx_sink *attached = nullptr; // the export's sink while it is attached

void set_reason(char *reason, size_t size, const char *text)
{
    if (!reason || size == 0) return;
    snprintf(reason, size, "%s", text);
}

// The signals that would end the program or run a handler that ends it: held while a
// temporary name is made and listed, and while finished files are moved to their names, so
// that no way out falls between the two.
void hold_signals(sigset_t *old)
{
    sigset_t set;
    sigemptyset(&set);
    const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGQUIT};
    for (int sig : sigs) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, old);
}

void release_signals(const sigset_t *old)
{
    sigprocmask(SIG_SETMASK, old, nullptr);
}

// Takes back the interrupts (SIGINT, SIGTERM, SIGHUP) that came while hold_signals held them,
// so that they end nothing; one held already before (in *old) is left pending.
void discard_held_interrupts(const sigset_t *old)
{
    sigset_t pending, take;
    sigemptyset(&take);
    if (sigpending(&pending) != 0) return;
    const int sigs[] = {SIGINT, SIGTERM, SIGHUP};
    for (int sig : sigs)
        if (sigismember(&pending, sig) && !sigismember(old, sig)) sigaddset(&take, sig);
    timespec zero = {0, 0};
    while (sigtimedwait(&take, nullptr, &zero) > 0) {}
}

mode_t file_mode()
{
    // A finished export gets the mode any new file gets here (mkstemp's are owner-only).
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// A file descriptor kept clear of 0, 1 and 2, so that a child's dup2 onto them always happens.
int above_stdio(int fd)
{
    if (fd < 0 || fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// ---- the picture rows ----

// Row y of the recorded picture of `box` (before any video padding) as palette indices,
// width * zoom wide.
void zoomed_row(const uint8_t *box, int y, uint8_t *row)
{
    const uint8_t *src = &box[(size_t)(y / ex.zoom) * ex.width];
    if (ex.zoom == 1) {
        memcpy(row, src, (size_t)ex.width);
        return;
    }
    uint8_t *p = row;
    for (int x = 0; x < ex.width; ++x, p += ex.zoom) memset(p, src[x], (size_t)ex.zoom);
}

void png_rows(void *box, int y, uint8_t *row)
{
    zoomed_row((const uint8_t *)box, y, row);
}

// ---- writing a file descriptor ----

// Writes everything; 0 or an errno value. Regular files: an interrupted write is retried (a
// pending interrupt is acted on at the next frame).
int write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        if (w == 0) return EIO;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

// Writes the GIF's bytes and, every WRITE_BEHIND of them, asks the system to start putting them
// on the disk (without waiting), so that the fsync at the end waits for the last few only. The
// request is only a hint: its failure changes nothing (the fsync reports any error).
int gif_write(const uint8_t *p, size_t n)
{
    if (int err = write_all(ex.fd, p, n)) return err;
    ex.gif_written += n;
    if (ex.gif_written - ex.gif_sent >= WRITE_BEHIND) {
        sync_file_range(ex.fd, (off64_t)ex.gif_sent, (off64_t)(ex.gif_written - ex.gif_sent), SYNC_FILE_RANGE_WRITE);
        ex.gif_sent = ex.gif_written;
    }
    return 0;
}

int gif_flush()
{
    if (!ex.out_err && !ex.out.empty()) ex.out_err = gif_write(ex.out.data(), ex.out.size());
    ex.out.clear();
    return ex.out_err;
}

// giflib's output: gathered, then written in chunks; after a failed write nothing more goes out.
int gif_output(GifFileType *, const GifByteType *bytes, int n)
{
    if (ex.out_err || ex.fd < 0) return 0;
    ex.out.insert(ex.out.end(), bytes, bytes + n);
    if (ex.out.size() >= OUT_CHUNK && gif_flush()) return 0;
    return n;
}

// The reason of a giflib failure: the write's own errno when there was one.
std::string gif_reason(int gif_error)
{
    if (ex.out_err) return strerror(ex.out_err);
    const char *text = GifErrorString(gif_error);
    return text ? text : "GIF encoder error";
}

// ---- ffmpeg ----

void tail_append(const char *p, size_t n)
{
    ex.err_tail.append(p, n);
    if (ex.err_tail.size() > STDERR_TAIL) ex.err_tail.erase(0, ex.err_tail.size() - STDERR_TAIL);
}

// Reads what ffmpeg wrote on its standard error so far; false at its end.
bool drain_stderr()
{
    if (ex.err_fd < 0) return false;
    char buf[4096];
    for (;;) {
        ssize_t r = read(ex.err_fd, buf, sizeof buf);
        if (r > 0) {
            tail_append(buf, (size_t)r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        close(ex.err_fd); // the end, or an error that leaves nothing more to read
        ex.err_fd = -1;
        return false;
    }
}

// ffmpeg's last line of standard error, printable and short, or "".
std::string stderr_last_line()
{
    std::string t = ex.err_tail;
    for (char &c : t)
        if (c == '\r') c = '\n';
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    size_t nl = t.rfind('\n');
    std::string last = nl == std::string::npos ? t : t.substr(nl + 1);
    for (char &c : last)
        if ((unsigned char)c < 32 || c == 127) c = ' ';
    if (last.size() > 300) last = last.substr(0, 300) + "...";
    return last;
}

std::string child_reason(int status)
{
    char head[96];
    if (WIFEXITED(status)) snprintf(head, sizeof head, "ffmpeg ended with status %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        snprintf(head, sizeof head, "ffmpeg was killed by signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
    else snprintf(head, sizeof head, "ffmpeg ended abnormally");
    std::string last = stderr_last_line();
    return last.empty() ? std::string(head) : std::string(head) + ": " + last;
}

// Closes ffmpeg's input, reads its standard error to the end and reaps it. grace_ms < 0 waits
// as long as it takes (the video is being finished); otherwise ffmpeg is killed after that long.
// Returns its wait status; an interrupt that arrives meanwhile ends the program (exit handlers
// kill ffmpeg and remove the file).
int end_ffmpeg(int grace_ms)
{
    if (ex.in_fd >= 0) {
        close(ex.in_fd);
        ex.in_fd = -1;
    }
    uint64_t deadline = grace_ms >= 0 ? gfx_now_ms() + (uint64_t)grace_ms : 0;
    bool killed = false;
    while (ex.err_fd >= 0) {
        int wait_ms = -1;
        if (grace_ms >= 0 && !killed) {
            uint64_t now = gfx_now_ms();
            if (now >= deadline) {
                kill(ex.pid, SIGKILL);
                killed = true;
            } else {
                wait_ms = (int)(deadline - now);
            }
        }
        pollfd p = {ex.err_fd, POLLIN, 0};
        int r = poll(&p, 1, wait_ms);
        if (r < 0 && errno == EINTR) {
            gfx_check_interrupt();
            continue;
        }
        if (r != 0) drain_stderr();
    }
    // Waited for without reaping first, so that the listed pid names the child (or its zombie)
    // until it is taken off the list.
    siginfo_t info;
    while (waitid(P_PID, (id_t)ex.pid, &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) break;
        gfx_check_interrupt();
    }
    gfx_temp_set_child(0);
    int status = 0;
    while (waitpid(ex.pid, &status, 0) < 0 && errno == EINTR) {}
    ex.pid = 0;
    return status;
}

// Writes everything to ffmpeg's input, reading its standard error whenever it has something,
// so that neither waits for the other. SIGPIPE is held meanwhile: a dead ffmpeg is an EPIPE
// here, and the signal it raised is taken back, so that it ends nothing. 0 or an errno value.
int pipe_write(const uint8_t *p, size_t n)
{
    sigset_t pipe_set, old, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE); // not ours: left to act as it would
    int err = 0;
    while (n > 0) {
        ssize_t w = write(ex.in_fd, p, n);
        if (w > 0) {
            p += w;
            n -= (size_t)w;
            continue;
        }
        if (w < 0 && errno == EINTR) {
            gfx_check_interrupt();
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd fds[2] = {{ex.in_fd, POLLOUT, 0}, {ex.err_fd, POLLIN, 0}};
            int r = poll(fds, ex.err_fd >= 0 ? 2 : 1, -1);
            if (r < 0 && errno == EINTR) gfx_check_interrupt();
            else if (r > 0 && ex.err_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) drain_stderr();
            continue;
        }
        err = w < 0 ? errno : EIO;
        break;
    }
    if (err == EPIPE && !was_pending) {
        timespec zero = {0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
}

// Starts ffmpeg reading raw frames (yuv420p, or bgr0 for FFV1) on its standard input and
// writing ex.temp. 0, or -1 with the reason.
int start_ffmpeg(std::string *reason)
{
    char size[32], rate[16], x264_threads[16], crf[16];
    snprintf(size, sizeof size, "%dx%d", ex.out_w, ex.out_h);
    snprintf(crf, sizeof crf, "%d", ex.quality >= 0 ? ex.quality : ex.format == GFX_EXPORT_MP4 ? 18 : 30);
    // x264 runs a frame on each of its threads, all waiting on the rows of the frames before
    // theirs: past about one thread per 60 rows of picture, more threads make it slower.
    snprintf(x264_threads, sizeof x264_threads, "%d", std::min(xw_processors(), std::max(2, ex.out_h / 60)));
    snprintf(rate, sizeof rate, "%d", ex.fps);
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
                                      "-f", "rawvideo", "-pix_fmt",
                                      ex.format == GFX_EXPORT_MKV ? "bgr0" : "yuv420p", "-s", size, "-r", rate,
                                      "-i", "pipe:0", "-an"};
    // The encoders' quicker settings: a palette picture has few colours and sharp edges, which
    // they keep close at these qualities.
    switch (ex.format) {
    case GFX_EXPORT_MKV:
        argv.insert(argv.end(), {"-c:v", "ffv1", "-level", "3", "-pix_fmt", "bgr0"});
        // Slices are encoded in parallel; FFV1 refuses 16 of them on the smallest pictures.
        if (ex.out_w >= 32 && ex.out_h >= 32) argv.insert(argv.end(), {"-slices", "16"});
        argv.insert(argv.end(), {"-f", "matroska"});
        break;
    case GFX_EXPORT_MP4:
        // x264's quickest preset leaves edges unblurred (no deblocking); arithmetic coding
        // (CABAC, the Main profile) takes back most of the size that preset gives away.
        argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-x264-params", "cabac=1", "-threads",
                                 x264_threads, "-pix_fmt", "yuv420p", "-crf", crf, "-movflags", "+faststart", "-f",
                                 "mp4"});
        break;
    default: // WebM
        argv.insert(argv.end(), {"-c:v", "libvpx-vp9", "-pix_fmt", "yuv420p", "-crf", crf, "-b:v", "0",
                                 "-deadline", "realtime", "-cpu-used", "8", "-row-mt", "1", "-f", "webm"});
        break;
    }
    argv.push_back(out);
    argv.push_back(nullptr);

    int in[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        *reason = strerror(errno);
        return -1;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        *reason = strerror(errno);
        close(in[0]);
        close(in[1]);
        return -1;
    }
    for (int *fd : {&in[0], &in[1], &err[0], &err[1]}) *fd = above_stdio(*fd);
    // The file goes to the child's descriptor 3 by a dup2 from another number (a dup2 onto
    // itself would leave it closed on exec).
    if (ex.fd <= 3) {
        int moved = fcntl(ex.fd, F_DUPFD_CLOEXEC, 4);
        if (moved < 0) {
            *reason = strerror(errno);
            for (int fd : {in[0], in[1], err[0], err[1]}) close(fd);
            return -1;
        }
        close(ex.fd);
        ex.fd = moved;
    }
    fcntl(in[1], F_SETPIPE_SZ, (int)PIPE_SIZE); // a smaller pipe only costs speed
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_adddup2(&fa, ex.fd, 3);
    posix_spawn_file_actions_addclosefrom_np(&fa, 4);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group: Ctrl-C at the terminal is quadrel's to handle, and quadrel ends
    // ffmpeg; signals unblocked and at their default actions.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGALRM};
    for (int sig : sigs) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    sigset_t old;
    hold_signals(&old);
    int rc = posix_spawnp(&pid, "ffmpeg", &fa, &attr, (char *const *)argv.data(), environ);
    if (rc == 0) gfx_temp_set_child(pid);
    release_signals(&old);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]);
        close(err[0]);
        *reason = rc == ENOENT ? std::string("ffmpeg not found") : std::string("cannot start ffmpeg: ") + strerror(rc);
        return -1;
    }
    ex.pid = pid;
    ex.in_fd = in[1];
    ex.err_fd = err[0];
    ex.err_tail.clear();
    fcntl(ex.in_fd, F_SETFL, fcntl(ex.in_fd, F_GETFL) | O_NONBLOCK);
    fcntl(ex.err_fd, F_SETFL, fcntl(ex.err_fd, F_GETFL) | O_NONBLOCK);
    return 0;
}

// ---- the picture sequence's names ----

// The final name of frame n: the name with its number field filled in as printf would.
std::string sequence_name(long n)
{
    return gfx_sequence_name(ex.path, ex.field, n);
}

// Frame n inside the temporary folder (the names temp_files.cpp removes).
std::string sequence_temp(long n)
{
    return ex.temp + "/" + std::to_string(n);
}

// ---- ending ----

// Lets go of everything without finishing: ffmpeg killed and reaped, files closed, every
// temporary file removed, the sink detached (only on the ways out of the program, which never
// return to the walk of the sinks). Nothing is printed.
void abandon()
{
    stop_workers();
    if (ex.in_fd >= 0) close(ex.in_fd);
    if (ex.err_fd >= 0) close(ex.err_fd);
    ex.in_fd = ex.err_fd = -1;
    if (ex.gif) {
        int e;
        ex.out_err = ex.out_err ? ex.out_err : ECANCELED; // nothing more reaches the file
        EGifCloseFile(ex.gif, &e);
        ex.gif = nullptr;
    }
    if (ex.fd >= 0) close(ex.fd);
    ex.fd = -1;
    gfx_temp_remove_all(); // kills and reaps ffmpeg first
    ex.pid = 0;
    ex.temp_slot = -1;
    ex.out.clear();
    if (attached) gfx_sink_detach(attached);
    attached = nullptr;
    ex.active = false;
}

void at_exit()
{
    if (ex.active || ex.pid || ex.temp_slot >= 0) abandon();
}

// The export cannot be written: everything is removed, one line says why, status 1. The reason
// is copied first, here: it may be a frame's, in the ring that abandon frees (and with memory
// short, a copy into a string could fail).
[[noreturn]] void export_failed(const char *reason)
{
    char why[512];
    snprintf(why, sizeof why, "%s", reason);
    abandon();
    fail_warn(ex.path.c_str(), 0, 0, "cannot write the export: %s", why);
    fail_quit(1);
}

[[noreturn]] void export_failed(const std::string &reason)
{
    export_failed(reason.c_str());
}

// ---- the sink ----

// GIF: the rectangle of the box that changed since the last frame (gif_changes.h; the whole
// box for the first frame, the top-left pixel when nothing changed: a frame still takes its
// time) into f, its rows one after another.
void record_gif(xw_frame *f)
{
    gif_rect r;
    if (ex.drawn_known) {
        int l, t, right, b;
        gfx_drawn_take(&l, &t, &right, &b);
        int y0 = ex.drawn_y0, y1 = ex.drawn_y1, x0 = ex.drawn_x0, x1 = ex.drawn_x1;
        if (right >= l) {
            if (y0 >= y1 || x0 >= x1) {
                y0 = t - ex.top, y1 = b + 1 - ex.top, x0 = l - ex.left, x1 = right + 1 - ex.left;
            } else {
                y0 = std::min(y0, t - ex.top), y1 = std::max(y1, b + 1 - ex.top);
                x0 = std::min(x0, l - ex.left), x1 = std::max(x1, right + 1 - ex.left);
            }
        }
        r = gif_changes_update_box(&ex.changes, &gfx_screen[ex.top], ex.left, y0, y1, x0, x1);
    } else {
        r = gif_changes_update(&ex.changes, &gfx_screen[ex.top], ex.left);
    }
    f->left = r.left, f->top = r.top, f->width = r.width, f->height = r.height;
    // A slot grows to the largest rectangle it has held, within the box's room reserved for it:
    // small changes touch little memory, and a ring of many slots costs nothing until it is used.
    size_t bytes = (size_t)f->width * f->height;
    if (f->pixels.size() < bytes) {
        try {
            f->pixels.resize(bytes);
        } catch (const std::bad_alloc &) {
            export_failed(strerror(ENOMEM));
        }
    }
    gif_changes_copy(&ex.changes, r, f->pixels.data());
}

// Frame k of an animation ends at round(k * 100 / fps) hundredths of a second.
int gif_delay(long k)
{
    auto end = [](long n) { return (int64_t)((200 * (int64_t)n + ex.fps) / (2 * (int64_t)ex.fps)); };
    return (int)(end(k) - end(k - 1));
}

// A worker's encoders (`at_once` of them), ready for images: their tables made and room for
// a zoomed row's repeats, untouched until used. 0 or an errno value.
int gif_worker_open(gif_worker *w, int at_once)
{
    for (int k = 0; k < at_once; ++k) {
        w->lzw[k].line.reserve((size_t)ex.out_w * (size_t)ex.zoom);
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

// One GIF image's graphics control block and image descriptor: only the rectangle that
// changed, left over the last frame; a frame without a change is one unchanged pixel, so that
// it still takes its time. Each image is compressed on its own, so frames are encoded in any
// order, on any worker. The bytes are those giflib's EGifPutExtension, EGifPutImageDesc (no
// local colour map, not interlaced) and EGifPutLine write for the same image.
void gif_image_head(xw_frame *f)
{
    GraphicsControlBlock gcb = {};
    gcb.DisposalMode = DISPOSE_DO_NOT;
    gcb.UserInputFlag = false;
    gcb.DelayTime = gif_delay(f->index + 1);
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    const int z = ex.zoom;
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
            images[k] = {f->pixels.data(), f->width, f->height, ex.zoom};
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

// A frame's bytes join the file's buffer, written when OUT_CHUNK have gathered: a small
// frame's image costs no write of its own. The buffer never holds more than OUT_CHUNK here,
// within the room start_gif made.
void write_gif(xw_frame *f)
{
    if (!f->error.empty()) export_failed(f->error);
    if (ex.out.size() + f->bytes.size() > OUT_CHUNK && gif_flush()) export_failed(strerror(ex.out_err));
    if (f->bytes.size() >= OUT_CHUNK) {
        if (int err = gif_write(f->bytes.data(), f->bytes.size())) {
            ex.out_err = err;
            export_failed(strerror(err));
        }
        return;
    }
    ex.out.insert(ex.out.end(), f->bytes.begin(), f->bytes.end());
}

void encode_png(void *, int worker, xw_frame *f, const xw_frame *)
{
    gfx_png_memory *cache = &png_workers[(size_t)worker];
    if (int err = gfx_png_encode(&f->bytes, ex.out_w, ex.out_h, png_rows, f->pixels.data(), cache))
        f->error = strerror(err);
}

void write_png(xw_frame *f)
{
    if (!f->error.empty()) export_failed(f->error);
    long n = f->index + 1;
    gfx_temp_set_count(ex.temp_slot, n); // listed before it exists
    std::string name = sequence_temp(n);
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) export_failed(strerror(errno));
    int err = write_all(fd, f->bytes.data(), f->bytes.size());
    // The disk is asked to take the picture now (a hint, without waiting), so that the sync at
    // the end waits for little.
    if (!err) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (close(fd) != 0 && !err) err = errno;
    if (err) export_failed(strerror(err));
}

// The palette's colours as video samples: BT.601 with the studio range (what ffmpeg assumes
// of untagged yuv420p), luma, and chroma times 256 (four are averaged, then rounded).
struct yuv_table {
    uint8_t y[16];
    int32_t u256[16], v256[16];
};

yuv_table make_yuv_table()
{
    yuv_table t = {};
    for (int i = 0; i < 16; ++i) {
        double r = (gfx_palette[i] >> 16) & 255, g = (gfx_palette[i] >> 8) & 255, b = gfx_palette[i] & 255;
        double y = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255;
        double u = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255;
        double v = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255;
        t.y[i] = (uint8_t)(y + 0.5);
        t.u256[i] = (int32_t)(u * 256 + 0.5);
        t.v256[i] = (int32_t)(v * 256 + 0.5);
    }
    return t;
}

// Row y of the video picture as palette indices, out_w wide: colour 0 in the padding.
void video_row(const uint8_t *box, int y, uint8_t *row)
{
    int pic_w = ex.width * ex.zoom, pic_h = ex.height * ex.zoom;
    if (y >= pic_h) {
        memset(row, 0, (size_t)ex.out_w);
        return;
    }
    zoomed_row(box, y, row);
    if (ex.out_w > pic_w) memset(row + pic_w, 0, (size_t)(ex.out_w - pic_w));
}

// Bytes for ffmpeg written when OUT_CHUNK have gathered, and at the end of the frame.
void video_write(const uint8_t *p, size_t n)
{
    int err = pipe_write(p, n);
    if (err) {
        int status = end_ffmpeg(FFMPEG_GRACE_MS);
        bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::string said = stderr_last_line();
        if (!clean) export_failed(child_reason(status));
        export_failed(said.empty() ? std::string("ffmpeg stopped reading the frames: ") + strerror(err)
                                   : "ffmpeg reported an error: " + said);
    }
}

void video_flush(std::vector<uint8_t> *buf, bool last)
{
    if (buf->size() < OUT_CHUNK && !last) return;
    video_write(buf->data(), buf->size());
    buf->clear();
}

// The video frame of `box`, appended to *out: the picture padded with colour 0 at the right and
// the bottom to out_w x out_h, bgr0 rows for FFV1, else yuv420p's three planes (luma, then each
// chroma at half size, every sample the mean of its 2 x 2 pixels). rows: room for two rows of
// out_w. With flush, the bytes are handed to it as they gather (last: the frame's end).
void video_frame(const uint8_t *box, uint8_t *rows, std::vector<uint8_t> *out,
                 void (*flush)(std::vector<uint8_t> *, bool))
{
    int w = ex.out_w, h = ex.out_h;
    uint8_t *row = rows;
    if (ex.format == GFX_EXPORT_MKV) {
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
    static const yuv_table t = make_yuv_table();
    for (int y = 0; y < h; ++y) {
        video_row(box, y, row);
        size_t at = out->size();
        out->resize(at + (size_t)w);
        uint8_t *p = &(*out)[at];
        for (int x = 0; x < w; ++x) p[x] = t.y[row[x] & 15];
        if (flush) flush(out, false);
    }
    uint8_t *below = row + w;
    for (int plane = 0; plane < 2; ++plane) {
        const int32_t *c = plane == 0 ? t.u256 : t.v256;
        for (int y = 0; y < h; y += 2) {
            video_row(box, y, row);
            video_row(box, y + 1, below);
            size_t at = out->size();
            out->resize(at + (size_t)w / 2);
            uint8_t *p = &(*out)[at];
            for (int x = 0; x < w; x += 2) {
                int32_t sum = c[row[x] & 15] + c[row[x + 1] & 15] + c[below[x] & 15] + c[below[x + 1] & 15];
                p[x / 2] = (uint8_t)((sum + 512) >> 10);
            }
            if (flush) flush(out, plane == 1 && y + 2 >= h);
        }
    }
}

// A video frame converted on a worker, whole, into its bytes.
void encode_video(void *, int worker, xw_frame *f, const xw_frame *)
{
    video_frame(f->pixels.data(), video_workers[(size_t)worker].data(), &f->bytes, nullptr);
}

void write_video(xw_frame *f)
{
    if (!f->error.empty()) export_failed(f->error);
    video_write(f->bytes.data(), f->bytes.size());
    drain_stderr();
}

// A video frame too large for the ring: converted here and written as it is made.
void record_video()
{
    ex.out.clear();
    video_frame(ex.cur.data(), ex.line.data(), &ex.out, video_flush);
    drain_stderr();
}

void write_frame(xw_frame *f)
{
    switch (ex.format) {
    case GFX_EXPORT_GIF: write_gif(f); break;
    case GFX_EXPORT_PNG_SEQUENCE: write_png(f); break;
    default: write_video(f); break;
    }
}

// Writes the frames the workers have finished, oldest first; wait: also those still being
// encoded, until none is in flight.
void write_encoded(bool wait)
{
    while (xw_frame *f = xw_oldest(&ring, wait)) {
        write_frame(f);
        xw_release(&ring);
    }
}

void export_frame()
{
    if (!ex.active) return;
    if (!ring.slots.empty()) {
        if (xw_full(&ring)) {
            write_frame(xw_oldest(&ring, true));
            xw_release(&ring);
        }
        xw_frame *f = xw_claim(&ring);
        if (ex.format == GFX_EXPORT_GIF) {
            record_gif(f);
            // A large image is taken up at once: its encoding costs far more than waking a worker,
            // and waiting for a batch of them would leave the workers idle meanwhile.
            ring.batch = (int64_t)f->width * f->height * ex.zoom * ex.zoom >= LARGE_IMAGE ? 1 : small_batch;
        } else {
            // The slot still holds an earlier frame: rows that did not change since (the screen
            // around a small lattice) are only compared, which costs less than writing them again.
            for (int y = 0; y < ex.height; ++y) {
                uint8_t *dst = &f->pixels[(size_t)y * ex.width];
                const uint8_t *src = &gfx_screen[ex.top + y][ex.left];
                if (memcmp(dst, src, (size_t)ex.width) != 0) memcpy(dst, src, (size_t)ex.width);
            }
        }
        xw_submit(&ring);
        ++ex.frames;
        write_encoded(false);
        return;
    }
    for (int y = 0; y < ex.height; ++y)
        memcpy(&ex.cur[(size_t)y * ex.width], &gfx_screen[ex.top + y][ex.left], (size_t)ex.width);
    record_video();
    ++ex.frames;
}

// Moves the finished frames of a sequence to their names, in order. An older file of one of
// the names is first moved into the temporary folder; if any move fails, every move already
// made is undone, so that the older files are as they were. Signals are held by the caller.
// 0 or an errno value.
int publish_sequence()
{
    long n = ex.frames;
    for (long k = 1; k <= n; ++k) {
        struct stat st;
        if (lstat(sequence_name(k).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
    }
    std::vector<char> placed((size_t)n + 1, 0), saved((size_t)n + 1, 0);
    auto backup = [](long k) { return ex.temp + "/old-" + std::to_string(k); };
    int err = 0;
    long k = 1;
    for (; k <= n; ++k) {
        std::string final_name = sequence_name(k);
        struct stat st;
        if (lstat(final_name.c_str(), &st) == 0) {
            if (rename(final_name.c_str(), backup(k).c_str()) != 0) {
                err = errno;
                break;
            }
            saved[k] = 1;
        }
        if (rename(sequence_temp(k).c_str(), final_name.c_str()) != 0) {
            err = errno;
            break;
        }
        placed[k] = 1;
    }
    if (err) {
        for (long j = k; j >= 1; --j) {
            std::string final_name = sequence_name(j);
            if (placed[j]) rename(final_name.c_str(), sequence_temp(j).c_str());
            if (saved[j]) rename(backup(j).c_str(), final_name.c_str());
        }
        return err;
    }
    for (long j = 1; j <= n; ++j)
        if (saved[j]) unlink(backup(j).c_str());
    rmdir(ex.temp.c_str());
    return 0;
}

void sync_folder_of(const std::string &name)
{
    size_t slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? "." : name.substr(0, slash + 1);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd); // the new names survive a crash; a folder that cannot be synced loses nothing now
    close(fd);
}

// Whether the temporary's name still names the file made for it (not a link or another file
// put in its place, in a folder others can write), which the rename would publish.
bool temp_is_ours()
{
    struct stat st;
    return lstat(ex.temp.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == ex.temp_dev && st.st_ino == ex.temp_ino;
}

int sync_file(const std::string &name)
{
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = fsync(fd) != 0 ? errno : 0;
    close(fd);
    return err;
}

void export_close()
{
    if (!ex.active) return;
    gfx_check_interrupt(); // an interrupt does not finish the export: it ends the run
    if (ex.frames == 0) export_failed("no frame was recorded");
    if (!ring.slots.empty()) {
        write_encoded(true);
        stop_workers();
    }
    switch (ex.format) {
    case GFX_EXPORT_GIF: {
        int e = 0;
        int rc = EGifCloseFile(ex.gif, &e);
        ex.gif = nullptr;
        if (rc == GIF_ERROR || gif_flush()) export_failed(gif_reason(e));
        if (fsync(ex.fd) != 0) export_failed(strerror(errno));
        int fd = ex.fd;
        ex.fd = -1;
        if (close(fd) != 0) export_failed(strerror(errno));
        break;
    }
    case GFX_EXPORT_PNG_SEQUENCE:
        // Only the pictures written are synced (their writing was begun as each was closed), not
        // the whole filesystem, which can take seconds on a busy disk; an interrupt is acted on
        // between them. Their folder is synced once they have their names.
        for (long k = 1; k <= ex.frames; ++k) {
            if (int err = sync_file(sequence_temp(k))) export_failed(strerror(err));
            gfx_check_interrupt();
        }
        break;
    default: {
        int status = end_ffmpeg(-1);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) export_failed(child_reason(status));
        // ffmpeg may end with status 0 after failing to write its file's end (a full disk):
        // at -loglevel error, anything it says is an error.
        std::string said = stderr_last_line();
        if (!said.empty()) export_failed("ffmpeg reported an error: " + said);
        struct stat st;
        if (fstat(ex.fd, &st) == 0 && st.st_size == 0) export_failed("ffmpeg wrote no video");
        if (fsync(ex.fd) != 0) export_failed(strerror(errno));
        int fd = ex.fd;
        ex.fd = -1;
        if (close(fd) != 0) export_failed(strerror(errno));
        break;
    }
    }
    gfx_check_interrupt();
    sigset_t old;
    hold_signals(&old);
    // An interrupt that came since is acted on before anything takes its name: the older files
    // stay. Once the files are being moved, the move is finished and the export is done: an
    // interrupt meanwhile (held) is let go, as one that came after the end would have found
    // nothing more to stop.
    if (gfx_signal_pending) {
        release_signals(&old);
        gfx_check_interrupt();
    }
    bool replaced = false;
    int err = 0;
    if (ex.format == GFX_EXPORT_PNG_SEQUENCE) err = publish_sequence();
    else if (!temp_is_ours()) replaced = true;
    else if (rename(ex.temp.c_str(), ex.path.c_str()) != 0) err = errno;
    if (!err && !replaced) {
        gfx_temp_forget(ex.temp_slot);
        ex.temp_slot = -1;
        sync_folder_of(ex.path);
        discard_held_interrupts(&old);
    }
    release_signals(&old);
    if (replaced) export_failed("its temporary file was replaced by another");
    if (err) export_failed(strerror(err));
    // Done. The sink stays attached, idle: closegraph is still walking the list of sinks.
    ex.active = false;
    ex.out = std::vector<uint8_t>();
    ex.cur = ex.line = std::vector<uint8_t>();
    ex.changes = gif_changes();
}

const gfx_sink export_sink = {"export", export_frame, nullptr, export_close};

// Makes the temporary file (or folder) beside the final name and lists it. 0 or an errno value.
int make_temp()
{
    size_t slash = ex.path.rfind('/');
    size_t base_at = slash == std::string::npos ? 0 : slash + 1;
    // Named after the export, cut short so that the temporary name fits where the final one does.
    std::string base = ex.path.substr(base_at, 200);
    std::string templ = ex.path.substr(0, base_at) + "." + base + ".tmpXXXXXX";
    if (templ.size() >= GFX_TEMP_PATH_MAX) return ENAMETOOLONG;
    bool folder = ex.format == GFX_EXPORT_PNG_SEQUENCE;
    sigset_t old;
    hold_signals(&old);
    int err = 0;
    int fd = -1;
    if (folder) {
        if (!mkdtemp(templ.data())) err = errno;
    } else {
        fd = mkostemp(templ.data(), O_CLOEXEC);
        if (fd < 0) err = errno;
    }
    if (!err) {
        ex.temp_slot = gfx_temp_add(templ.c_str(), folder);
        if (ex.temp_slot < 0) {
            err = ENAMETOOLONG;
            if (folder) rmdir(templ.c_str());
            else unlink(templ.c_str());
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }
    release_signals(&old);
    if (err) return err;
    ex.temp = templ;
    if (fd >= 0) {
        struct stat st;
        if (fchmod(fd, file_mode()) != 0 || fstat(fd, &st) != 0) {
            int e = errno;
            close(fd);
            return e;
        }
        ex.temp_dev = st.st_dev;
        ex.temp_ino = st.st_ino;
        ex.fd = fd; // written here (GIF), or handed to ffmpeg
    }
    return 0;
}

// The folder part of a name ("." for none), which must exist already.
int check_folder(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return 0;
}

int start_gif(std::string *reason)
{
    int e = 0;
    ex.out_err = 0;
    ex.out.clear();
    // The buffer's whole size is made here: gathering a frame's bytes (write_gif) or giflib's
    // (gif_output, called from C) then never needs memory.
    try {
        ex.out.reserve(2 * OUT_CHUNK);
    } catch (const std::bad_alloc &) {
        *reason = strerror(ENOMEM);
        return -1;
    }
    ex.gif = EGifOpen(nullptr, gif_output, &e);
    if (!ex.gif) {
        *reason = gif_reason(e);
        return -1;
    }
    EGifSetGifVersion(ex.gif, true);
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
    int rc = EGifPutScreenDesc(ex.gif, ex.out_w, ex.out_h, 8, 0, map);
    GifFreeMapObject(map);
    // Loops for ever: the NETSCAPE2.0 application extension with a loop count of 0.
    static const GifByteType loop[3] = {1, 0, 0};
    if (rc == GIF_ERROR || EGifPutExtensionLeader(ex.gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(ex.gif, 11, "NETSCAPE2.0") == GIF_ERROR ||
        EGifPutExtensionBlock(ex.gif, 3, loop) == GIF_ERROR || EGifPutExtensionTrailer(ex.gif) == GIF_ERROR ||
        gif_flush()) {
        *reason = gif_reason(ex.gif->Error);
        return -1;
    }
    return 0;
}

// The workers and the ring of frames between them and the recording thread, as many frames in
// flight as keep every worker busy and fit in RING_BYTES. Video is converted on a few workers
// (the rest of the processors are ffmpeg's) when three of its frames fit in RING_BYTES, else
// here as it is written (no ring). 0 or an errno value.
int start_workers()
{
    int threads = xw_thread_count();
    int workers = threads > 1 ? threads - 1 : 0;
    // A GIF's workers leave a processor to the thread that reads the frames ahead as well as
    // to the recording one (more encoders than that only take turns with the reading).
    if (ex.format == GFX_EXPORT_GIF && threads > 2) workers = threads - 2;
    size_t box = (size_t)ex.width * ex.height;
    size_t pixels = (size_t)ex.out_w * ex.out_h;
    bool video = ex.format != GFX_EXPORT_GIF && ex.format != GFX_EXPORT_PNG_SEQUENCE;
    // An encoded GIF or PNG frame is about its pixels or less; a raw video frame is 1.5 or 4
    // bytes a pixel.
    size_t raw = ex.format == GFX_EXPORT_MKV ? 4 * pixels : pixels + pixels / 2;
    size_t per_frame = box + (video ? raw : pixels) + 4096;
    if (video) {
        if (workers == 0 || 3 * per_frame > RING_BYTES) return 0;
        workers = std::min(workers, 3);
    }
    // GIF and PNG frames are also encoded by the recording thread when it would wait for one
    // (xw_ring's help): one encoder more than the workers. Frames in flight: two for each
    // encoder; sixteen for GIF, whose workers are woken up to 32 small frames at a time (xw_ring's
    // batch: a wake-up costs the recording thread about what a small image's encoding costs a
    // worker) and whose slots are only reserved until they are used.
    bool gif = ex.format == GFX_EXPORT_GIF;
    long encoders = video ? std::max(workers, 1) : workers + 1;
    long slots = (long)(RING_BYTES / per_frame);
    slots = std::min(slots, (gif ? 16 : 2) * encoders + 2);
    slots = std::max(slots, 3L);
    workers = std::min(workers, (int)slots - 2);
    try {
        if (ex.format == GFX_EXPORT_GIF) {
            gif_changes_begin(&ex.changes, ex.width, ex.height);
            gif_workers.resize((size_t)workers + 1);
            const int processors = xw_processors();
            for (size_t k = 0; k < gif_workers.size(); ++k)
                if (int err = gif_worker_open(&gif_workers[k], (int)k < processors ? GIF_AT_ONCE : 1)) return err;
        } else if (ex.format == GFX_EXPORT_PNG_SEQUENCE) {
            png_workers.resize((size_t)workers + 1);
        } else {
            video_workers.assign((size_t)workers, std::vector<uint8_t>(2 * (size_t)ex.out_w + 2, 0));
        }
    } catch (const std::bad_alloc &) {
        if (!video) return ENOMEM;
        stop_workers();
        return 0; // converted as it is written
    }
    xw_encode_fn encode = ex.format == GFX_EXPORT_GIF ? encode_gif : ex.format == GFX_EXPORT_PNG_SEQUENCE ? encode_png : encode_video;
    ring.help = !video;
    ring.encode_many = gif ? encode_gif_many : nullptr;
    ring.together = gif ? GIF_AT_ONCE : 1;
    small_batch = gif ? std::max(1L, std::min(32L, (slots - 2) / 2)) : 1;
    ring.batch = small_batch;
    // A GIF slot holds the changed rectangle only, sized as it is filled (record_gif).
    ring.reserve_only = gif;
    // What an encoder's frames take as they are encoded: a GIF image's codes (12 bits a pixel
    // at most, and the room past them) for each frame compressed at once, as a vector grows; a
    // PNG's image and zlib's state. Conversion to video takes nothing more.
    const size_t out_pixels = (size_t)ex.out_w * ex.out_h;
    ring.room = gif ? (size_t)GIF_AT_ONCE * 3 * (out_pixels + out_pixels / 2 + (64 << 10))
                    : video ? 0 : 2 * out_pixels + (1 << 20);
    int err = xw_start(&ring, workers, (int)slots, box, encode, nullptr);
    if (err && video) {
        stop_workers();
        return 0;
    }
    return err;
}

} // namespace

gfx_export_format gfx_export_format_of(const char *name)
{
    if (!name || !*name) return GFX_EXPORT_UNKNOWN;
    size_t len = strlen(name);
    if (ends_with_ext(name, len, ".png"))
        return gfx_parse_sequence(name, nullptr) ? GFX_EXPORT_PNG_SEQUENCE : GFX_EXPORT_UNKNOWN;
    if (ends_with_ext(name, len, ".gif")) return GFX_EXPORT_GIF;
    if (ends_with_ext(name, len, ".mkv")) return GFX_EXPORT_MKV;
    if (ends_with_ext(name, len, ".mp4")) return GFX_EXPORT_MP4;
    if (ends_with_ext(name, len, ".webm")) return GFX_EXPORT_WEBM;
    return GFX_EXPORT_UNKNOWN;
}

int gfx_export_begin(const gfx_export_request *req, char *reason, size_t reason_size)
{
    set_reason(reason, reason_size, "");
    if (ex.active) {
        set_reason(reason, reason_size, "an export is already being recorded");
        return -1;
    }
    gfx_export_format format = req ? gfx_export_format_of(req->path) : GFX_EXPORT_UNKNOWN;
    if (format == GFX_EXPORT_UNKNOWN) {
        set_reason(reason, reason_size, "unknown export format");
        return -1;
    }
    if (req->left < 0 || req->top < 0 || req->width < 1 || req->height < 1 ||
        req->width > gfx_width - req->left || req->height > gfx_height - req->top) {
        set_reason(reason, reason_size, "the recorded box is not on the screen");
        return -1;
    }
    if (req->zoom < 1 || req->zoom > 16 || req->fps < 1 || req->fps > 1000) {
        set_reason(reason, reason_size, req->zoom < 1 || req->zoom > 16 ? "the zoom is not 1 to 16"
                                                                        : "the frame rate is not 1 to 1000");
        return -1;
    }
    const int quality_max = format == GFX_EXPORT_MP4 ? 51 : format == GFX_EXPORT_WEBM ? 63 : -1;
    if (req->quality < -1 || req->quality > quality_max) {
        set_reason(reason, reason_size, format == GFX_EXPORT_MP4    ? "the quality is not 0 to 51"
                                        : format == GFX_EXPORT_WEBM ? "the quality is not 0 to 63"
                                                                    : "a quality is only for .mp4 and .webm");
        return -1;
    }
    // A GIF's sides are 16-bit numbers: a larger screen zoomed can be more than it holds.
    if (format == GFX_EXPORT_GIF && ((int64_t)req->width * req->zoom > 65535 || (int64_t)req->height * req->zoom > 65535)) {
        set_reason(reason, reason_size, "the recorded picture is larger than a GIF holds (65535 x 65535 pixels)");
        return -1;
    }
    ex = export_state();
    ex.format = format;
    ex.path = req->path;
    ex.left = req->left, ex.top = req->top, ex.width = req->width, ex.height = req->height;
    ex.zoom = req->zoom, ex.fps = req->fps, ex.quality = req->quality;
    if (format == GFX_EXPORT_GIF && req->drawn_width > 0 && req->drawn_height > 0) {
        // The drawn box within the recorded box (none when it lies beside it).
        const int64_t top = std::max<int64_t>(req->drawn_top, ex.top);
        const int64_t bottom = std::min<int64_t>((int64_t)req->drawn_top + req->drawn_height, (int64_t)ex.top + ex.height);
        const int64_t left = std::max<int64_t>(req->drawn_left, ex.left);
        const int64_t right = std::min<int64_t>((int64_t)req->drawn_left + req->drawn_width, (int64_t)ex.left + ex.width);
        ex.drawn_known = true;
        const bool inside = top < bottom && left < right;
        ex.drawn_y0 = inside ? (int)(top - ex.top) : 0;
        ex.drawn_y1 = inside ? (int)(bottom - ex.top) : 0;
        ex.drawn_x0 = inside ? (int)(left - ex.left) : 0;
        ex.drawn_x1 = inside ? (int)(right - ex.left) : 0;
    }
    ex.out_w = ex.width * ex.zoom;
    ex.out_h = ex.height * ex.zoom;
    if (format == GFX_EXPORT_MP4 || format == GFX_EXPORT_WEBM) {
        ex.out_w += ex.out_w & 1;
        ex.out_h += ex.out_h & 1;
    }
    if (format == GFX_EXPORT_PNG_SEQUENCE) gfx_parse_sequence(ex.path.c_str(), &ex.field);
    if (int err = check_folder(ex.path)) {
        set_reason(reason, reason_size, strerror(err));
        return -1;
    }
    if (format == GFX_EXPORT_PNG_SEQUENCE) {
        // The first frame's name must fit in its folder (later ones fail when they are moved).
        std::string first = sequence_name(1);
        size_t slash = first.rfind('/');
        long name_max = pathconf(slash == std::string::npos ? "." : first.substr(0, slash + 1).c_str(), _PC_NAME_MAX);
        if (name_max <= 0) name_max = NAME_MAX;
        if (first.size() - (slash == std::string::npos ? 0 : slash + 1) > (size_t)name_max) {
            set_reason(reason, reason_size, strerror(ENAMETOOLONG));
            return -1;
        }
    }
    // The signal handlers (and the exit handler) are there before the first temporary file.
    gfx_signals_install();
    gfx_temp_guard_signals();
    if (!exit_handler_registered) {
        exit_handler_registered = true;
        atexit(at_exit);
    }
    if (int err = make_temp()) {
        set_reason(reason, reason_size, strerror(err));
        ex = export_state();
        return -1;
    }
    std::string why;
    int rc = 0;
    if (format == GFX_EXPORT_GIF) rc = start_gif(&why);
    else if (format != GFX_EXPORT_PNG_SEQUENCE) rc = start_ffmpeg(&why);
    if (rc != 0) {
        abandon();
        set_reason(reason, reason_size, why.c_str());
        ex = export_state();
        return -1;
    }
    if (format != GFX_EXPORT_GIF && format != GFX_EXPORT_PNG_SEQUENCE) {
        ex.cur.assign((size_t)ex.width * ex.height, 0);
        ex.line.assign(2 * (size_t)ex.out_w + 2, 0); // two rows: a chroma row's pair
    }
    if (int err = start_workers()) {
        abandon();
        set_reason(reason, reason_size, strerror(err));
        ex = export_state();
        return -1;
    }
    ex.active = true;
    attached = &export_sink;
    gfx_sink_attach(attached);
    // A GIF's delays are whole hundredths of a second, and browsers play a delay under 2 as 10:
    // above 50 frames a second the animation plays far slower than asked.
    if (format == GFX_EXPORT_GIF && ex.fps > GIF_FPS_MAX)
        fail_warn(ex.path.c_str(), 0, 0,
                  "--fps=%d: a GIF's frames last whole hundredths of a second and browsers play those under 2 "
                  "hundredths at 10, so it will play slower than asked; use --fps=%d or less, or a video (.mp4, .webm)",
                  ex.fps, GIF_FPS_MAX);
    return 0;
}

long gfx_export_frames(void)
{
    return ex.frames;
}
