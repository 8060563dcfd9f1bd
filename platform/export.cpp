// export.cpp: the export's core: the request's checks, the temporary name and the final rename,
// the sink the screen hands its frames to, and the ring of frames between it and the workers;
// what a format writes is its family's (export_internal.h), which the format's row names.
//
// gfx_export_begin checks the request and the folder, makes the temporary file (or, for a
// picture sequence, a temporary folder beside the pictures' final names, holding the frames as
// 1, 2, ...), has the family start its file and its workers, and attaches the sink. Each frame is
// then copied into a slot of the ring of export_workers.h (by the family: a GIF copies only the
// rectangle that changed), where worker threads encode it while the next frames are read and
// drawn, and the recording thread too when it would wait for them; the encoded frames come back
// in order and are written by the family, on the thread that records, which alone touches files
// and the screen. closegraph finishes: the frames still in the ring written, the family's file
// completed and synced, then renamed to its final name. Every temporary name is in the list of
// temp_files.h, which the exit handler here and the hard way out of signals.cpp empty, so no way
// out leaves one behind.
#include "export.h"
#include "export_internal.h"

#include "fail.h"
#include "gfx_internal.h"
#include "temp_files.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

xp_state xp_ex;
xw_ring xp_ring;

namespace {

const xp_family *fam = nullptr; // the family of the export begun last

// Stops the workers (a frame being encoded is finished first) and closes their encoders.
void stop_workers()
{
    xw_stop(&xp_ring);
    if (fam) fam->stop();
}

bool exit_handler_registered = false;
const gfx_sink *attached = nullptr; // the export's sink while it is attached

void set_reason(char *reason, size_t size, const char *text)
{
    if (!reason || size == 0) return;
    snprintf(reason, size, "%s", text);
}

// Takes back the interrupts (SIGINT, SIGTERM, SIGHUP) that came while xp_hold_signals held
// them, so that they end nothing; one held already before (in *old) is left pending.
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

// ---- ending ----

// Lets go of everything without finishing: the family's child ended and its encoder closed,
// files closed, every temporary file removed, the sink detached (only on the ways out of the
// program, which never return to the walk of the sinks). Nothing is printed.
void abandon()
{
    stop_workers();
    if (fam) fam->abandon();
    if (xp_ex.fd >= 0) close(xp_ex.fd);
    xp_ex.fd = -1;
    gfx_temp_remove_all(); // kills and reaps a child first
    xp_ex.temp_slot = -1;
    if (attached) gfx_sink_detach(attached);
    attached = nullptr;
    xp_ex.active = false;
}

void at_exit()
{
    // A child is started only with the temporary listed, and taken off before it is forgotten.
    if (xp_ex.active || xp_ex.temp_slot >= 0) abandon();
}

// ---- the sink ----

// Writes the frames the workers have finished, oldest first; wait: also those still being
// encoded, until none is in flight.
void write_encoded(bool wait)
{
    while (xw_frame *f = xw_oldest(&xp_ring, wait)) {
        fam->write(f);
        xw_release(&xp_ring);
    }
}

void export_frame()
{
    if (!xp_ex.active) return;
    if (!xp_ring.slots.empty()) {
        if (xw_full(&xp_ring)) {
            fam->write(xw_oldest(&xp_ring, true));
            xw_release(&xp_ring);
        }
        fam->fill(xw_claim(&xp_ring));
        xw_submit(&xp_ring);
        ++xp_ex.frames;
        write_encoded(false);
        return;
    }
    assert(fam->record);
    fam->record();
    ++xp_ex.frames;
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
    return lstat(xp_ex.temp.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == xp_ex.temp_dev &&
           st.st_ino == xp_ex.temp_ino;
}

void export_close()
{
    if (!xp_ex.active) return;
    gfx_check_interrupt(); // an interrupt does not finish the export: it ends the run
    if (xp_ex.frames == 0) xp_failed("no frame was recorded");
    if (!xp_ring.slots.empty()) {
        write_encoded(true);
        stop_workers();
    }
    fam->finish();
    gfx_check_interrupt();
    sigset_t old;
    xp_hold_signals(&old);
    // An interrupt that came since is acted on before anything takes its name: the older files
    // stay. Once the files are being moved, the move is finished and the export is done: an
    // interrupt meanwhile (held) is let go, as one that came after the end would have found
    // nothing more to stop.
    if (gfx_signal_pending) {
        xp_release_signals(&old);
        gfx_check_interrupt();
    }
    bool replaced = false;
    int err = fam->publish(&replaced);
    if (!err && !replaced) {
        gfx_temp_forget(xp_ex.temp_slot);
        xp_ex.temp_slot = -1;
        sync_folder_of(xp_ex.path);
        discard_held_interrupts(&old);
    }
    xp_release_signals(&old);
    if (replaced) xp_failed("its temporary file was replaced by another");
    if (err) xp_failed(strerror(err));
    // Done. The sink stays attached, idle: closegraph is still walking the list of sinks.
    xp_ex.active = false;
}

const gfx_sink export_sink = {"export", export_frame, nullptr, export_close};

// Makes the temporary file (or folder) beside the final name and lists it. 0 or an errno value.
int make_temp(bool folder)
{
    size_t slash = xp_ex.path.rfind('/');
    size_t base_at = slash == std::string::npos ? 0 : slash + 1;
    // Named after the export, cut short so that the temporary name fits where the final one does.
    std::string base = xp_ex.path.substr(base_at, 200);
    std::string templ = xp_ex.path.substr(0, base_at) + "." + base + ".tmpXXXXXX";
    if (templ.size() >= GFX_TEMP_PATH_MAX) return ENAMETOOLONG;
    sigset_t old;
    xp_hold_signals(&old);
    int err = 0;
    int fd = -1;
    if (folder) {
        if (!mkdtemp(templ.data())) err = errno;
    } else {
        fd = mkostemp(templ.data(), O_CLOEXEC);
        if (fd < 0) err = errno;
    }
    if (!err) {
        xp_ex.temp_slot = gfx_temp_add(templ.c_str(), folder);
        if (xp_ex.temp_slot < 0) {
            err = ENAMETOOLONG;
            if (folder) rmdir(templ.c_str());
            else unlink(templ.c_str());
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }
    xp_release_signals(&old);
    if (err) return err;
    xp_ex.temp = templ;
    if (fd >= 0) {
        struct stat st;
        if (fchmod(fd, file_mode()) != 0 || fstat(fd, &st) != 0) {
            int e = errno;
            close(fd);
            return e;
        }
        xp_ex.temp_dev = st.st_dev;
        xp_ex.temp_ino = st.st_ino;
        xp_ex.fd = fd; // written here, or handed to a child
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

// "the quality is not 0 to MAX" for a format that takes one, else the formats that do: "a
// quality is only for .mp4 and .webm".
std::string quality_refusal(const gfx_export_kind *kind)
{
    if (kind->quality_max >= 0) return "the quality is not 0 to " + std::to_string(kind->quality_max);
    std::string names;
    for (size_t i = 0; i < gfx_export_kind_count; ++i) {
        if (gfx_export_kinds[i].quality_max < 0) continue;
        if (!names.empty()) names += " and ";
        names += gfx_export_kinds[i].ending;
    }
    return "a quality is only for " + names;
}

} // namespace

// ---- what the families share ----

void xp_hold_signals(sigset_t *old)
{
    sigset_t set;
    sigemptyset(&set);
    const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGQUIT};
    for (int sig : sigs) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, old);
}

void xp_release_signals(const sigset_t *old)
{
    sigprocmask(SIG_SETMASK, old, nullptr);
}

int xp_write_all(int fd, const uint8_t *p, size_t n)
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

long xp_ring_slots(size_t per_frame, long most_wanted)
{
    long slots = (long)(XP_RING_BYTES / per_frame);
    slots = std::min(slots, most_wanted);
    return std::max(slots, 3L);
}

void xp_copy_box(xw_frame *f)
{
    for (int y = 0; y < xp_ex.height; ++y) {
        uint8_t *dst = &f->pixels[(size_t)y * xp_ex.width];
        const uint8_t *src = &gfx_screen[xp_ex.top + y][xp_ex.left];
        if (memcmp(dst, src, (size_t)xp_ex.width) != 0) memcpy(dst, src, (size_t)xp_ex.width);
    }
}

int xp_publish_file(bool *replaced)
{
    if (!temp_is_ours()) {
        *replaced = true;
        return 0;
    }
    return rename(xp_ex.temp.c_str(), xp_ex.path.c_str()) != 0 ? errno : 0;
}

// The reason is copied first, here: it may be a frame's, in the ring that abandon frees (and
// with memory short, a copy into a string could fail).
[[noreturn]] void xp_failed(const char *reason)
{
    char why[512];
    snprintf(why, sizeof why, "%s", reason);
    abandon();
    fail_warn(xp_ex.path.c_str(), 0, 0, "cannot write the export: %s", why);
    fail_quit(1);
}

[[noreturn]] void xp_failed(const std::string &reason)
{
    xp_failed(reason.c_str());
}

// ---- the interface ----

int gfx_export_begin(const gfx_export_request *req, char *reason, size_t reason_size)
{
    set_reason(reason, reason_size, "");
    if (xp_ex.active) {
        set_reason(reason, reason_size, "an export is already being recorded");
        return -1;
    }
    const gfx_export_kind *kind = req ? gfx_export_find(req->path) : nullptr;
    if (!kind) {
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
    if (req->quality < -1 || req->quality > kind->quality_max) {
        set_reason(reason, reason_size, quality_refusal(kind).c_str());
        return -1;
    }
    const xp_family *family = kind->family;
    assert(family);
    if (const char *refused = family->refuse(req)) {
        set_reason(reason, reason_size, refused);
        return -1;
    }
    xp_ex = xp_state();
    fam = family;
    xp_ex.kind = kind;
    xp_ex.path = req->path;
    xp_ex.left = req->left, xp_ex.top = req->top, xp_ex.width = req->width, xp_ex.height = req->height;
    xp_ex.zoom = req->zoom, xp_ex.fps = req->fps, xp_ex.quality = req->quality;
    xp_ex.out_w = xp_ex.width * xp_ex.zoom;
    xp_ex.out_h = xp_ex.height * xp_ex.zoom;
    if (int err = check_folder(xp_ex.path)) {
        set_reason(reason, reason_size, strerror(err));
        return -1;
    }
    std::string why;
    if (fam->prepare(req, &why) != 0) {
        set_reason(reason, reason_size, why.c_str());
        return -1;
    }
    // The signal handlers (and the exit handler) are there before the first temporary file.
    gfx_signals_install();
    gfx_temp_guard_signals();
    if (!exit_handler_registered) {
        exit_handler_registered = true;
        atexit(at_exit);
    }
    if (int err = make_temp(fam->folder)) {
        set_reason(reason, reason_size, strerror(err));
        xp_ex = xp_state();
        return -1;
    }
    if (fam->start(&why) != 0) {
        abandon();
        set_reason(reason, reason_size, why.c_str());
        xp_ex = xp_state();
        return -1;
    }
    xp_ex.active = true;
    attached = &export_sink;
    gfx_sink_attach(attached);
    return 0;
}

long gfx_export_frames(void)
{
    return xp_ex.frames;
}
