// export_preload.cpp: a preload library for the export's process tests, three aids in one,
// each off unless its variable is set:
//   EXPORT_PRELOAD_REFUSE=N    malloc, calloc, realloc and operator new of N bytes or more fail
//                              (ENOMEM, std::bad_alloc) on every thread but the main one: the
//                              export's workers find no memory, the recording thread does
//   EXPORT_PRELOAD_SYNC_LOG=F  every fsync, fdatasync and syncfs is appended to the file F as a
//                              line "fsync PATH", "fdatasync PATH" or "syncfs PATH", PATH what the
//                              descriptor names (readlink of /proc/self/fd/N)
//   EXPORT_PRELOAD_RENAME_PAUSE_MS=M   every rename is followed by a pause of M ms: the moves
//                              of a picture sequence to its names last long enough to be caught
// The real functions are the next ones (dlsym RTLD_NEXT): libc's, or a sanitizer's allocator.
//     LD_PRELOAD=libexport_preload.so EXPORT_PRELOAD_REFUSE=65536 export_probe begin ...
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <new>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

// While dlsym looks the real functions up it may itself ask for a little memory (and give it
// back): that comes from here, and is never given back.
alignas(16) char early[8192];
size_t early_used = 0;
bool resolving = false;

void *early_alloc(size_t n)
{
    n = (n + 15) & ~(size_t)15;
    if (early_used + n > sizeof early) return nullptr;
    void *p = early + early_used;
    early_used += n;
    return p;
}

bool in_early(void *p)
{
    return (char *)p >= early && (char *)p < early + sizeof early;
}

typedef void *(*malloc_fn)(size_t);
typedef void *(*calloc_fn)(size_t, size_t);
typedef void *(*realloc_fn)(void *, size_t);
typedef void (*free_fn)(void *);
typedef void *(*new_fn)(size_t);
typedef int (*sync_fn)(int);
typedef int (*rename_fn)(const char *, const char *);

malloc_fn real_malloc;
calloc_fn real_calloc;
realloc_fn real_realloc;
free_fn real_free;
new_fn real_new, real_new_array;
sync_fn real_fsync, real_fdatasync, real_syncfs;
rename_fn real_rename;

// Every real function at once, the first time one is wanted; false while that is under way.
bool resolved()
{
    if (real_free) return true;
    if (resolving) return false;
    resolving = true;
    real_malloc = (malloc_fn)dlsym(RTLD_NEXT, "malloc");
    real_calloc = (calloc_fn)dlsym(RTLD_NEXT, "calloc");
    real_realloc = (realloc_fn)dlsym(RTLD_NEXT, "realloc");
    real_new = (new_fn)dlsym(RTLD_NEXT, "_Znwm");
    real_new_array = (new_fn)dlsym(RTLD_NEXT, "_Znam");
    real_fsync = (sync_fn)dlsym(RTLD_NEXT, "fsync");
    real_fdatasync = (sync_fn)dlsym(RTLD_NEXT, "fdatasync");
    real_syncfs = (sync_fn)dlsym(RTLD_NEXT, "syncfs");
    real_rename = (rename_fn)dlsym(RTLD_NEXT, "rename");
    free_fn f = (free_fn)dlsym(RTLD_NEXT, "free");
    resolving = false;
    real_free = f;
    return true;
}

// Allocations of this many bytes or more are refused off the main thread (read when the library
// is loaded: before that, nothing is).
size_t refuse_from = SIZE_MAX;
long rename_pause_ms = 0;

__attribute__((constructor)) void read_settings()
{
    const char *v = getenv("EXPORT_PRELOAD_REFUSE");
    size_t n = v && *v ? strtoull(v, nullptr, 10) : 0;
    refuse_from = n > 0 ? n : SIZE_MAX;
    v = getenv("EXPORT_PRELOAD_RENAME_PAUSE_MS");
    rename_pause_ms = v && *v ? strtol(v, nullptr, 10) : 0;
}

bool refused(size_t n)
{
    return n >= refuse_from && (pid_t)syscall(SYS_gettid) != getpid();
}

void log_sync(const char *what, int fd)
{
    const char *log = getenv("EXPORT_PRELOAD_SYNC_LOG");
    if (!log || !*log) return;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    char line[4200];
    int len = snprintf(line, sizeof line, "%s %s\n", what, path);
    int out = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return;
    if (write(out, line, (size_t)len) < 0) {}
    close(out);
}

} // namespace

extern "C" void *malloc(size_t n)
{
    if (!resolved()) return early_alloc(n);
    if (refused(n)) {
        errno = ENOMEM;
        return nullptr;
    }
    return real_malloc(n);
}

extern "C" void *calloc(size_t count, size_t size)
{
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!resolved()) return early_alloc(count * size); // zeroed, as static storage is
    if (refused(count * size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return real_calloc(count, size);
}

extern "C" void *realloc(void *p, size_t n)
{
    if (!resolved() || in_early(p)) {
        // An early block's size is not kept: what follows it in the buffer is copied too.
        void *q = malloc(n);
        if (q && p) memcpy(q, p, std::min(n, (size_t)(early + sizeof early - (char *)p)));
        return q;
    }
    if (refused(n)) {
        errno = ENOMEM;
        return nullptr;
    }
    return real_realloc(p, n);
}

extern "C" void free(void *p)
{
    if (!p || in_early(p) || !resolved()) return;
    real_free(p);
}

// operator new: a sanitizer's does not go through malloc, so it is refused here as well.
void *operator new(size_t n)
{
    if (!resolved()) throw std::bad_alloc();
    if (refused(n)) throw std::bad_alloc();
    return real_new(n);
}

void *operator new[](size_t n)
{
    if (!resolved()) throw std::bad_alloc();
    if (refused(n)) throw std::bad_alloc();
    return real_new_array(n);
}

extern "C" int fsync(int fd)
{
    resolved();
    log_sync("fsync", fd);
    return real_fsync(fd);
}

extern "C" int fdatasync(int fd)
{
    resolved();
    log_sync("fdatasync", fd);
    return real_fdatasync(fd);
}

extern "C" int syncfs(int fd)
{
    resolved();
    log_sync("syncfs", fd);
    return real_syncfs(fd);
}

extern "C" int rename(const char *from, const char *to)
{
    resolved();
    int rc = real_rename(from, to);
    int saved = errno;
    if (rename_pause_ms > 0) {
        timespec t = {rename_pause_ms / 1000, rename_pause_ms % 1000 * 1000000};
        while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
    }
    errno = saved;
    return rc;
}
