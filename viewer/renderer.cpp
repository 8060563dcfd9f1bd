// renderer.cpp: VerGrilla, the drawing of one frame.
//
// Rows 1..LIMX, columns 1..LIMY, each cell's value matched to its colour (a row's values read in
// place; cells whose block lies wholly off the screen skipped, unless the matrix lacks some of
// them, when every cell goes through mtx_get, which ends the run at the first one missing),
// then its block on the screen with the screen's row fills (graphics.h): one store per pixel for
// one-pixel cells (with AVX2, cell states of 0..15 looked up and stored 16 at a time); blocks that
// touch (no gap) as spans of their first pixel row, copied down (with AVX2, blocks of side 2..16
// widened 16 at a time by byte shuffles); blocks with a gap between them as rectangles, so that
// the gap keeps what it held. The plain loops draw the same (vg_set_plain). The pixels set are those
// putpixel would set, with the same bytes. Positions are computed wide, so a lattice larger than
// the screen is clipped and never wraps back onto it. The matching of a run also says whether a
// cell of it matched no entry; only such a run is looked at again, to count its misses for
// vg_number_frame and give NaN its own colour: a run the table covers pays an OR a group of cells.
#include "renderer.h"

#include "colour_table.h"
#include "env.h"
#include "graphics.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// Cells are fetched and matched a run of a row at a time (fixed buffers: nothing is allocated),
// then drawn.
enum { VG_RUN = 256 };
// The window is kept alive (gfx_keep_alive: an interrupt check and a clock read) after about this
// much work: cells matched plus pixels stored. A run at a time would cost as much as drawing
// a small lattice; this is still a small fraction of a millisecond between looks.
const int64_t VG_ALIVE_WORK = (int64_t)1 << 16;

// The code of each byte value of vg_cells (its colour's 16 bits, with CLR_MISS when it matches
// no entry), from the table the last frame was drawn with; and for 0..15, which the AVX2 look-ups
// load into registers (made with it), the low bytes of their colours and whether each misses
// (0xff); and their pixels (the low 4 bits) with 0x80 for a miss, so that one look-up tells both.
int32_t vg_byte_code[256];
alignas(16) uint8_t vg_small_colour[16];
alignas(16) uint8_t vg_small_miss[16];
alignas(16) uint8_t vg_small_pixel[16];

// The frame being drawn: its cells drawn, those that matched no entry, the first of them.
struct vg_tally {
    int64_t cells, missed;
    int32_t row, column;
    float value;
};
vg_tally vg_frame_tally;
int64_t vg_frame_number = 0;   // vg_number_frame's, for the frame being drawn; 0: not counted

// The frame numbers already counted, as sorted, disjoint intervals that do not touch: a frame
// shown again (the player going back) is counted once. Playback in order is one interval.
std::vector<std::pair<int64_t, int64_t>> vg_counted;

// Whether frame n had not been counted; it is from now on.
bool vg_count_once(int64_t n)
{
    auto at = std::lower_bound(vg_counted.begin(), vg_counted.end(), n - 1,
                               [](const std::pair<int64_t, int64_t> &r, int64_t v) { return r.second < v; });
    if (at != vg_counted.end() && at->first <= n && n <= at->second) return false;
    if (at != vg_counted.end() && at->second == n - 1) {
        at->second = n;
        auto next = at + 1;
        if (next != vg_counted.end() && next->first == n + 1) {
            at->second = next->second;
            vg_counted.erase(next);
        }
    } else if (at != vg_counted.end() && at->first == n + 1) {
        at->first = n;
    } else {
        vg_counted.insert(at, {n, n});
    }
    return true;
}

inline void vg_tally_miss(int i, int j, float v)
{
    if (vg_frame_tally.missed++ == 0) vg_frame_tally.row = i, vg_frame_tally.column = j, vg_frame_tally.value = v;
}

// The cells of a run whose colour is 15, once the run's matching said that a value among them
// matched no entry: a NaN takes its own colour when it has one; any other value that matches no
// entry is counted. Cells from column j0 of row i.
__attribute__((noinline, cold)) void vg_check_run(const clr_prepared *t, const float *v, int32_t *color, int n, int i, int j0)
{
    for (int k = 0; k < n; ++k) {
        if (color[k] != CLR_DEFAULT_COLOR) continue;
        if (v[k] != v[k]) {
            if (t->nan_color >= 0) color[k] = t->nan_color;
            else vg_tally_miss(i, j0 + k, v[k]);
        } else if (!t->default_entry || !clr_matches_any(t, v[k])) {
            vg_tally_miss(i, j0 + k, v[k]);
        }
    }
}
// The same for bytes, whose misses are known by value (their colours are not needed).
__attribute__((noinline, cold)) void vg_check_run(const clr_prepared *, const uint8_t *v, int32_t *, int n, int i, int j0)
{
    for (int k = 0; k < n; ++k)
        if (vg_byte_code[v[k]] & CLR_MISS) vg_tally_miss(i, j0 + k, (float)v[k]);
}

