// grilla.h: the lattice module: run-setting globals, the matrix record and its operations,
// the drawlog frame reader, whole-matrix text files, copy and printing.
//
// A matrix is a table of 32-bit floats with 1-based, range-tested access. Operations never
// return an error: each one succeeds or prints its message on standard output and ends the
// process (status -1, seen as 255). The frame reader's null result at the end of the drawlog is
// the only empty result.
//
// Usage:
//     txt_stream *f = txt_open("salidaF.drw");        // see text_stream.h; NULL if not opened
//     matrix *m;
//     while ((m = mtx_read_datos(f, LIMX, LIMY)) != NULL) { ...mtx_get(m, i, j)...; mtx_drop(m); }
//     txt_close(f);
#pragma once

#include <cstddef>
#include <cstdint>

#include "text_stream.h"

// Run settings (defaults 100, 100, 1, 0).
extern int16_t LIMX, LIMY, ESCALA, VERGRILLA;

struct matrix {
    uint16_t Filas, Columnas, ColExt;
    float **Datos;
};

matrix *mtx_new(uint16_t Filas, uint16_t Columnas);
matrix *mtx_new_ext(uint16_t Filas, uint16_t Columnas, uint16_t ColExt);
void mtx_drop(matrix *m);
// The same as mtx_new / mtx_new_ext, but NULL instead of ending the process when the matrix
// cannot be had (a zero count, or not enough memory); nothing is left allocated then.
matrix *mtx_try_new(uint16_t Filas, uint16_t Columnas);
matrix *mtx_try_new_ext(uint16_t Filas, uint16_t Columnas, uint16_t ColExt);
// mtx_try_new whose elements are left unset: for a reader that stores every element before the
// matrix is seen (the frame reader, which drops a frame it does not finish). One of the matrices
// of that shape dropped last may serve it, blocks and all (as many small ones are kept as a
// reader holds at once, up to 16 MiB; of larger ones the last two, up to 512 MiB and an eighth
// of the machine's memory).
matrix *mtx_try_new_unset(uint16_t Filas, uint16_t Columnas);
// Frees the dropped matrices kept for mtx_try_new_unset (done at exit, and before a matrix the
// allocator refused is asked for again); mtx_kept_count says how many there are.
void mtx_give_back_kept(void);
long mtx_kept_count(void);
// The message with which mtx_new ends the process.
extern const char mtx_alloc_message[];
// Matrices made and not yet dropped, for leak checks.
long mtx_live(void);
void mtx_set(matrix *m, uint16_t Fila, uint16_t Columna, float Valor);
// mtx_set(m, Fila, Columna + k, v[k]) for k from 0 to n - 1, in that order: the same stores and,
// at the first element out of range, the same failure.
void mtx_set_run(matrix *m, uint16_t Fila, unsigned Columna, const float *v, unsigned n);
float mtx_get(const matrix *m, uint16_t Fila, uint16_t Columna);
matrix *mtx_read_datos(txt_stream *f, int16_t iFilas, int16_t iColumnas);
// What the frame reader notices of a drawlog's shape, kept from frame to frame: zero it before
// the first. The counts of values on the first lines that hold any are taken while the first
// frames are read (value by value, so only until layout_known).
enum { DRW_LAYOUT_LINES = 4 };
struct drw_shape {
    uint64_t cut;                            // values read of a frame the end of the data cut short
    uint64_t line_values[DRW_LAYOUT_LINES];  // values on each of the first lines (blank ones left out)
    unsigned lines;                          // lines counted
    uint64_t current;                        // values on the line being read
    bool layout_known;                       // the counting is over: enough lines, or the data ended
    float line_first[DRW_LAYOUT_LINES];      // the first value of each of those lines
    long first_line;                         // the line of the first value (0 before it is read)
    bool stopped;                            // reading stopped before the data's end: text that cannot
                                             // begin a number, a read or decoding error (its line written)
    uint64_t frames;                         // whole frames read
    uint64_t midline_frame;                  // the first frame whose last value a later one followed on
                                             // its line (0: none)
    bool shift_told;                         // the line about shifted frames was written (once a run)
};
// mtx_read_datos that also fills *shape (when not null): cut is 0 unless the call returns NULL
// because the end of the data came inside the frame. The line structure is watched meanwhile:
// once the first lines are counted and hold one count of values that makes a frame whole lines,
// the first frame that ends inside a line (a summary line between frames, a number read as two)
// gets one line on standard error naming the first line whose count differs, and a first line
// that alone differs (a header line) gets it at once; once per shape.
matrix *mtx_read_frame(txt_stream *f, int16_t iFilas, int16_t iColumnas, drw_shape *shape);
// Up to `want` frames, read as that many calls of mtx_read_frame would read them, stopping at the
// first call that gives none: out[0..n) are the frames, n is returned, and ends[k] (when ends is
// not null) is where the stream stood just after frame k (txt_tell). n < want: the call after the
// last frame returned NULL (the end of the drawlog), with its effects (the warning, shape->cut) as
// mtx_read_frame's. The stream then stands where those calls would have left it.
// Frames too small to be read on threads alone are read on them together (drw_set_parallel)
// when the `want` frames add up to a large frame's values and the first lines are counted
// already; the stream's block then grows as for a large frame, and the carriage returns that
// a block drops count as read in txt_tell, so ends[k] are those of mtx_read_frame calls on a
// stream with that block.
unsigned mtx_read_frames(txt_stream *f, int16_t iFilas, int16_t iColumnas, matrix **out, uint64_t *ends,
                         unsigned want, drw_shape *shape);
