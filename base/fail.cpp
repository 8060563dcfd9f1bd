// fail.cpp: the way out of the program and warning lines (see fail.h).
#include "fail.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

static fail_panic_fn fail_panic_hook = nullptr;
static fail_warn_fn fail_warn_hook = nullptr;
static thread_local fail_panic_fn fail_thread_panic = nullptr;
static thread_local fail_warn_fn fail_thread_warn = nullptr;

void fail_set_thread_hooks(fail_panic_fn panic, fail_warn_fn warn)
{
    fail_thread_panic = panic;
    fail_thread_warn = warn;
}

fail_panic_fn fail_set_panic(fail_panic_fn hook)
{
    fail_panic_fn old = fail_panic_hook;
    fail_panic_hook = hook;
    return old;
}

fail_warn_fn fail_set_warn(fail_warn_fn hook)
{
    fail_warn_fn old = fail_warn_hook;
    fail_warn_hook = hook;
    return old;
}

[[noreturn]] static void fail_end(int status)
{
    // On the clean way out now: the grace alarm that a deferred interrupt may have set must not
    // cut short the exit handlers (window close, terminal restore).
    alarm(0);
    fflush(stdout);
    exit(status);
}

namespace {
struct fail_text {
    char *text = nullptr;
    size_t size = 0;
    ~fail_text() { free(text); }
};
} // namespace

void fail_exit(int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const fail_panic_fn hook = fail_thread_panic ? fail_thread_panic : fail_panic_hook;
    if (hook) {
        // The hook gets the whole text, in a buffer kept from call to call (one per thread): a
        // hook that jumps away never comes back to free it. It goes with its thread: a reading
        // thread whose hook hands the text on to another ends, and its buffer with it.
        static thread_local fail_text kept;
        char *&text = kept.text;
        size_t &text_size = kept.size;
        va_list copy;
        va_copy(copy, ap);
        int n = vsnprintf(nullptr, 0, fmt, copy);
        va_end(copy);
        size_t need = n > 0 ? (size_t)n + 1 : 1;
        if (need > text_size) {
            char *grown = (char *)realloc(text, need);
            if (grown) {
                text = grown;
                text_size = need;
            }
        }
        if (text_size >= need) vsnprintf(text, need, fmt, ap);
        else if (text_size > 0) text[0] = '\0';
        va_end(ap);
        fflush(stdout); // what was printed before the message comes first
        hook(status, text_size > 0 ? text : "");
        fail_end(status); // a hook that returns: end as without one
    }
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fail_end(status);
}

void fail_quit(int status)
{
    const fail_panic_fn hook = fail_thread_panic ? fail_thread_panic : fail_panic_hook;
    if (hook) {
        fflush(stdout);
        hook(status, nullptr);
    }
    fail_end(status);
}

void fail_warn(const char *file, long line, long column, const char *fmt, ...)
{
    // Built in one buffer and written with one call, so that the line is never interleaved. A
    // line longer than the buffer on the stack (a long name, a long argument) is built in one
    // taken for it, so that its end, which says what is wrong, is never cut off; only when that
    // memory cannot be had is the line cut at the stack buffer's end.
    char local[1024];
    char *text = local;
    size_t size = sizeof local;
    int head = line > 0 && column > 0 ? snprintf(nullptr, 0, "quadrel: %s:%ld:%ld: ", file, line, column)
               : line > 0             ? snprintf(nullptr, 0, "quadrel: %s:%ld: ", file, line)
                                      : snprintf(nullptr, 0, "quadrel: %s: ", file);
    if (head < 0) return;
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    int body = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (body < 0) body = 0;
    const size_t need = (size_t)head + (size_t)body + 1;
    char *taken = nullptr;
    if (need > size && (taken = (char *)malloc(need)) != nullptr) text = taken, size = need;
    if (line > 0 && column > 0) snprintf(text, size, "quadrel: %s:%ld:%ld: ", file, line, column);
    else if (line > 0) snprintf(text, size, "quadrel: %s:%ld: ", file, line);
    else snprintf(text, size, "quadrel: %s: ", file);
    size_t n = (size_t)head < size ? (size_t)head : size - 1;
    if (n + 1 < size) vsnprintf(text + n, size - n, fmt, ap);
    va_end(ap);
    n = need - 1 < size ? need - 1 : size - 2;
    text[n] = '\0';
    const fail_warn_fn hook = fail_thread_warn ? fail_thread_warn : fail_warn_hook;
    if (hook) {
        hook(file, line, column, (size_t)head <= n ? text + head : "");
        free(taken);
        return;
    }
    // A file name (or a reason quoted from another program) may hold a line end or a terminal's
    // control bytes: written as they are, they would split the one line or act on the terminal.
    char shown_local[4 * sizeof local + 1];
    char *shown = shown_local;
    char *shown_taken = nullptr;
    if (4 * n + 1 > sizeof shown_local) {
        shown_taken = (char *)malloc(4 * n + 1);
        if (shown_taken) shown = shown_taken;
        else n = sizeof local - 2;   // no memory: the line as the stack buffer holds it
    }
    size_t m = fail_escape_controls(shown, text, n);
    shown[m] = '\n';
    fwrite(shown, 1, m + 1, stderr);
    fflush(stderr);
    free(shown_taken);
    free(taken);
}

size_t fail_escape_controls(char *out, const char *in, size_t n)
{
    static const char hex[] = "0123456789abcdef";
    size_t m = 0;
    for (size_t k = 0; k < n; ++k) {
        const unsigned char c = (unsigned char)in[k];
        if (c >= 0x20 && c != 0x7f) {
            out[m++] = (char)c;   // bytes of UTF-8 names pass as they are
            continue;
        }
        out[m++] = '\\';
        switch (c) {
        case '\n': out[m++] = 'n'; break;
        case '\r': out[m++] = 'r'; break;
        case '\t': out[m++] = 't'; break;
        default:
            out[m++] = 'x';
            out[m++] = hex[c >> 4];
            out[m++] = hex[c & 15];
        }
    }
    return m;
}