// Colours of n bytes, as clr_match_row gives them for their numbers, and whether one of them
// matches no entry.
inline bool vg_match_bytes(const clr_prepared *, const uint8_t *v, int32_t *out, int n)
{
    int32_t seen = 0;
    for (int k = 0; k < n; ++k) {
        const int32_t code = vg_byte_code[v[k]];
        out[k] = clr_code_color(code);
        seen |= code;
    }
    return (seen & CLR_MISS) != 0;
}

#if defined(CLR_HAVE_AVX2)
// The same, 16 bytes at a time looked up in registers when all are below 16 (cell states).
__attribute__((target("avx2"))) inline bool vg_match_bytes_avx2(const clr_prepared *, const uint8_t *v, int32_t *out, int n)
{
    const __m128i lut = _mm_load_si128((const __m128i *)vg_small_colour), high = _mm_set1_epi8((char)0xf0);
    const __m128i miss_lut = _mm_load_si128((const __m128i *)vg_small_miss);
    __m128i missed = _mm_setzero_si128();
    int32_t seen = 0;
    int k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m128i b = _mm_loadu_si128((const __m128i *)(v + k));
        if (!_mm_testz_si128(b, high)) {
            for (int j = k; j < k + 16; ++j) {
                const int32_t code = vg_byte_code[v[j]];
                out[j] = clr_code_color(code);
                seen |= code;
            }
            continue;
        }
        const __m128i c = _mm_shuffle_epi8(lut, b);
        _mm256_storeu_si256((__m256i *)(out + k), _mm256_cvtepu8_epi32(c));
        _mm256_storeu_si256((__m256i *)(out + k + 8), _mm256_cvtepu8_epi32(_mm_srli_si128(c, 8)));
        missed = _mm_or_si128(missed, _mm_shuffle_epi8(miss_lut, b));
    }
    for (; k < n; ++k) {
        const int32_t code = vg_byte_code[v[k]];
        out[k] = clr_code_color(code);
        seen |= code;
    }
    return (seen & CLR_MISS) != 0 || !_mm_testz_si128(missed, missed);
}
#endif

// Where row i (1-based) of the frame's values lies when every cell of it is there (as mtx_get
// finds them); otherwise null, and the row goes through mtx_get.
inline const float *vg_row(const matrix *grilla, int i, int limy)
{
    const bool whole_row = (unsigned)(i - 1) < grilla->Filas && (unsigned)limy <= (unsigned)(grilla->Columnas + grilla->ColExt);
    return whole_row ? grilla->Datos[i - 1] : nullptr;
}
inline const uint8_t *vg_row(const vg_cells *cells, int i, int limy)
{
    const bool whole_row = (unsigned)(i - 1) < cells->rows && (unsigned)limy <= cells->columns;
    return whole_row ? cells->values + (size_t)(i - 1) * cells->stride : nullptr;
}
// A cell of a row that is not whole: mtx_get's value (or its way out); a cell of vg_cells missing,
// 0 (vg_draw_cells is given whole frames).
inline float vg_cell(const matrix *grilla, int i, int j)
{
    return mtx_get(grilla, (uint16_t)i, (uint16_t)j);
}
inline float vg_cell(const vg_cells *, int, int)
{
    return 0.0f;
}

