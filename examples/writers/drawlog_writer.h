/* drawlog_writer.h: writes a drawlog that quadrel plays, from a C (or C++) simulation.
 * Header only: include it and use it, nothing to link.
 *
 *     dw_writer w;
 *     int err = dw_open(&w, "run.drw", rows, columns);     // 0, or an errno value
 *     for (each step) err = dw_write_floats(&w, cells);    // rows * columns floats, row after row
 *     err = dw_close(&w);
 *     ... then: quadrel -frun.drw -x<rows> -y<columns> -c<colour table>
 *
 * Every function returns 0 or an errno value (EINVAL for bad arguments, ENOSPC, EIO...) and
 * prints nothing. After a failed write the writer keeps its first error and every later call
 * returns it; dw_close always closes the file.
 *
 * A frame is one line of text per row, values separated by one blank. Floats are written in the
 * shortest form that reads back as exactly the same float (whole numbers below 2^24 as integers,
 * others as the shortest "%.1g" to "%.9g" that reads back, its exponent without '+' and leading
 * zeros), infinities as +INF and -INF and
 * a NaN as +NAN, as quadrel's reader takes them. dw_write_ints writes int values as they are.
 * Each frame is flushed to the file once it is whole, so that `quadrel --follow` playing the
 * drawlog while the simulation runs sees whole frames only. The decimal point is always '.',
 * whatever the program's locale.
 */
#ifndef DRAWLOG_WRITER_H
#define DRAWLOG_WRITER_H

#include <errno.h>
#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct dw_writer {
    FILE *file;
    long rows, columns;
    int error; /* the first error, kept */
} dw_writer;

/* The shortest text of v that reads back as v, into buf (at least 32 bytes); returns its length. */
static inline int dw_format_float(float v, char *buf)
{
    if (isnan(v) || isinf(v)) {
        strcpy(buf, isnan(v) ? "+NAN" : v < 0 ? "-INF" : "+INF");
        return 4;
    }
    if (fabsf(v) < 16777216.0f && v == (float)(long)v && !(v == 0 && signbit(v)))
        return snprintf(buf, 32, "%ld", (long)v);
    /* The fewest digits that read back. Where the float's interval is symmetric (all but the
     * powers of two) one more digit reads back too once some number does, so a halving search
     * finds it; a power of two, whose lower half-interval is narrower, is tried digit by digit.
     * 9 digits always read back. */
    unsigned int bits;
    memcpy(&bits, &v, sizeof bits);
    const int power_of_two = (bits & 0x7FFFFFu) == 0;
    int low = 1, digits = 9;
    while (low < digits) {
        const int mid = power_of_two ? low : (low + digits) / 2;
        snprintf(buf, 32, "%.*g", mid, (double)v);
        /* Read back with the same locale the text was written in. */
        float back = strtof(buf, NULL);
        if (memcmp(&back, &v, sizeof v) == 0) digits = mid;
        else low = mid + 1;
    }
    int n = snprintf(buf, 32, "%.*g", digits, (double)v);
    char *e = strchr(buf, 'e');
    if (e) {
        const int exponent = atoi(e + 1);
        /* The exponent without its '+' and leading zeros: "1e-05" is "1e-5", "1e+10" "1e10". */
        char *to = e + 1, *from = e + 1;
        if (*from == '+') ++from;
        else if (*from == '-') *to++ = *from++;
        while (from[0] == '0' && from[1]) ++from;
        memmove(to, from, strlen(from) + 1);
        n = (int)strlen(buf);
        /* More digits may be shorter without the exponent ("123456792", not "1.2345679e8"). */
        if (exponent >= digits && exponent < 9) {
            char fixed[32];
            int m = snprintf(fixed, sizeof fixed, "%.*g", exponent + 1, (double)v);
            if (m < n) {
                strcpy(buf, fixed);
                n = m;
            }
        }
    }
    const char point = localeconv()->decimal_point[0];
    if (point != '.')
        for (char *c = buf; *c; ++c)
            if (*c == point) *c = '.';
    return n;
}

static inline int dw_open(dw_writer *w, const char *path, long rows, long columns)
{
    if (!w) return EINVAL;
    w->file = NULL, w->rows = rows, w->columns = columns, w->error = 0;
    /* quadrel reads frames of -x rows and -y columns, each at most 32767. */
    if (!path || rows < 1 || columns < 1 || rows > 32767 || columns > 32767) return w->error = EINVAL;
    w->file = fopen(path, "w");
    if (!w->file) return w->error = errno ? errno : EIO;
    return 0;
}

/* The end of a frame: the buffered text goes to the file. */
static inline int dw_end_frame(dw_writer *w)
{
    errno = 0;
    if (fflush(w->file) != 0 || ferror(w->file)) w->error = errno ? errno : EIO;
    return w->error;
}

static inline int dw_write_floats(dw_writer *w, const float *values)
{
    if (!w || !w->file || !values) return w && w->error ? w->error : EINVAL;
    if (w->error) return w->error;
    char text[32];
    for (long i = 0; i < w->rows; ++i)
        for (long j = 0; j < w->columns; ++j) {
            int n = dw_format_float(values[i * w->columns + j], text);
            text[n] = j + 1 < w->columns ? ' ' : '\n';
            fwrite(text, 1, (size_t)n + 1, w->file);
        }
    return dw_end_frame(w);
}

static inline int dw_write_ints(dw_writer *w, const int *values)
{
    if (!w || !w->file || !values) return w && w->error ? w->error : EINVAL;
    if (w->error) return w->error;
    for (long i = 0; i < w->rows; ++i)
        for (long j = 0; j < w->columns; ++j)
            fprintf(w->file, j + 1 < w->columns ? "%d " : "%d\n", values[i * w->columns + j]);
    return dw_end_frame(w);
}

static inline int dw_close(dw_writer *w)
{
    if (!w || !w->file) return w && w->error ? w->error : EINVAL;
    errno = 0;
    int failed = fclose(w->file) != 0;
    w->file = NULL;
    if (failed && !w->error) w->error = errno ? errno : EIO;
    return w->error;
}

#endif
