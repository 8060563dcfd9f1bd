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
// The message with which mtx_new ends the process.
extern const char mtx_alloc_message[];
// Matrices made and not yet dropped, for leak checks.
long mtx_live(void);
void mtx_set(matrix *m, uint16_t Fila, uint16_t Columna, float Valor);
float mtx_get(const matrix *m, uint16_t Fila, uint16_t Columna);
matrix *mtx_read_datos(txt_stream *f, int16_t iFilas, int16_t iColumnas);
matrix *mtx_read_from_file(const char *FileName);
matrix *mtx_read_from_file_extended(const char *FileName);
void mtx_write_to_file(const char *FileName, const matrix *m);
void mtx_print(const matrix *m);
matrix *mtx_copy(const matrix *m);
void Ini(void);