#if defined(CLR_HAVE_AVX2)
// One pixel per cell: the colours of n bytes (the low 4 bits, as putpixel stores them) straight
// into the screen row, 16 at a time looked up in registers when all are below 16. Returns
// whether a byte among them matches no entry.
__attribute__((target("avx2"))) inline bool vg_bytes_to_pixels(uint8_t *dst, const uint8_t *v, int n)
{
    const __m128i lut = _mm_load_si128((const __m128i *)vg_small_pixel), high = _mm_set1_epi8((char)0xf0);
    const __m128i low = _mm_set1_epi8(15);
    __m128i missed = _mm_setzero_si128();
    int32_t seen = 0;
    int k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m128i b = _mm_loadu_si128((const __m128i *)(v + k));
        if (!_mm_testz_si128(b, high)) {
            for (int j = k; j < k + 16; ++j) {
                const int32_t code = vg_byte_code[v[j]];
                dst[j] = (uint8_t)(code & 15);
                seen |= code;
            }
            continue;
        }
        const __m128i pixels = _mm_shuffle_epi8(lut, b);
        _mm_storeu_si128((__m128i *)(dst + k), _mm_and_si128(pixels, low));
        missed = _mm_or_si128(missed, pixels);
    }
    for (; k < n; ++k) {
        const int32_t code = vg_byte_code[v[k]];
        dst[k] = (uint8_t)(code & 15);
        seen |= code;
    }
    return (seen & CLR_MISS) != 0 || !_mm_testz_si128(missed, _mm_set1_epi8((char)0x80));
}

// For blocks of side 2..16 that touch: the byte shuffles that widen 16 cells' colours into their
// first pixel row, side chunks of 16 bytes; byte b of chunk j is the colour of cell (16 j + b) / side.
struct vg_widen_table {
    alignas(16) uint8_t pick[17][16][16];
};
const vg_widen_table vg_widen = [] {
    vg_widen_table t = {};
    for (int side = 2; side <= 16; ++side)
        for (int j = 0; j < side; ++j)
            for (int b = 0; b < 16; ++b) t.pick[side][j][b] = (uint8_t)((16 * j + b) / side);
    return t;
}();

// The first pixel row of 16 touching blocks of side 2..16 at dst (16 * side bytes): their colours
// (the low 4 bits, as putpixel stores them) packed to bytes, then widened by one shuffle a chunk.
__attribute__((target("avx2"))) inline void vg_widen_16(uint8_t *dst, const int32_t *color, int side)
{
    const __m128i low = _mm_set1_epi32(15);
    const __m128i a = _mm_and_si128(_mm_loadu_si128((const __m128i *)color), low);
    const __m128i b = _mm_and_si128(_mm_loadu_si128((const __m128i *)(color + 4)), low);
    const __m128i c = _mm_and_si128(_mm_loadu_si128((const __m128i *)(color + 8)), low);
    const __m128i d = _mm_and_si128(_mm_loadu_si128((const __m128i *)(color + 12)), low);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    const uint8_t (*pick)[16] = vg_widen.pick[side];
    for (int j = 0; j < side; ++j)
        _mm_storeu_si128((__m128i *)(dst + 16 * j), _mm_shuffle_epi8(bytes, _mm_load_si128((const __m128i *)pick[j])));
}
#endif

