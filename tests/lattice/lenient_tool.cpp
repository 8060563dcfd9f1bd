// lenient_tool: reads a drawlog with --lenient's syntax through mtx_read_frames, WANT frames a
// call with the layout watch, as playback reads; for the process-level tests of the threaded
// reading (QUADREL_THREADS sets the threads).
//     lenient_tool FILE ROWS COLUMNS WANT
// Prints each frame on one line ("frame K: hash H first F last L end E": H the FNV-1a hash of
// its values' bit patterns, E the stream's place after it), then "frames: N at LINE:COLUMN cut
// C stopped S" (the shape's count of a frame cut by the end, and whether reading stopped early);
// the reader's messages and exit statuses come through unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "grilla.h"
#include "text_stream.h"

int main(int argc, char **argv)
{
    if (argc != 5 || atoi(argv[4]) < 1) {
        fprintf(stderr, "usage: lenient_tool FILE ROWS COLUMNS WANT\n");
        return 2;
    }
    txt_stream *f = txt_open(argv[1]);
    if (!f) {
        printf("cannot open %s\n", argv[1]);
        return 2;
    }
    txt_set_lenient(f, TXT_LENIENT_NUMBERS | TXT_LENIENT_SEPARATORS);
    const int16_t rows = (int16_t)atoi(argv[2]), cols = (int16_t)atoi(argv[3]);
    const unsigned want = (unsigned)atoi(argv[4]);
    std::vector<matrix *> out(want);
    std::vector<uint64_t> ends(want);
    drw_shape shape = {};
    unsigned frames = 0;
    for (;;) {
        const unsigned n = mtx_read_frames(f, rows, cols, out.data(), ends.data(), want, &shape);
        for (unsigned k = 0; k < n; ++k) {
            matrix *m = out[k];
            uint64_t h = 1469598103934665603ull;
            for (unsigned i = 1; i <= m->Filas; ++i)
                for (unsigned j = 1; j <= m->Columnas; ++j) {
                    const float v = mtx_get(m, (uint16_t)i, (uint16_t)j);
                    uint32_t b;
                    memcpy(&b, &v, sizeof b);
                    h = (h ^ b) * 1099511628211ull;
                }
            printf("frame %u: hash %016llx first %g last %g end %llu\n", ++frames, (unsigned long long)h,
                   (double)mtx_get(m, 1, 1), (double)mtx_get(m, m->Filas, m->Columnas), (unsigned long long)ends[k]);
            mtx_drop(m);
        }
        if (n < want) break;
    }
    long line, column;
    txt_where(f, &line, &column);
    printf("frames: %u at %ld:%ld cut %llu stopped %d\n", frames, line, column, (unsigned long long)shape.cut,
           (int)shape.stopped);
    txt_close(f);
    return 0;
}