// The next frame as mtx_read_frame reads it, for a reader that hands frames to another processor
// to draw: 1 with its values as bytes in cells (row i at cells + i * stride; cells on a 64-byte
// boundary, stride a multiple of 64 of at least the columns; the bytes past a row's last are
// zeros) when every value is a whole number of 0..255; 2 with the frame as a matrix in *frame
// otherwise; 0 where mtx_read_frame would return NULL, with its effects. The bytes are written
// with stores that bypass this processor's caches: fence them (_mm_sfence) before another
// thread reads them. Frames that threads would read, or read while the first lines are counted,
// come as matrices.
int mtx_read_frame_cells(txt_stream *f, int16_t iFilas, int16_t iColumnas, uint8_t *cells, size_t stride,
                         drw_shape *shape, matrix **frame);
// Whether mtx_read_frames would read `want` frames on threads now, judged by the text in the
// stream's block (a block is read first if none is held): a reader that hands frames to another
// thread gains from batches only then.
bool mtx_frames_read_together(txt_stream *f, int16_t iFilas, int16_t iColumnas, unsigned want);
// Frames of at least min_values values are read on threads (read_threads.h), in parts of at least
// part_bytes bytes of a block, on `threads` threads (0: QUADREL_THREADS or the processors). Tests
// and fuzzing make small frames take that way; zeros restore the defaults (100,000 values, 16 KiB).
void drw_set_parallel(uint64_t min_values, size_t part_bytes, int threads);
// The calling thread's reads leave n of those threads to other work (at least one reads): a
// thread that reads frames while another draws them leaves that one a processor.
void drw_leave_threads(int n);
// Values read on threads so far, in every frame (tests tell by it that the threads were used).
uint64_t drw_threaded_values(void);
// The line on standard error for a drawlog that ends inside a frame: `values` of the rows x
// columns were read of frame number `frame`, after `played` frames were played.
void drw_warn_cut(txt_stream *f, uint64_t values, int16_t rows, int16_t columns, int64_t frame, int64_t played);
// Once shape->layout_known: when every one of the first lines (at least two; or, when the first
// alone differs, a header line, the three after it) holds the same count of values, and that
// count is neither the columns asked for nor a whole frame, one hint line on standard error with
// the count seen (the usual cause of a scrambled picture; one more than the columns, the lines
// beginning with values that count up by one: an index column).
void drw_hint_layout(const drw_shape *shape, txt_stream *f, int16_t rows, int16_t columns);
matrix *mtx_read_from_file(const char *FileName);
matrix *mtx_read_from_file_extended(const char *FileName);
void mtx_write_to_file(const char *FileName, const matrix *m);
void mtx_print(const matrix *m);
matrix *mtx_copy(const matrix *m);
void Ini(void);