// The frame, rows 1..LIMX and columns 1..LIMY, each run of a row coloured by `match_row`; with
// Wide (a function built for AVX2), touching blocks of side 2..16 are widened 16 at a time and
// one-pixel cell states stored 16 at a time. Each run's matching tells whether a cell of it
// matched no entry; only then are its cells looked at again (vg_check_run).
template <class Frame, class Cell, bool (*match_row)(const clr_prepared *, const Cell *, int32_t *, int), bool Wide = false>
inline void vg_draw(const Frame *grilla, const clr_prepared *table)
{
    alignas(32) Cell cell[VG_RUN];
    alignas(32) float value[VG_RUN];
    alignas(32) int32_t color[VG_RUN];
    const int escala = ESCALA;
    const int64_t p = (int64_t)ESCALA + VERGRILLA;
    const int limy = LIMY;
    // Without a gap the blocks of a lattice row touch: their first pixel row is drawn as spans
    // and then copied down the block's height, one copy per pixel row.
    const bool touching = VERGRILLA == 0 && escala > 1;
    // The screen's size, read once: stores into the screen could otherwise be taken to change it.
    const int64_t width = gfx_width, height = gfx_height;
    int64_t work = 0;   // since the window was last kept alive
    int64_t drawn = 0;  // cells whose block begins on the screen, for the tally
    for (int i = 1; i <= LIMX; ++i) {
        const int64_t y0 = i * p;
        // The row's values straight from the matrix when every cell of it is there (as mtx_get
        // finds them); otherwise through mtx_get, which ends the run at the first one that is not.
        const Cell *src = vg_row(grilla, i, limy);
        for (int j0 = 1; j0 <= limy; j0 += VG_RUN) {
            int n = limy - j0 + 1 < VG_RUN ? limy - j0 + 1 : VG_RUN;
            const int64_t first_x = j0 * p;
            // A block of side below 1 has no pixels; a run whose block rows lie below the screen,
            // or whose first block begins past its right edge, would have every pixel dropped.
            const bool visible = escala >= 1 && y0 < height && first_x < width;
            // The cells whose block begins on the screen; those to their right are dropped.
            // (A division only for the run that reaches past the edge.)
            const int seen = !visible ? 0 : first_x + (int64_t)(n - 1) * p < width ? n
                                                : (int)std::min<int64_t>(n, (width - first_x + p - 1) / p);
            bool missed = false;   // a cell of the run matched no entry
            if (src) {
                // Values read straight from the matrix cannot fail: cells that draw nothing (off
                // the screen) are neither fetched nor matched, nor are the runs to their right.
                if (!visible) {
                    // The rows below the screen draw nothing: no work, but a look now and then.
                    if ((work += 64) >= VG_ALIVE_WORK) {
                        gfx_keep_alive();
                        work = 0;
                    }
                    break;
                }
                n = seen;
#if defined(CLR_HAVE_AVX2)
                if constexpr (Wide && std::is_same_v<Cell, uint8_t>) {
                    if (escala == 1 && p == 1) {
                        if (__builtin_expect(vg_bytes_to_pixels(gfx_screen[y0] + first_x, src + (j0 - 1), n), 0))
                            vg_check_run(table, src + (j0 - 1), color, n, i, j0);
                        drawn += n;
                        if ((work += 2 * (int64_t)n) >= VG_ALIVE_WORK) {
                            gfx_keep_alive();
                            work = 0;
                        }
                        continue;
                    }
                }
#endif
                // Whole groups of eight are matched in place; the last, partial one from a copy.
                const int whole = n & ~7;
                missed = match_row(table, src + (j0 - 1), color, whole);
                if (whole < n) {
                    for (int k = whole; k < n; ++k) cell[k - whole] = src[j0 - 1 + k];
                    for (int k = n - whole; k < 8; ++k) cell[k] = 0;
                    missed |= match_row(table, cell, color + whole, n - whole);
                }
            } else {
                for (int k = 0; k < n; ++k) value[k] = vg_cell(grilla, i, j0 + k);
                for (int k = n; k < VG_RUN && (k & 7); ++k) value[k] = 0.0f;   // the tail of a group of 8
                if constexpr (std::is_same_v<Cell, float>) missed = match_row(table, value, color, n);
                else missed = clr_match_row(table, value, color, n);
            }
            // One test on the way both ways join: the checks stay out of the drawing's path. (A
            // miss among the cells past the screen's edge finds nothing.)
            if (__builtin_expect(missed, 0)) {
                if (src) vg_check_run(table, src + (j0 - 1), color, n, i, j0);
                else vg_check_run(table, value, color, seen, i, j0);
            }
            drawn += seen;
            // The work between looks is bounded: the window stays alive in long frames.
            work += n + (int64_t)seen * escala * escala;
            if (work >= VG_ALIVE_WORK) {
                gfx_keep_alive();
                work = 0;
            }
            if (!visible) continue;
            uint8_t *row = gfx_screen[y0];
            if (escala == 1 && p == 1) {
                // One pixel per cell, side by side: the usual case for large lattices.
                uint8_t *dst = row + first_x;
                for (int k = 0; k < seen; ++k) dst[k] = (uint8_t)(color[k] & 15);   // the byte putpixel stores
            } else if (escala == 1) {
                for (int k = 0; k < seen; ++k) row[first_x + k * p] = (uint8_t)(color[k] & 15);
            } else if (touching) {
                // The blocks of the run lie side by side up to `end`. A block of up to 8 pixels
                // whose 8 bytes end by then is one 8-byte store: its bytes past the block are
                // stored again by the blocks to its right, drawn after it. The rest exactly.
                int k = 0;
                if (escala <= 16 && seen > 0) {
                    const int64_t last_x = first_x + (int64_t)(seen - 1) * p;
                    const int64_t end = last_x + (escala < width - last_x ? escala : width - last_x);
#if defined(CLR_HAVE_AVX2)
                    // Whole groups of 16 blocks that end by then: their bytes exactly.
                    if constexpr (Wide)
                        for (; k + 16 <= seen && first_x + (k + 16) * p <= end; k += 16)
                            vg_widen_16(row + first_x + k * p, color + k, escala);
#endif
                    for (; escala <= 8 && k < seen && first_x + k * p + 8 <= end; ++k) {
                        const uint64_t v = 0x0101010101010101ull * (uint8_t)(color[k] & 15);
                        memcpy(row + first_x + k * p, &v, 8);
                    }
                }
                for (; k < seen; ++k) {
                    const int64_t x0 = first_x + k * p;
                    gfx_fill_bytes(row + x0, (uint8_t)(color[k] & 15), escala < width - x0 ? escala : width - x0);
                }
            } else {
                for (int k = 0; k < seen; ++k) gfx_fill_rect(first_x + k * p, y0, escala, escala, color[k]);
            }
        }
        if (touching) gfx_repeat_row(p, y0, (int64_t)(limy - 1) * p + escala, escala - 1);
    }
    vg_frame_tally.cells = drawn;
}

