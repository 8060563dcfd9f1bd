// settings.cpp: the run-setting globals of the lattice module with their defaults, and Ini, which
// loads LIMX, LIMY and ESCALA from "quad.ini" in the current directory.
// Ini ends the process (status -1) when the file cannot be opened; unreadable numbers are skipped.
#include "grilla.h"

#include <cstdint>

#include "fail.h"
#include "text_stream.h"

int16_t LIMX = 100;     // rows of a frame
int16_t LIMY = 100;     // columns of a frame
int16_t ESCALA = 1;     // side in pixels of a cell's block
int16_t VERGRILLA = 0;  // 1: one-pixel gap between cells

void Ini(void)
{
    txt_stream *f = txt_open("quad.ini");
    if (!f) fail_exit(-1, "Ini: Error en lectura de archivo - No se encuentra quad.ini\n");

    // The first number that cannot be read leaves its setting and every later one as they were.
    // Numbers outside the 16-bit range wrap modulo 65536, as a 16-bit store would.
    int16_t *settings[3] = {&LIMX, &LIMY, &ESCALA};
    for (int16_t *setting : settings) {
        int64_t v;
        if (txt_read_int(f, &v) != TXT_OK) break;
        *setting = (int16_t)(uint16_t)v;
    }
    txt_close(f);
}
