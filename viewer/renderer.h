// renderer.h: draws one lattice frame on the screen, every cell a block of ESCALA x ESCALA
// pixels in the colour its value gets from COLORES, at a pitch of ESCALA + VERGRILLA pixels.
//
//     vg_number_frame(n);  VerGrilla(frame);   // cell (i, j) from x = j*p, y = i*p; gap and edge
//                                              // pixels untouched
#pragma once

#include <cstddef>
#include <cstdint>

#include "grilla.h"

void VerGrilla(matrix *grilla);

// A frame whose values are all whole numbers from 0 to 255, each kept as its byte: row i (from 0)
// at values + i * stride, of `columns` bytes. Drawn as VerGrilla draws the matrix of those values
// (the colour of each byte is clr_match of its number), with the same pixels.
struct vg_cells {
    uint16_t rows, columns;
    size_t stride;
    const uint8_t *values;
};
void vg_draw_cells(const vg_cells *cells);

// The frame drawn next is frame `frame` of the drawlog (from 1): its cells that match no entry
// of the colour table are noted (clr_note_misses), once for each number however often it is
// drawn. A frame drawn without a number is not noted. A NaN cell takes clr_nan_color when it is
// set, numbered or not.
void vg_number_frame(int64_t frame);
// Every frame number uncounted again (for the tests).
void vg_forget_frames(void);

// Draws with the plain loops even where the processor has AVX2 (true), or with the widest it has
// (false, the default): for the tests and the benchmark, which compare the two.
void vg_set_plain(bool plain);
// The plain loops are drawn with: vg_set_plain(true), or QUADREL_PLAIN=1 in the environment.
bool vg_uses_plain(void);
