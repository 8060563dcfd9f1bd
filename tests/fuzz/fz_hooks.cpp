// fz_hooks.cpp: link-time replacements of fail_exit and exit, and bookkeeping of the streams and
// matrices a call leaves behind when it ends through them (see fz_hooks.h).
#include "fz_hooks.h"

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/mman.h>
#include <string>
#include <unistd.h>

#include "grilla.h"
#include "text_stream.h"

// The real functions, as ld --wrap names them (C++ mangled names of the wrapped symbols).
extern "C" {
[[noreturn]] void __real__Z9fail_exitiPKcz(int status, const char *fmt, ...);
[[noreturn]] void __real_exit(int status);
txt_stream *__real__Z8txt_openPKc(const char *path);
void __real__Z9txt_closeP10txt_stream(txt_stream *s);
matrix *__real__Z7mtx_newtt(uint16_t Filas, uint16_t Columnas);
matrix *__real__Z11mtx_new_extttt(uint16_t Filas, uint16_t Columnas, uint16_t ColExt);
void __real__Z8mtx_dropP6matrix(matrix *m);
}

static jmp_buf fz_jump;
static std::vector<fz_warning> fz_warning_list;
static bool fz_armed = false;
static fz_end *fz_current = nullptr;
static std::set<txt_stream *> fz_streams;
static std::set<matrix *> fz_matrices;

extern "C" [[noreturn]] void __wrap__Z9fail_exitiPKcz(int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (!fz_armed) {
        vfprintf(stdout, fmt, ap);
        va_end(ap);
        fflush(stdout);
        __real_exit(status);
    }
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    fflush(stdout); // what the call printed before the message comes first
    if (n >= 0 && (size_t)n < sizeof small) {
        fz_current->out.append(small, (size_t)n);
    } else if (n >= 0) {
        std::string big((size_t)n + 1, '\0');
        vsnprintf(big.data(), big.size(), fmt, ap);
        big.resize((size_t)n);
        fz_current->out += big;
    }
    va_end(ap);
    fz_current->status = status;
    fz_current->via_exit = false;
    longjmp(fz_jump, 1);
}

extern "C" void __wrap__Z9fail_warnPKcllS0_z(const char *file, long line, long column, const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fz_warning_list.push_back(fz_warning{file ? file : "", line, column, text});
}

const std::vector<fz_warning> &fz_warnings(void) { return fz_warning_list; }
void fz_clear_warnings(void) { fz_warning_list.clear(); }

extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (!fz_armed) __real_exit(status);
    fflush(stdout);
    fz_current->status = status;
    fz_current->via_exit = true;
    longjmp(fz_jump, 1);
}

extern "C" txt_stream *__wrap__Z8txt_openPKc(const char *path)
{
    txt_stream *s = __real__Z8txt_openPKc(path);
    if (s) fz_streams.insert(s);
    return s;
}

extern "C" void __wrap__Z9txt_closeP10txt_stream(txt_stream *s)
{
    fz_streams.erase(s);
    __real__Z9txt_closeP10txt_stream(s);
}

extern "C" matrix *__wrap__Z7mtx_newtt(uint16_t Filas, uint16_t Columnas)
{
    matrix *m = __real__Z7mtx_newtt(Filas, Columnas);
    fz_matrices.insert(m);
    return m;
}

extern "C" matrix *__wrap__Z11mtx_new_extttt(uint16_t Filas, uint16_t Columnas, uint16_t ColExt)
{
    matrix *m = __real__Z11mtx_new_extttt(Filas, Columnas, ColExt);
    fz_matrices.insert(m);
    return m;
}

extern "C" void __wrap__Z8mtx_dropP6matrix(matrix *m)
{
    // A matrix made by the lattice module for itself (mtx_new_ext's own mtx_new) is not listed.
    fz_matrices.erase(m);
    __real__Z8mtx_dropP6matrix(m);
}

int fz_live_matrices(void) { return (int)fz_matrices.size(); }

bool fz_call(const std::function<void()> &fn, fz_end *end, bool capture_stdout)
{
    *end = fz_end{};
    FILE *saved = stdout;
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = nullptr;
    if (capture_stdout) {
        fflush(stdout);
        mem = open_memstream(&buf, &len);
        if (mem) stdout = mem;
    }
    // Everything that must survive the jump lives outside this frame or is volatile.
    static std::set<txt_stream *> before_streams;
    static std::set<matrix *> before_matrices;
    before_streams = fz_streams;
    before_matrices = fz_matrices;
    fz_current = end;
    fz_armed = true;
    volatile bool returned = false;
    if (setjmp(fz_jump) == 0) {
        fn();
        returned = true;
    }
    fz_armed = false;
    fz_current = nullptr;
    if (mem) {
        fflush(mem);
        stdout = saved;
        fclose(mem);
        std::string text(buf, len);
        free(buf);
        // What fail_exit printed came after what the call wrote.
        end->out = text + end->out;
    }
    if (!returned) {
        // The call ended the "process": release what it still held, as the end of a process would.
        for (auto it = fz_streams.begin(); it != fz_streams.end();) {
            if (!before_streams.count(*it)) {
                __real__Z9txt_closeP10txt_stream(*it);
                it = fz_streams.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = fz_matrices.begin(); it != fz_matrices.end();) {
            if (!before_matrices.count(*it)) {
                __real__Z8mtx_dropP6matrix(*it);
                it = fz_matrices.erase(it);
            } else {
                ++it;
            }
        }
    }
    return returned;
}

const char *fz_scratch_path(const char *tag)
{
    static std::string paths[8];
    static std::string tags[8];
    for (int k = 0; k < 8; ++k) {
        if (tags[k] == tag) return paths[k].c_str();
        if (tags[k].empty()) {
            const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
            tags[k] = tag;
            paths[k] = std::string(dir) + "/quadrel-fuzz-" + std::to_string(getpid()) + "-" + tag;
            return paths[k].c_str();
        }
    }
    abort();
}

bool fz_open_file_stream(const uint8_t *text, size_t len, size_t block, txt_stream **out)
{
    int fd = memfd_create("fuzz", MFD_CLOEXEC);
    if (fd < 0) return false;
    if (len && write(fd, text, len) != (ssize_t)len) {
        close(fd);
        return false;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    *out = txt_open_sized(path, block);
    close(fd);
    return true;
}
