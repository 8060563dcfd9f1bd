// drawlog_tool: reads a drawlog frame by frame through mtx_read_datos, for process-level tests.
//     drawlog_tool FILE ROWS COLUMNS
// Prints each frame on one line ("frame K: v v v | v v v", values with %g), then
// "frames: N". Messages of the matrix operations and their exit statuses come through unchanged.
#include <cstdio>
#include <cstdlib>

#include "grilla.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: drawlog_tool FILE ROWS COLUMNS\n");
        return 2;
    }
    txt_stream *f = txt_open(argv[1]);
    if (!f) {
        printf("cannot open %s\n", argv[1]);
        return 2;
    }
    int16_t rows = (int16_t)atoi(argv[2]), cols = (int16_t)atoi(argv[3]);
    int frames = 0;
    matrix *m;
    while ((m = mtx_read_datos(f, rows, cols)) != NULL) {
        printf("frame %d:", ++frames);
        for (unsigned i = 1; i <= m->Filas; ++i) {
            if (i > 1) printf(" |");
            for (unsigned j = 1; j <= m->Columnas; ++j) printf(" %g", (double)mtx_get(m, (uint16_t)i, (uint16_t)j));
        }
        printf("\n");
        mtx_drop(m);
    }
    printf("frames: %d\n", frames);
    txt_close(f);
    return 0;
}