void vg_draw_plain(matrix *grilla, const clr_prepared *table)
{
    vg_draw<matrix, float, clr_match_row>(grilla, table);
}

#if defined(CLR_HAVE_AVX2)
__attribute__((target("avx2"), flatten)) void vg_draw_avx2(matrix *grilla, const clr_prepared *table)
{
    vg_draw<matrix, float, clr_match_row_avx2, true>(grilla, table);
}
#endif

// The table in the form that is quick to scan, prepared again when it differs from the one the
// last frame was drawn with (its lookup costs more to build than a small frame to draw).
const clr_prepared *vg_table(void)
{
    static clr_prepared table;
    static colorcell prepared_from[CLR_ENTRIES];
    static int16_t prepared_nan = -1;
    static bool prepared = false;
    if (!prepared || memcmp(prepared_from, COLORES, sizeof COLORES) != 0 || prepared_nan != clr_nan_color) {
        clr_prepare(&table);
        for (int k = 0; k < 256; ++k)
            vg_byte_code[k] = (uint16_t)clr_match((float)k) | (clr_entry_of((float)k) < 0 ? CLR_MISS : 0);
        for (int k = 0; k < 16; ++k) {
            const bool miss = vg_byte_code[k] & CLR_MISS;
            vg_small_colour[k] = (uint8_t)vg_byte_code[k], vg_small_miss[k] = miss ? 0xff : 0;
            vg_small_pixel[k] = (uint8_t)((vg_byte_code[k] & 15) | (miss ? 0x80 : 0));
        }
        memcpy(prepared_from, COLORES, sizeof COLORES);
        prepared_nan = clr_nan_color;
        prepared = true;
    }
    vg_frame_tally = {};
    return &table;
}

// The misses of the frame just drawn, noted once for its number.
void vg_frame_end(void)
{
    const int64_t n = vg_frame_number;
    vg_frame_number = 0;
    if (n <= 0 || !vg_count_once(n)) return;
    const vg_tally &t = vg_frame_tally;
    clr_note_misses(n, t.cells, t.missed, t.row, t.column, t.value);
}

bool vg_plain = false; // vg_set_plain

} // namespace

void vg_set_plain(bool plain)
{
    vg_plain = plain;
}

bool vg_uses_plain(void)
{
    return vg_plain || env_plain();
}

void vg_number_frame(int64_t frame)
{
    vg_frame_number = frame;
}

void vg_forget_frames(void)
{
    vg_counted.clear();
    vg_frame_number = 0;
}

#if defined(CLR_HAVE_AVX2)
static __attribute__((target("avx2"), flatten)) void vg_draw_cells_avx2(const vg_cells *cells, const clr_prepared *table)
{
    vg_draw<vg_cells, uint8_t, vg_match_bytes_avx2, true>(cells, table);
}
#endif

void vg_draw_cells(const vg_cells *cells)
{
    const clr_prepared *table = vg_table();
#if defined(CLR_HAVE_AVX2)
    if (!vg_uses_plain() && __builtin_cpu_supports("avx2")) {
        vg_draw_cells_avx2(cells, table);
        vg_frame_end();
        return;
    }
#endif
    vg_draw<vg_cells, uint8_t, vg_match_bytes>(cells, table);
    vg_frame_end();
}

void VerGrilla(matrix *grilla)
{
    const clr_prepared *table = vg_table();
#if defined(CLR_HAVE_AVX2)
    if (!vg_uses_plain() && __builtin_cpu_supports("avx2")) {
        vg_draw_avx2(grilla, table);
        vg_frame_end();
        return;
    }
#endif
    vg_draw_plain(grilla, table);
    vg_frame_end();
}
