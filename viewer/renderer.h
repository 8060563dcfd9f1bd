// renderer.h: draws one lattice frame on the screen, every cell a block of ESCALA x ESCALA
// pixels in the colour its value gets from COLORES, at a pitch of ESCALA + VERGRILLA pixels.
//
//     VerGrilla(frame);   // cell (i, j) from x = j*p, y = i*p; gap and edge pixels untouched
#pragma once

#include "grilla.h"

void VerGrilla(matrix *grilla);
