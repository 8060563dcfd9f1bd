// fz_hooks.cpp: the failure hooks that turn fail_exit and fail_quit into a jump back to fz_call,
// and the record of warnings (see fz_hooks.h).
#include "fz_hooks.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <string>
#include <unistd.h>

#include "fail.h"
#include "grilla.h"
#include "text_stream.h"

static jmp_buf fz_jump;
static std::vector<fz_warning> fz_warning_list;
// Set only while fz_call runs, as the panic hook writes through it. Calls must not nest: an inner
// one would overwrite fz_jump and leave this null for the outer.
static fz_end *fz_current = nullptr;

[[noreturn]] static void fz_on_panic(int status, const char *message)
{
    if (message) fz_current->out += message;
    fz_current->status = status;
    // A null message is how fail_quit is told from fail_exit.
    fz_current->via_exit = message == nullptr;
    longjmp(fz_jump, 1);
}

static void fz_on_warning(const char *file, long line, long column, const char *message)
{
    fz_warning_list.push_back(fz_warning{file ? file : "", line, column, message});
}

// Warnings are recorded from the start, inside fz_call or not: these programs never print them.
static const fail_warn_fn fz_warn_installed = fail_set_warn(fz_on_warning);

const std::vector<fz_warning> &fz_warnings(void) { return fz_warning_list; }
void fz_clear_warnings(void) { fz_warning_list.clear(); }

int fz_live_matrices(void) { return (int)mtx_live(); }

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
        // If the memory stream can't be made, the call still runs, with its output uncaptured.
        if (mem) stdout = mem;
    }
    fz_current = end;
    fail_panic_fn old_panic = fail_set_panic(fz_on_panic);
    // Read after a possible longjmp; volatile makes sure the false stored here is what is found
    // then.
    volatile bool returned = false;
    if (setjmp(fz_jump) == 0) {
        fn();
        returned = true;
    }
    fail_set_panic(old_panic);
    fz_current = nullptr;
    if (mem) {
        // The flush brings buf and len up to date. stdout is put back before mem closes, so it
        // never points at a closed stream; buf outlives the close and is freed here.
        fflush(mem);
        stdout = saved;
        fclose(mem);
        std::string text(buf, len);
        free(buf);
        // What fail_exit printed came after what the call wrote.
        end->out = text + end->out;
    }
    return returned;
}

const char *fz_scratch_path(const char *tag)
{
    // Static, so the returned pointers stay valid. Slots fill in order, an empty tag marking the
    // first free one; a ninth distinct tag aborts.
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
    // Empty input skips the write and leaves an empty file; a short write counts as failure.
    if (len && write(fd, text, len) != (ssize_t)len) {
        close(fd);
        return false;
    }
    char path[64];
    // Opening by this path starts at offset 0, though the write left fd at the end. fd must stay
    // open until then.
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    *out = txt_open_sized(path, block);
    close(fd);
    return true;
}
