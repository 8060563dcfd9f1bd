// row_bytes.h: a frame's rows of floats written again with stores that bypass the writer's caches,
// for the drawing processor to take: as bytes when every value is a whole number of 0..255
// (rwb_frame_to_cells, a quarter of the memory), else as floats (rwb_copy_frame). Pure functions.
//
//     if (!rwb_frame_to_cells(m, cells)) rwb_copy_frame(copy, m);
//     rwb_fence();            // before another thread is told of cells or copy
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "grilla.h"
#include "renderer.h"

// A row of floats as bytes, by one kind of instructions (the one the processor has is used; tests
// compare every kind): 1 and the bytes in out[0..n), zeros after them to out[stride), when every
// value is a whole number of 0..255 (not -0.0); 0 when one is not; -1 when the processor lacks the
// kind. out on a 64-byte boundary, stride a multiple of 64, n >= 1.
enum rwb_kind { RWB_PLAIN, RWB_AVX2, RWB_AVX512 };
int rwb_row_to_bytes(rwb_kind kind, const float *v, unsigned n, uint8_t *out, size_t stride);
// The kind rwb_frame_to_cells uses: the widest the processor has, or the plain one when
// QUADREL_PLAIN=1.
rwb_kind rwb_cells_kind(void);

// The frame as bytes in c (of its shape, c->values on a 64-byte boundary, its stride a multiple of
// 64), by rwb_cells_kind's kind, when every value of it is a whole number from 0 to 255; false
// when one is not (c then holds some rows). No fence: rwb_fence.
bool rwb_frame_to_cells(const matrix *m, vg_cells *c);
// The frame's values into dst, of its shape and without extra columns. No fence: rwb_fence.
void rwb_copy_frame(matrix *dst, const matrix *src);

// The stores past the caches made so far are seen by every other thread after it.
static inline void rwb_fence(void)
{
#if defined(__x86_64__)
    _mm_sfence();
#endif
}
