// temp_files.cpp: the list of temporary files that no way out of the program leaves behind
// (see temp_files.h). Everything a signal handler touches here is a fixed buffer or a
// sig_atomic_t, and it calls only async-signal-safe functions.
#include "temp_files.h"
#include "gfx_internal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct temp_entry {
    volatile sig_atomic_t live;   // 1 while the entry names a temporary file or folder
    volatile sig_atomic_t folder;
    volatile long count;          // a folder's files 1..count may exist
    char path[GFX_TEMP_PATH_MAX];
};

temp_entry entries[GFX_TEMP_MAX];
volatile pid_t child = 0;

// "path/n" into out (size GFX_TEMP_PATH_MAX + 24); false when it does not fit.
bool numbered_name(const char *path, long n, char *out, size_t size)
{
    size_t len = strlen(path);
    char digits[24];
    size_t d = 0;
    do {
        digits[d++] = (char)('0' + n % 10);
        n /= 10;
    } while (n > 0 && d < sizeof digits);
    if (len + 1 + d + 1 > size) return false;
    memcpy(out, path, len);
    out[len] = '/';
    for (size_t i = 0; i < d; ++i) out[len + 1 + i] = digits[d - 1 - i];
    out[len + 1 + d] = '\0';
    return true;
}

// A fatal signal while temporaries exist: they go, then the signal ends the program as before.
void on_fatal_signal(int sig)
{
    gfx_end_by_signal(sig);
}

} // namespace

int gfx_temp_add(const char *path, bool folder)
{
    size_t len = strlen(path);
    if (len >= GFX_TEMP_PATH_MAX) return -1;
    for (int k = 0; k < GFX_TEMP_MAX; ++k) {
        temp_entry &e = entries[k];
        if (e.live) continue;
        memcpy(e.path, path, len + 1);
        e.folder = folder;
        e.count = 0;
        // The handler may read the entry as soon as it is live: everything else first.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        e.live = 1;
        return k;
    }
    return -1;
}

void gfx_temp_set_count(int slot, long n)
{
    if (slot >= 0 && slot < GFX_TEMP_MAX) entries[slot].count = n;
}

void gfx_temp_forget(int slot)
{
    if (slot >= 0 && slot < GFX_TEMP_MAX) entries[slot].live = 0;
}

void gfx_temp_set_child(pid_t pid)
{
    child = pid;
}

void gfx_temp_remove_all(void)
{
    int saved = errno;
    if (pid_t pid = child) {
        // The child may still be writing a listed file: it ends before the file is removed.
        child = 0;
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    }
    for (temp_entry &e : entries) {
        if (!e.live) continue;
        e.live = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (!e.folder) {
            unlink(e.path);
            continue;
        }
        char name[GFX_TEMP_PATH_MAX + 24];
        for (long n = e.count; n >= 1; --n)
            if (numbered_name(e.path, n, name, sizeof name)) unlink(name);
        rmdir(e.path);
    }
    errno = saved;
}

void gfx_temp_guard_signals(void)
{
    static bool installed = false;
    if (installed) return;
    installed = true;
    const int sigs[] = {SIGPIPE, SIGXFSZ, SIGQUIT};
    for (int sig : sigs) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction sa = {};
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(sig, &sa, nullptr);
    }
}
