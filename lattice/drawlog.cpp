// drawlog.cpp: the drawlog frame reader. Each call of mtx_read_datos reads the next frame of
// iFilas x iColumnas values from an open text stream and returns it as a new matrix, or NULL when
// the drawlog has no further frame (its end, or text where no number can begin). mtx_read_frame
// also tells how many values of a frame cut by the end of the data were read, for the line
// drw_warn_cut writes; drw_hint_layout looks at the first lines for a width other than -y's.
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
        fail_warn(txt_name(f), line, column, "reading stopped: %s cannot begin a number%s", why.text,
                  !f->lenient && txt_lenient_would_read(f) ? " (--lenient accepts it)" : "");
}

// Values are taken from the stream a batch at a time (txt_read_floats reads the everyday ones);
// each still goes through mtx_set. The value a batch stops at is read alone, with every rule.
enum { DRW_BATCH = 512 };

matrix *mtx_read_datos(txt_stream *f, int16_t iFilas, int16_t iColumnas)
{
    return mtx_read_frame(f, iFilas, iColumnas, nullptr);
}

// The layout count: `lf` line ends were passed; a line that held values is complete.
static void drw_count_lines(drw_shape *shape, size_t lf)
{
    if (lf == 0 || shape->current == 0) return;
    shape->line_values[shape->lines++] = shape->current;
    shape->current = 0;
    if (shape->lines == DRW_LAYOUT_LINES) shape->layout_known = true;
}

// The data ended, or reading stopped: the line being read counts if it held values.
static void drw_count_end(drw_shape *shape)
{
    drw_count_lines(shape, 1);
    shape->layout_known = true;
}

matrix *mtx_read_frame(txt_stream *f, int16_t iFilas, int16_t iColumnas, drw_shape *shape)
{
    if (shape) shape->cut = 0;
    float fDato = 0.0f; // once per call: a lone sign before the first value stores 0.0
    // Negative counts become counts above 32767, as the constructor sees them.
    unsigned filas = (uint16_t)iFilas, columnas = (uint16_t)iColumnas;
    matrix *m = mtx_new((uint16_t)filas, (uint16_t)columnas);
    float batch[DRW_BATCH];
    for (unsigned i = 1; i <= filas; ++i) {
        unsigned j = 1;
        while (j <= columnas) {
            // While the first lines are counted, values are taken one at a time with the line
            // ends before them; then a batch at a time.
            const bool counting = shape && !shape->layout_known;
            unsigned want = columnas - j + 1 < (unsigned)DRW_BATCH ? columnas - j + 1 : (unsigned)DRW_BATCH;
            if (counting) {
                drw_count_lines(shape, txt_skip_space_lines(f));
                want = 1;
            }
            unsigned got = (unsigned)txt_read_floats(f, batch, want);
            for (unsigned k = 0; k < got; ++k) mtx_set(m, (uint16_t)i, (uint16_t)(j + k), batch[k]);
            if (got > 0) fDato = batch[got - 1];
            j += got;
            if (counting) shape->current += got;
            if (got == want) continue;

            float v;
            txt_result r = txt_read_float(f, &v);
            if (r == TXT_OK) {
                // Kept even when the look-ahead that ended it met the end of the file: the last
                // frame of a log written without a final line end is complete.
                fDato = v;
            } else if (txt_eof(f)) {
                // The end of the file inside the frame, or before it: no frame.
                if (shape) {
                    shape->cut = (uint64_t)(i - 1) * columnas + (j - 1);
                    if (counting) drw_count_end(shape);
                }
                mtx_drop(m);
                return NULL;
            } else if (r == TXT_NONE || txt_error(f)) {
                // Text that cannot begin a number would stop every later read at the same place;
                // the drawlog ends here, with a word on standard error.
                drw_warn_stop(f);
                if (counting) drw_count_end(shape);
                mtx_drop(m);
                return NULL;
            }
            // TXT_BAD: a lone sign or point was consumed; the value read before it stands.
            mtx_set(m, (uint16_t)i, (uint16_t)j, fDato);
            ++j;
            if (counting) ++shape->current;
        }
        if (shape && !shape->layout_known) drw_count_lines(shape, txt_skip_space_lines(f));
        else txt_skip_space(f);
    }
    return m;
}

void drw_warn_cut(txt_stream *f, uint64_t values, int16_t rows, int16_t columns, int64_t frame, int64_t played)
{
    const unsigned r = (uint16_t)rows, c = (uint16_t)columns;
    long line, column;
    txt_where(f, &line, &column);
    fail_warn(txt_name(f), line, column,
              "the drawlog ends inside frame %lld: %llu of its %llu values (%u rows x %u columns) were read; "
              "%lld %s played",
              (long long)frame, (unsigned long long)values, (unsigned long long)r * c, r, c, (long long)played,
              played == 1 ? "frame was" : "frames were");
}

void drw_hint_layout(const drw_shape *shape, txt_stream *f, int16_t rows, int16_t columns)
{
    if (!shape->layout_known || shape->lines < 2 || rows <= 0 || columns <= 0) return; // one line shows no structure
    const uint64_t width = shape->line_values[0];
    for (unsigned k = 1; k < shape->lines; ++k)
        if (shape->line_values[k] != width) return;
    // A row per line of the asked width, or a whole frame per line, plays as it should.
    if (width == (uint64_t)columns || width == (uint64_t)rows * (uint64_t)columns) return;
    fail_warn(txt_name(f), 0, 0,
              "each of the first %u lines holds %llu values, but -y%d asks for rows of %d; "
              "if the picture looks scrambled, try -y%llu",
              shape->lines, (unsigned long long)width, (int)columns, (int)columns, (unsigned long long)width);
}
