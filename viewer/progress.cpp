// progress.cpp: the progress line of a recorded run (see progress.h).
//
// Bytes read are what the stream has taken from the drawlog less the bytes of its block not yet
// scanned (pipes included); the size is looked at again at every redraw, so a drawlog that is
// still growing shows its growth.
#include "progress.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "fail.h"

namespace {

// The line is redrawn at most this often.
const uint64_t prg_every_ns = 100000000u;

bool prg_on = false;          // standard error is a terminal and the run is being recorded
bool prg_shown = false;       // a line stands on the terminal now
bool prg_exit_hooked = false;
const txt_stream *prg_log = nullptr;
uint64_t prg_start_ns = 0, prg_last_ns = 0;
fail_warn_fn prg_previous_warn = nullptr;

uint64_t prg_now_ns(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

void prg_write(const char *text, size_t n)
{
    while (n > 0) {
        ssize_t w = write(2, text, n);
        if (w <= 0) return;   // a terminal that went away: the line is not worth an error
        text += w;
        n -= (size_t)w;
    }
}

void prg_clear(void)
{
    if (!prg_shown) return;
    prg_shown = false;
    prg_write("\r\033[K", 4);
}

// A warning while the line stands: the line goes first, the warning is written as always.
void prg_on_warning(const char *file, long line, long column, const char *message)
{
    prg_clear();
    fail_warn_fn self = fail_set_warn(prg_previous_warn);
    fail_warn(file, line, column, "%s", message);
    fail_set_warn(self);
}

// Bytes of the drawlog read so far, pipes included.
int64_t prg_bytes_read(const txt_stream *log)
{
    return (int64_t)txt_tell(log);
}

// The drawlog's size now; -1 when it is not a regular file.
int64_t prg_total(const txt_stream *log)
{
    struct stat st;
    if (txt_fd(log) < 0 || fstat(txt_fd(log), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return (int64_t)st.st_size;
}

// Appends to out[*n] as snprintf does, keeping *n within size - 1.
void prg_put(char *out, size_t size, size_t *n, const char *fmt, ...) FAIL_PRINTF(4, 5);
void prg_put(char *out, size_t size, size_t *n, const char *fmt, ...)
{
    if (*n + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(out + *n, size - *n, fmt, ap);
    va_end(ap);
    if (m < 0) return;
    *n = *n + (size_t)m < size ? *n + (size_t)m : size - 1;
}

// Megabytes (10^6 bytes) rounded down, with one decimal when `tenths` is set.
void prg_put_mb(char *out, size_t size, size_t *n, int64_t bytes, bool tenths)
{
    if (tenths) prg_put(out, size, n, "%lld.%lld", (long long)(bytes / 1000000), (long long)(bytes / 100000 % 10));
    else prg_put(out, size, n, "%lld", (long long)(bytes / 1000000));
}

void prg_at_exit(void)
{
    prg_clear();
}

} // namespace

size_t prg_format(char *out, size_t size, int64_t frame, int64_t bytes, int64_t total, double seconds)
{
    if (size == 0) return 0;
    size_t n = 0;
    out[0] = '\0';
    prg_put(out, size, &n, "frame %lld", (long long)frame);
    if (bytes >= 0) {
        // Small files in tenths, so that the count is seen to move.
        const bool tenths = (total >= 0 ? total : bytes) < 10000000;
        prg_put(out, size, &n, "  ");
        prg_put_mb(out, size, &n, bytes, tenths);
        if (total >= 0) {
            prg_put(out, size, &n, " of ");
            prg_put_mb(out, size, &n, total, tenths);
        }
        prg_put(out, size, &n, " MB");
    }
    if (seconds > 0) {
        const double rate = (double)frame / seconds;
        if (rate < 10) {
            const long long t = (long long)(rate * 10);
            prg_put(out, size, &n, "  %lld.%lld frames/s", t / 10, t % 10);
        } else {
            prg_put(out, size, &n, "  %lld frames/s", (long long)(rate + 0.5));
        }
        if (bytes > 0 && total >= 0) {
            const double rest = total > bytes ? (double)(total - bytes) * seconds / (double)bytes : 0;
            const long long s = rest < 3.6e9 ? (long long)(rest + 0.5) : 3599999999LL;
            if (s >= 3600) prg_put(out, size, &n, "  %lld:%02lld:%02lld left", s / 3600, s / 60 % 60, s % 60);
            else prg_put(out, size, &n, "  %lld:%02lld left", s / 60, s % 60);
        }
    }
    return n;
}

void prg_begin(const txt_stream *log)
{
    if (!isatty(2)) return;
    prg_on = true;
    prg_log = log;
    prg_start_ns = prg_now_ns();
    prg_previous_warn = fail_set_warn(prg_on_warning);
    if (!prg_exit_hooked) {
        prg_exit_hooked = true;
        atexit(prg_at_exit);
    }
}

void prg_frame(int64_t frame)
{
    if (!prg_on) return;
    prg_frame_at(frame, prg_bytes_read(prg_log));
}

void prg_frame_at(int64_t frame, int64_t bytes_read)
{
    if (!prg_on) return;
    const uint64_t now = prg_now_ns();
    if (prg_shown && now - prg_last_ns < prg_every_ns) return;
    prg_last_ns = now;
    char line[160];
    line[0] = '\r';
    size_t n = 1 + prg_format(line + 1, sizeof line - 5, frame, bytes_read, prg_total(prg_log),
                              (double)(now - prg_start_ns) / 1e9);
    memcpy(line + n, "\033[K", 3);
    prg_write(line, n + 3);
    prg_shown = true;
}

void prg_end(void)
{
    if (!prg_on) return;
    prg_clear();
    prg_on = false;
    prg_log = nullptr;
    fail_set_warn(prg_previous_warn);
}
