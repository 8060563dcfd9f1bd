/* forest_fire.c: the Drossel-Schwabl forest fire, written as a drawlog with drawlog_writer.h.
 *
 *     cc -O2 -o forest_fire examples/writers/forest_fire.c -lm && ./forest_fire fire.drw
 *     quadrel -ffire.drw -cfire_color.txt -x130 -y200 -e3
 *     ./forest_fire OUT.drw [ROWS [COLUMNS [FRAMES]]]      (defaults 130 200 300)
 *
 * Each step a burning tree (2) burns out (0), a tree next to a burning one catches fire, lightning
 * sets a tree alight with probability 1/20000 and an empty cell grows a tree with probability
 * 1/50. One frame a step. The colour table (empty black, trees green, fire light red) is written
 * beside the drawlog as fire_color.txt. The drawlog can be played while it is written:
 *     ./forest_fire fire.drw 130 200 100000 & quadrel -ffire.drw -cfire_color.txt -x130 -y200 -e3 --follow
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "drawlog_writer.h"

static uint64_t rng_state = 0x9E3779B97F4A7C15u;

/* A uniform number in [0, 1) (xorshift64*). */
static double uniform(void)
{
    rng_state ^= rng_state >> 12;
    rng_state ^= rng_state << 25;
    rng_state ^= rng_state >> 27;
    return (double)((rng_state * 0x2545F4914F6CDD1Du) >> 11) / 9007199254740992.0;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: forest_fire OUT.drw [ROWS [COLUMNS [FRAMES]]]\n");
        return 2;
    }
    const long rows = argc > 2 ? atol(argv[2]) : 130, columns = argc > 3 ? atol(argv[3]) : 200;
    const long frames = argc > 4 ? atol(argv[4]) : 300;
    const double grow = 1.0 / 50, lightning = 1.0 / 20000;
    if (rows < 1 || columns < 1 || rows > 32767 || columns > 32767 || frames < 1) {
        fprintf(stderr, "forest_fire: ROWS and COLUMNS are 1 to 32767, FRAMES at least 1\n");
        return 2;
    }
    int *now = calloc((size_t)(rows * columns), sizeof *now), *next = calloc((size_t)(rows * columns), sizeof *next);
    if (!now || !next) {
        fprintf(stderr, "forest_fire: out of memory\n");
        return 1;
    }
    for (long k = 0; k < rows * columns; ++k) now[k] = uniform() < 0.5;

    dw_writer w;
    int err = dw_open(&w, argv[1], rows, columns);
    for (long f = 0; f < frames && !err; ++f) {
        for (long i = 0; i < rows; ++i)
            for (long j = 0; j < columns; ++j) {
                const long k = i * columns + j;
                int burning_next_to = (i > 0 && now[k - columns] == 2) || (i + 1 < rows && now[k + columns] == 2) ||
                                      (j > 0 && now[k - 1] == 2) || (j + 1 < columns && now[k + 1] == 2);
                if (now[k] == 2) next[k] = 0;
                else if (now[k] == 1) next[k] = burning_next_to || uniform() < lightning ? 2 : 1;
                else next[k] = uniform() < grow;
            }
        int *t = now;
        now = next, next = t;
        err = dw_write_ints(&w, now);
    }
    int closed = dw_close(&w);
    if (!err) err = closed;
    if (err) {
        fprintf(stderr, "forest_fire: %s: %s\n", argv[1], strerror(err));
        return 1;
    }

    /* The colour table, beside the drawlog. */
    char table[4096];
    const char *slash = strrchr(argv[1], '/');
    snprintf(table, sizeof table, "%.*sfire_color.txt", slash ? (int)(slash - argv[1] + 1) : 0, argv[1]);
    FILE *t = fopen(table, "w");
    if (!t || fputs("[ 0 , 0 ] 0\n[ 1 , 1 ] 2\n[ 2 , 2 ] 12\n", t) < 0 || fclose(t) != 0) {
        fprintf(stderr, "forest_fire: %s: %s\n", table, strerror(errno));
        return 1;
    }
    /* The largest block side that shows the lattice whole on the 640 x 480 screen. */
    long side = 640 / (columns + 1) < 480 / (rows + 1) ? 640 / (columns + 1) : 480 / (rows + 1);
    printf("play it: quadrel -f%s -c%s -x%ld -y%ld -e%ld\n", argv[1], table, rows, columns, side > 0 ? side : 1);
    free(now);
    free(next);
    return 0;
}
