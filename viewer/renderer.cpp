// renderer.cpp: VerGrilla, the drawing of one frame.
//
// Rows 1..LIMX, columns 1..LIMY, one mtx_get and one colour match per cell, then its block on
// the screen: one store per pixel for one-pixel cells, else each row of the block filled at
// once with the byte putpixel would store. Positions are computed wide, so a lattice larger than
// the screen is clipped and never wraps back onto it.
#include "renderer.h"

#include "colour_table.h"
#include "graphics.h"

#include <cstring>

namespace {

// n pixels of colour c from dst on (n >= 1), in a few wide stores (the last one overlapping
// where n is not a multiple of their width) rather than a store per pixel.
inline void fill_span(uint8_t *dst, uint8_t c, int n)
{
    if (n >= 8) {
        const uint64_t v = 0x0101010101010101ull * c;
        int s = 0;
        for (; s + 8 <= n; s += 8) memcpy(dst + s, &v, 8);
        if (s < n) memcpy(dst + n - 8, &v, 8);
    } else if (n >= 4) {
        const uint32_t v = 0x01010101u * c;
        memcpy(dst, &v, 4);
        memcpy(dst + n - 4, &v, 4);
    } else {
        for (int s = 0; s < n; ++s) dst[s] = c;
    }
}

// Cells are fetched and matched a run of a row at a time (fixed buffers: nothing is allocated),
// then drawn; the pixels set are the same, in the same order.
enum { VG_RUN = 256 };

// The frame, rows 1..LIMX and columns 1..LIMY, each run of a row coloured by `match_row`.
template <void (*match_row)(const clr_prepared *, const float *, int32_t *, int)>
inline void vg_draw(matrix *grilla, const clr_prepared *table)
{
    alignas(32) float value[VG_RUN];
    alignas(32) int32_t color[VG_RUN];
    const int escala = ESCALA;
    const int64_t p = (int64_t)ESCALA + VERGRILLA;
    const int limy = LIMY;
    // The screen's size, read once: stores into the screen could otherwise be taken to change it.
    const int64_t width = gfx_width, height = gfx_height;
    for (int i = 1; i <= LIMX; ++i) {
        const int64_t y0 = i * p;
        for (int j0 = 1; j0 <= limy; j0 += VG_RUN) {
            const int n = limy - j0 + 1 < VG_RUN ? limy - j0 + 1 : VG_RUN;
            for (int k = 0; k < n; ++k) value[k] = mtx_get(grilla, (uint16_t)i, (uint16_t)(j0 + k));
            for (int k = n; k < VG_RUN && (k & 7); ++k) value[k] = 0.0f;   // the tail of a group of 8
            match_row(table, value, color, n);
            gfx_keep_alive();   // a run's work is bounded: the window stays alive in long frames
            if (y0 >= height) continue;   // every block row of this run lies below the screen
            if (escala == 1) {
                // One pixel per cell, the usual case for large lattices.
                // The row is on the screen and every x below is checked: the byte putpixel stores.
                uint8_t *row = gfx_screen[y0];
                for (int k = 0; k < n; ++k) {
                    const int64_t x0 = (j0 + k) * p;
                    if (x0 >= width) break;   // so do the cells to its right
                    row[x0] = (uint8_t)(color[k] & 15);
                }
                continue;
            }
            for (int k = 0; k < n; ++k) {
                // A block row that lies wholly off the screen would have every pixel dropped by
                // putpixel: it is skipped, and so are the pixels past the right edge.
                const int64_t x0 = (j0 + k) * p;
                if (x0 >= width) break;   // so do the cells to its right
                const int x = (int)x0;
                const uint8_t c = (uint8_t)(color[k] & 15); // the byte putpixel stores
                // Pixels beyond the right edge would be dropped one by one: not visited.
                const int s_end = (int64_t)escala < width - x0 ? escala : (int)(width - x0);
                for (int r = 0; r < escala; ++r) {
                    const int64_t y = y0 + r;
                    if (y >= height) break;
                    fill_span(&gfx_screen[y][x], c, s_end);
                }
            }
        }
    }
}

void vg_draw_plain(matrix *grilla, const clr_prepared *table)
{
    vg_draw<clr_match_row>(grilla, table);
}

#if defined(CLR_HAVE_AVX2)
__attribute__((target("avx2"), flatten)) void vg_draw_avx2(matrix *grilla, const clr_prepared *table)
{
    vg_draw<clr_match_row_avx2>(grilla, table);
}
#endif

} // namespace

void VerGrilla(matrix *grilla)
{
    // The table is put into the form that is quick to scan when it differs from the one the
    // last frame was drawn with (its lookup costs more to build than a small frame to draw).
    static clr_prepared table;
    static colorcell prepared_from[CLR_ENTRIES];
    static bool prepared = false;
    if (!prepared || memcmp(prepared_from, COLORES, sizeof COLORES) != 0) {
        clr_prepare(&table);
        memcpy(prepared_from, COLORES, sizeof COLORES);
        prepared = true;
    }
#if defined(CLR_HAVE_AVX2)
    if (__builtin_cpu_supports("avx2")) {
        vg_draw_avx2(grilla, &table);
        return;
    }
#endif
    vg_draw_plain(grilla, &table);
}
