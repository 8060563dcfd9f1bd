/* writer_probe: drives drawlog_writer.h (compiled as C) for the writers' tests.
 *     writer_probe floats VALUES OUT ROWS COLUMNS   frames of the little-endian float32 values in
 *                                                   the file VALUES, through dw_write_floats
 *     writer_probe ints VALUES OUT ROWS COLUMNS     the same with int32 values, dw_write_ints
 *     writer_probe errors DIR                       the errors returned, one "name: value" a line
 * Prints "frames: N" after writing (and a line for any frame not wholly in the file once
 * written); a returned error as "error: N" with status 1.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "drawlog_writer.h"

/* The line ends in the file as another process would see them now. */
static long lines_on_disk(const char *path)
{
    FILE *f = fopen(path, "rb");
    long n = 0;
    int c;
    if (!f) return -1;
    while ((c = getc(f)) != EOF) n += c == '\n';
    fclose(f);
    return n;
}

static int probe_errors(const char *dir)
{
    char path[4096];
    dw_writer w;
    snprintf(path, sizeof path, "%s/no such folder/run.drw", dir);
    printf("open in a missing folder: %s\n", dw_open(&w, path, 2, 2) == ENOENT ? "ENOENT" : "other");
    printf("zero rows: %s\n", dw_open(&w, "unused.drw", 0, 2) == EINVAL ? "EINVAL" : "other");
    printf("too many columns: %s\n", dw_open(&w, "unused.drw", 2, 32768) == EINVAL ? "EINVAL" : "other");
    float f[4] = {1, 2, 3, 4};
    printf("write on a writer never opened: %s\n", dw_write_floats(&w, f) == EINVAL ? "EINVAL" : "other");
    snprintf(path, sizeof path, "%s/closed.drw", dir);
    int opened = dw_open(&w, path, 2, 2), closed = dw_close(&w);
    printf("open, close: %d %d\n", opened, closed);
    printf("write after close: %s\n", dw_write_floats(&w, f) == EINVAL ? "EINVAL" : "other");
    printf("close twice: %s\n", dw_close(&w) == EINVAL ? "EINVAL" : "other");
    /* A full device: the frame's flush fails and the error stays. */
    opened = dw_open(&w, "/dev/full", 2, 2);
    int n[4] = {1, 2, 3, 4};
    int first = dw_write_floats(&w, f), second = dw_write_ints(&w, n);
    closed = dw_close(&w);
    printf("full device: %d %s %s %s\n", opened, first == ENOSPC ? "ENOSPC" : "other",
           second == ENOSPC ? "ENOSPC" : "other", closed == ENOSPC ? "ENOSPC" : "other");
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && !strcmp(argv[1], "errors")) return probe_errors(argv[2]);
    if (argc != 6) {
        fprintf(stderr, "usage: writer_probe floats|ints VALUES OUT ROWS COLUMNS | errors DIR\n");
        return 2;
    }
    const int ints = !strcmp(argv[1], "ints");
    const long rows = atol(argv[4]), columns = atol(argv[5]);
    FILE *in = fopen(argv[2], "rb");
    if (!in) return 2;
    void *values = malloc((size_t)(rows * columns) * 4);   /* floats or ints, as fread fills it */
    dw_writer w;
    int err = dw_open(&w, argv[3], rows, columns);
    long frames = 0;
    while (!err && fread(values, 4, (size_t)(rows * columns), in) == (size_t)(rows * columns)) {
        err = ints ? dw_write_ints(&w, (const int *)values) : dw_write_floats(&w, (const float *)values);
        ++frames;
        if (!err && lines_on_disk(argv[3]) != frames * rows) printf("frame %ld was not whole in the file\n", frames);
    }
    int closed = dw_close(&w);
    if (!err) err = closed;
    fclose(in);
    free(values);
    if (err) {
        printf("error: %d\n", err);
        return 1;
    }
    printf("frames: %ld\n", frames);
    return 0;
}
