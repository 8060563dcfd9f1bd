// fail.cpp: failure exit and warning lines (see fail.h).
#include "fail.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void fail_exit(int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fflush(stdout);
    exit(status);
}

void fail_warn(const char *file, long line, long column, const char *fmt, ...)
{
    // Built in one buffer and written with one call, so that the line is never interleaved.
    char text[1024];
    int n = line > 0 ? snprintf(text, sizeof text, "quadrel: %s:%ld:%ld: ", file, line, column)
                     : snprintf(text, sizeof text, "quadrel: %s: ", file);
    if (n < 0) return;
    if ((size_t)n < sizeof text) {
        va_list ap;
        va_start(ap, fmt);
        int m = vsnprintf(text + n, sizeof text - n, fmt, ap);
        va_end(ap);
        if (m > 0) n += m;
    }
    if ((size_t)n >= sizeof text - 1) n = sizeof text - 2;
    text[n] = '\n';
    fwrite(text, 1, (size_t)n + 1, stderr);
    fflush(stderr);
}
