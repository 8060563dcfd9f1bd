// export_png_sequence.cpp: the export's picture sequence (the xp_png_sequence family of
// export_internal.h): one 8-bit indexed PNG per frame (png_write.h), encoded on the workers,
// written as 1, 2, ... in a temporary folder and moved to the names of the pattern at the end.
#include "export_internal.h"

#include "export_names.h"
#include "gfx_internal.h"
#include "png_write.h"
#include "temp_files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

gfx_sequence_field field = {}; // the name's number field
// Each worker's PNG encoder memory.
std::vector<gfx_png_memory> png_workers;

// The final name of frame n: the name with its number field filled in as printf would.
std::string sequence_name(long n)
{
    return gfx_sequence_name(xp_ex.path, field, n);
}

// Frame n inside the temporary folder (the names temp_files.cpp removes).
std::string sequence_temp(long n)
{
    return xp_ex.temp + "/" + std::to_string(n);
}

void png_rows(void *box, int y, uint8_t *row)
{
    xp_zoomed_row((const uint8_t *)box, y, row);
}

void encode_png(void *, int worker, xw_frame *f, const xw_frame *)
{
    gfx_png_memory *cache = &png_workers[(size_t)worker];
    if (int err = gfx_png_encode(&f->bytes, xp_ex.out_w, xp_ex.out_h, png_rows, f->pixels.data(), cache))
        f->error = strerror(err);
}

void write_png(xw_frame *f)
{
    if (!f->error.empty()) xp_failed(f->error);
    long n = f->index + 1;
    gfx_temp_set_count(xp_ex.temp_slot, n); // listed before it exists
    std::string name = sequence_temp(n);
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) xp_failed(strerror(errno));
    int err = xp_write_all(fd, f->bytes.data(), f->bytes.size());
    // The disk is asked to take the picture now (a hint, without waiting), so that the sync at
    // the end waits for little.
    if (!err) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (close(fd) != 0 && !err) err = errno;
    if (err) xp_failed(strerror(err));
}

const char *refuse_sequence(const gfx_export_request *)
{
    return nullptr;
}

int prepare_sequence(const gfx_export_request *, std::string *reason)
{
    field = {};
    gfx_parse_sequence(xp_ex.path.c_str(), &field);
    // The first frame's name must fit in its folder (later ones fail when they are moved).
    std::string first = sequence_name(1);
    size_t slash = first.rfind('/');
    long name_max = pathconf(slash == std::string::npos ? "." : first.substr(0, slash + 1).c_str(), _PC_NAME_MAX);
    if (name_max <= 0) name_max = NAME_MAX;
    if (first.size() - (slash == std::string::npos ? 0 : slash + 1) > (size_t)name_max) {
        *reason = strerror(ENAMETOOLONG);
        return -1;
    }
    return 0;
}

// The workers and the ring, with the recording thread encoding too when it would wait (one
// encoder more): two frames in flight for each encoder. 0 or an errno value.
int start_workers()
{
    int threads = xw_thread_count();
    int workers = threads > 1 ? threads - 1 : 0;
    size_t box = (size_t)xp_ex.width * xp_ex.height;
    size_t pixels = (size_t)xp_ex.out_w * xp_ex.out_h;
    // An encoded frame is about its pixels or less.
    size_t per_frame = box + pixels + 4096;
    long encoders = workers + 1;
    long slots = xp_ring_slots(per_frame, 2 * encoders + 2);
    workers = std::min(workers, (int)slots - 2);
    try {
        png_workers.resize((size_t)workers + 1);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    xp_ring.help = true;
    xp_ring.encode_many = nullptr;
    xp_ring.together = 1;
    xp_ring.batch = 1;
    xp_ring.reserve_only = false;
    // What an encoder's frames take as they are encoded: a PNG's image and zlib's state.
    xp_ring.room = 2 * pixels + (1 << 20);
    return xw_start(&xp_ring, workers, (int)slots, box, encode_png, nullptr);
}

int start_sequence(std::string *reason)
{
    if (int err = start_workers()) {
        *reason = strerror(err);
        return -1;
    }
    return 0;
}

void stop_sequence()
{
    for (gfx_png_memory &m : png_workers) gfx_png_memory_free(&m);
    png_workers.clear();
}

int sync_file(const std::string &name)
{
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = fsync(fd) != 0 ? errno : 0;
    close(fd);
    return err;
}

// Only the pictures written are synced (their writing was begun as each was closed), not the
// whole filesystem, which can take seconds on a busy disk; an interrupt is acted on between
// them. Their folder is synced once they have their names.
void finish_sequence()
{
    for (long k = 1; k <= xp_ex.frames; ++k) {
        if (int err = sync_file(sequence_temp(k))) xp_failed(strerror(err));
        gfx_check_interrupt();
    }
}

// Moves the finished frames to their names, in order. An older file of one of the names is
// first moved into the temporary folder; if any move fails, every move already made is undone,
// so that the older files are as they were. Signals are held by the caller. 0 or an errno value.
int publish_sequence(bool *)
{
    long n = xp_ex.frames;
    for (long k = 1; k <= n; ++k) {
        struct stat st;
        if (lstat(sequence_name(k).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
    }
    std::vector<char> placed((size_t)n + 1, 0), saved((size_t)n + 1, 0);
    auto backup = [](long k) { return xp_ex.temp + "/old-" + std::to_string(k); };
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
    rmdir(xp_ex.temp.c_str());
    return 0;
}

void abandon_sequence() {}

} // namespace

const xp_family xp_png_sequence = {
    true, refuse_sequence, prepare_sequence, start_sequence, xp_copy_box, nullptr, write_png, stop_sequence,
    finish_sequence, publish_sequence, abandon_sequence,
};
