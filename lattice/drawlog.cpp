// drawlog.cpp: the drawlog frame reader. Each call of mtx_read_datos reads the next frame of
// iFilas x iColumnas values from an open text stream and returns it as a new matrix, or NULL when
// the drawlog has no further frame (its end, or text where no number can begin).
#include "grilla.h"

#include <cstdint>

#include "fail.h"
#include "text_stream.h"

// One line on standard error saying where and why reading stopped early.
static void drw_warn_stop(txt_stream *f)
{
    long line, column;
    txt_where(f, &line, &column);
    txt_stop why;
    txt_describe_stop(f, &why);
    if (why.kind == TXT_STOP_ERROR)
        fail_warn(txt_name(f), line, column, "reading stopped: read error: %s", why.text);
    else
        fail_warn(txt_name(f), line, column, "reading stopped: %s cannot begin a number", why.text);
}

// Values are taken from the stream a batch at a time (txt_read_floats reads the everyday ones);
// each still goes through mtx_set. The value a batch stops at is read alone, with every rule.
enum { DRW_BATCH = 512 };

matrix *mtx_read_datos(txt_stream *f, int16_t iFilas, int16_t iColumnas)
{
    float fDato = 0.0f; // once per call: a lone sign before the first value stores 0.0
    // Negative counts become counts above 32767, as the constructor sees them.
    unsigned filas = (uint16_t)iFilas, columnas = (uint16_t)iColumnas;
    matrix *m = mtx_new((uint16_t)filas, (uint16_t)columnas);
    float batch[DRW_BATCH];
    for (unsigned i = 1; i <= filas; ++i) {
        unsigned j = 1;
        while (j <= columnas) {
            unsigned want = columnas - j + 1 < (unsigned)DRW_BATCH ? columnas - j + 1 : (unsigned)DRW_BATCH;
            unsigned got = (unsigned)txt_read_floats(f, batch, want);
            for (unsigned k = 0; k < got; ++k) mtx_set(m, (uint16_t)i, (uint16_t)(j + k), batch[k]);
            if (got > 0) fDato = batch[got - 1];
            j += got;
            if (got == want) continue;

            float v;
            txt_result r = txt_read_float(f, &v);
            if (r == TXT_OK) {
                // Kept even when the look-ahead that ended it met the end of the file: the last
                // frame of a log written without a final line end is complete.
                fDato = v;
            } else if (txt_eof(f)) {
                // The end of the file inside the frame, or before it: no frame.
                mtx_drop(m);
                return NULL;
            } else if (r == TXT_NONE || txt_error(f)) {
                // Text that cannot begin a number would stop every later read at the same place;
                // the drawlog ends here, with a word on standard error.
                drw_warn_stop(f);
                mtx_drop(m);
                return NULL;
            }
            // TXT_BAD: a lone sign or point was consumed; the value read before it stands.
            mtx_set(m, (uint16_t)i, (uint16_t)j, fDato);
            ++j;
        }
        txt_skip_space(f);
    }
    return m;
}
