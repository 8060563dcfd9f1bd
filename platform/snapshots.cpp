// snapshots.cpp: the snapshot sink: a PNG of the screen at every key wait and at closegraph,
// numbered DIR/0001.png, DIR/0002.png, ... (see graphics.h, gfx_set_snapshots).
#include "gfx_internal.h"
#include "temp_files.h"

#include "fail.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string snap_dir;
int snap_next = 1;

void take_snapshot()
{
    char name[32];
    snprintf(name, sizeof name, "/%04d.png", snap_next++);
    std::string path = snap_dir + name;
    int err = gfx_save_png(path.c_str());
    if (err) {
        // The pictures are the output of this run: a lost one is a failed run, not a warning.
        fail_warn(path.c_str(), 0, 0, "cannot write the screen snapshot: %s", strerror(err));
        fail_quit(1);
    }
}

// The number of a picture name this sink writes ("0007.png", "12345.png"), or 0 for any other.
long picture_number(const char *name)
{
    char *end = nullptr;
    if (name[0] < '0' || name[0] > '9') return 0;
    long n = strtol(name, &end, 10);
    if (n < 1 || strcmp(end, ".png") != 0) return 0;
    char made[32];
    snprintf(made, sizeof made, "%04ld.png", n);
    return strcmp(made, name) == 0 ? n : 0;
}

// Pictures of an earlier run numbered past this run's last would be taken for this run's own
// (a movie made of the folder, a count of its files): one line names them. Nothing is deleted.
void warn_older_pictures()
{
    DIR *d = opendir(snap_dir.c_str());
    if (!d) return;
    long count = 0, first = 0, last = 0;
    while (const dirent *e = readdir(d)) {
        const long n = picture_number(e->d_name);
        if (n < snap_next) continue;
        ++count;
        if (!first || n < first) first = n;
        if (n > last) last = n;
    }
    closedir(d);
    if (!count) return;
    const long written = snap_next - 1;
    char range[64];
    if (count == 1) snprintf(range, sizeof range, "%04ld.png", first);
    else snprintf(range, sizeof range, "%04ld.png to %04ld.png", first, last);
    const bool one = count == 1;
    fail_warn(snap_dir.c_str(), 0, 0, "%ld %s of an earlier run %s numbered past the %ld this run wrote (%s); %s left as %s",
              count, one ? "picture" : "pictures", one ? "is" : "are", written, range, one ? "it was" : "they were",
              one ? "it was" : "they were");
}

void take_last_snapshot()
{
    take_snapshot();
    warn_older_pictures();
}

const gfx_sink snapshot_sink = {"snapshots", nullptr, take_snapshot, take_last_snapshot};

} // namespace

int gfx_set_snapshots(const char *dir)
{
    if (!dir || !*dir) {
        gfx_sink_detach(&snapshot_sink);
        snap_dir.clear();
        return 0;
    }
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    // Make the folder and its parents, as mkdir -p does.
    for (size_t i = 1; i <= d.size(); ++i) {
        if (i < d.size() && d[i] != '/') continue;
        std::string part = d.substr(0, i);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    }
    struct stat st;
    if (stat(d.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // Prove that a file can be made there now, rather than failing at the first pause.
    std::string probe = d + "/.quadrel-probe-XXXXXX";
    int fd = mkstemp(probe.data());
    if (fd < 0) return errno;
    close(fd);
    unlink(probe.c_str());
    snap_dir = d;
    snap_next = 1;
    // A snapshot's temporary is listed while it is written (gfx_save_png): SIGQUIT, SIGPIPE and
    // SIGXFSZ must remove the list too, as the other ways out do.
    gfx_temp_guard_signals();
    gfx_sink_attach(&snapshot_sink);
    return 0;
}
