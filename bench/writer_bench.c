/* writer_bench: the C drawlog writer (examples/writers/drawlog_writer.h) beside a plain
 * fprintf("%.9g") loop writing the same floats (exact but not shortest), in the same run.
 *     writer_bench DIR [ROWS COLUMNS FRAMES]      (defaults 1000 1000 5)
 * Prints values a second and bytes of each, and the ratios; the files are written in DIR.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "drawlog_writer.h"

/* Seconds on a clock that setting the system time does not move; its zero is arbitrary, so only
   differences between two calls mean anything. */
static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Size in bytes, found by seeking to the end, or -1 if the file cannot be opened. Main calls it
   after the files are closed, so buffered text is counted too. */
static long file_size(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f) return -1;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fclose(f);
    return n;
}

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 5) {
        fprintf(stderr, "usage: writer_bench DIR [ROWS COLUMNS FRAMES]\n");
        return 2;
    }
    const long rows = argc == 5 ? atol(argv[2]) : 1000, columns = argc == 5 ? atol(argv[3]) : 1000;
    const long frames = argc == 5 ? atol(argv[4]) : 5, n = rows * columns;
    float *values = malloc((size_t)n * sizeof *values);
    int *states = malloc((size_t)n * sizeof *states);
    if (!values || !states) return 1;
    /* A fixed seed, so each run with the same sizes writes the same values. */
    uint32_t s = 14;
    for (long k = 0; k < n; ++k) {   /* reals in [0, 1) of 24 random bits, and states 0..3 */
        s = s * 1664525u + 1013904223u;
        /* The shift leaves at most 16777215, which a float holds exactly, so the division does not
           round and the largest value stays below 1. */
        values[k] = (float)(s >> 8) / 16777216.0f;
        states[k] = (int)(s >> 30);
    }
    char ours[4096], plain[4096], ints[4096];
    snprintf(ours, sizeof ours, "%s/ours.drw", argv[1]);
    snprintf(plain, sizeof plain, "%s/fprintf.drw", argv[1]);
    snprintf(ints, sizeof ints, "%s/ints.drw", argv[1]);

    dw_writer w;
    double t0 = now();
    int err = dw_open(&w, ours, rows, columns);
    for (long f = 0; f < frames && !err; ++f) err = dw_write_floats(&w, values);
    /* Closing is inside the timed stretch, as fclose is for the fprintf loop. */
    if (!err) err = dw_close(&w);
    double t_ours = now() - t0;

    t0 = now();
    FILE *p = fopen(plain, "w");
    if (!p) return 1;
    for (long f = 0; f < frames; ++f) {
        for (long i = 0; i < rows; ++i)
            for (long j = 0; j < columns; ++j) fprintf(p, j + 1 < columns ? "%.9g " : "%.9g\n", (double)values[i * columns + j]);
        /* dw_write_floats flushes after each frame, so this loop does too and both pay the same
           cost. */
        fflush(p);
    }
    fclose(p);
    double t_plain = now() - t0;

    t0 = now();
    /* dw_open sets every field of w again, so the closed writer can be reused; an earlier error
       skips this whole pass. */
    if (!err) err = dw_open(&w, ints, rows, columns);
    for (long f = 0; f < frames && !err; ++f) err = dw_write_ints(&w, states);
    if (!err) err = dw_close(&w);
    double t_ints = now() - t0;
    if (err) {
        fprintf(stderr, "writer_bench: %s\n", strerror(err));
        return 1;
    }

    /* Values written by each of the three passes: 1000 x 1000 x 5 gives 5,000,000 by default. */
    const double count = (double)n * (double)frames;
    printf("C writer, %ld x %ld x %ld floats in [0, 1)\n", rows, columns, frames);
    printf("  dw_write_floats (shortest)  %7.2f Mvalues/s  %10ld bytes\n", count / t_ours / 1e6, file_size(ours));
    printf("  fprintf %%.9g                %7.2f Mvalues/s  %10ld bytes\n", count / t_plain / 1e6, file_size(plain));
    printf("  dw_write_ints (states 0-3)  %7.2f Mvalues/s  %10ld bytes\n", count / t_ints / 1e6, file_size(ints));
    /* Speed is the inverse ratio of times, so above 1 dw_write_floats is faster; size below 1
       means its file is smaller. */
    printf("  shortest / %%.9g: speed %.2f, size %.3f\n", t_plain / t_ours, (double)file_size(ours) / (double)file_size(plain));
    free(values);
    free(states);
    return 0;
}
