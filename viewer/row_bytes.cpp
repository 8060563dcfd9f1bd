// row_bytes.cpp: a frame's rows written again past the writer's caches (see row_bytes.h): as
// bytes by one of three kinds of instructions (plain, AVX2, AVX-512: the widest the processor
// has, or the plain one with QUADREL_PLAIN=1), or as floats.
#include "row_bytes.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "env.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// n floats from src to dst with stores that leave no copy of the lines in this processor's
// caches (and take none from another's first). The caller fences them before they are seen.
void rwb_copy_past_cache(float *dst, const float *src, unsigned n)
{
#if defined(__x86_64__)
    unsigned k = 0;
    int32_t bits;
    for (; k < n && ((uintptr_t)(dst + k) & 15) != 0; ++k) {
        memcpy(&bits, src + k, 4);
        _mm_stream_si32((int *)(dst + k), bits);
    }
    for (; k + 8 <= n; k += 8) {
        _mm_stream_ps(dst + k, _mm_loadu_ps(src + k));
        _mm_stream_ps(dst + k + 4, _mm_loadu_ps(src + k + 4));
    }
    for (; k < n; ++k) {
        memcpy(&bits, src + k, 4);
        _mm_stream_si32((int *)(dst + k), bits);
    }
#else
    memcpy(dst, src, (size_t)n * sizeof(float));
#endif
}

// Whether v[0..n) are whole numbers from 0 to 255 (-0.0 is not: a frame that holds it is copied
// as floats, as read); then they are stored as bytes in out[0..n), and the row's padding after
// them with zeros.
bool rwb_bytes_plain(const float *v, unsigned n, uint8_t *out, size_t stride)
{
    for (unsigned k = 0; k < n; ++k) {
        const float x = v[k];
        if (!(x >= 0.0f && x <= 255.0f) || (float)(int)x != x || std::signbit(x)) return false;
        out[k] = (uint8_t)(int)x;
    }
    memset(out + n, 0, stride - n);
    return true;
}

#if defined(__x86_64__)
// The same, 32 values at a time, stored with stores that bypass the caches (out on a 32-byte
// boundary, stride a multiple of 32).
// Eight values converted (truncated), converted back and compared bit for bit: a value that is
// not a whole number, NaN, -0 or out of 0..255 leaves a lane of *bad set.
__attribute__((target("avx2"), always_inline)) inline __m256i rwb_whole8(const float *p, __m256i *bad)
{
    const __m256i top = _mm256_set1_epi32(255);
    const __m256 x = _mm256_loadu_ps(p);
    const __m256i i = _mm256_cvttps_epi32(x);
    const __m256 back = _mm256_cvtepi32_ps(i);
    *bad = _mm256_or_si256(*bad, _mm256_xor_si256(_mm256_castps_si256(back), _mm256_castps_si256(x)));
    *bad = _mm256_or_si256(*bad, _mm256_xor_si256(_mm256_max_epu32(i, top), top));
    return i;
}

__attribute__((target("avx2"))) bool rwb_bytes_avx2(const float *v, unsigned n, uint8_t *out, size_t stride)
{
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    unsigned k = 0;
    __m256i bad = _mm256_setzero_si256();
    if (n < 32) {
        alignas(32) uint8_t last[32];
        if (!rwb_bytes_plain(v, n, last, 32)) return false;
        _mm256_stream_si256((__m256i *)out, _mm256_load_si256((const __m256i *)last));
        k = 32;
    }
    // 32 values to 32 bytes (in range, so that the saturating packs keep each value).
    auto bytes32 = [order](const float *p, __m256i *bad) __attribute__((target("avx2"))) {
        const __m256i a = rwb_whole8(p, bad), b = rwb_whole8(p + 8, bad), c = rwb_whole8(p + 16, bad), d = rwb_whole8(p + 24, bad);
        return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d)), order);
    };
    for (; k + 32 <= n; k += 32) _mm256_stream_si256((__m256i *)(out + k), bytes32(v + k, &bad));
    if (k < n) {
        // The row's last 32 values, moved down to their place after the bytes already stored
        // (through memory: zeros follow them).
        alignas(32) uint8_t last[64] = {};
        _mm256_store_si256((__m256i *)last, bytes32(v + n - 32, &bad));
        _mm256_stream_si256((__m256i *)(out + k), _mm256_loadu_si256((const __m256i *)(last + 32 - (n - k))));
        k += 32;
    }
    if (!_mm256_testz_si256(bad, bad)) return false;
    for (; k < stride; k += 32) _mm256_stream_si256((__m256i *)(out + k), _mm256_setzero_si256());
    return true;
}

// The same, 16 values at a time with AVX-512 (the row's last ones by a masked load, the lanes
// past it 0).
// 16 values as 16 bytes: a value that is not one of 0..255 (its number converted back differs
// in a bit, or the number has bits above the low 8) sets bits of *bad. -0.0 is one of them: such
// a frame is copied as floats instead.
__attribute__((target("avx512f"), always_inline)) inline __m128i rwb_bytes16(__m512 x, __m512i *bad)
{
    const __m512i i = _mm512_cvttps_epu32(x), high = _mm512_set1_epi32(~255);
    const __m512i differs = _mm512_xor_si512(_mm512_castps_si512(_mm512_cvtepu32_ps(i)), _mm512_castps_si512(x));
    *bad = _mm512_ternarylogic_epi32(*bad, differs, _mm512_and_si512(i, high), 0xfe);   // a | b | c
    return _mm512_cvtusepi32_epi8(i);
}

// Whole lines of 64 bytes at a time, stored past the caches (out on a 64-byte boundary).
__attribute__((target("avx512f"))) bool rwb_bytes_avx512(const float *v, unsigned n, uint8_t *out, size_t stride)
{
    __m512i bad0 = _mm512_setzero_si512(), bad1 = _mm512_setzero_si512();
    unsigned k = 0;
    for (; k + 64 <= n; k += 64) {
        __m512i line = _mm512_castsi128_si512(rwb_bytes16(_mm512_loadu_ps(v + k), &bad0));
        line = _mm512_inserti32x4(line, rwb_bytes16(_mm512_loadu_ps(v + k + 16), &bad1), 1);
        line = _mm512_inserti32x4(line, rwb_bytes16(_mm512_loadu_ps(v + k + 32), &bad0), 2);
        line = _mm512_inserti32x4(line, rwb_bytes16(_mm512_loadu_ps(v + k + 48), &bad1), 3);
        _mm512_stream_si512((__m512i *)(out + k), line);
    }
    for (; k < n; k += 16) {
        const __mmask16 lanes = n - k >= 16 ? (__mmask16)0xffff : (__mmask16)((1u << (n - k)) - 1);
        _mm_stream_si128((__m128i *)(out + k), rwb_bytes16(_mm512_maskz_loadu_ps(lanes, v + k), &bad0));
    }
    for (; k < stride; k += 16) _mm_stream_si128((__m128i *)(out + k), _mm_setzero_si128());
    return _mm512_test_epi32_mask(_mm512_or_si512(bad0, bad1), _mm512_or_si512(bad0, bad1)) == 0;
}
#endif

using rwb_row_fn = bool (*)(const float *v, unsigned n, uint8_t *out, size_t stride);

// The row conversion of a kind, null when the processor lacks it.
rwb_row_fn rwb_row_function(rwb_kind kind)
{
    switch (kind) {
    case RWB_PLAIN: return rwb_bytes_plain;
#if defined(__x86_64__)
    case RWB_AVX2: return __builtin_cpu_supports("avx2") ? rwb_bytes_avx2 : nullptr;
    case RWB_AVX512: return __builtin_cpu_supports("avx512f") ? rwb_bytes_avx512 : nullptr;
#endif
    default: return nullptr;
    }
}

rwb_kind rwb_kind_for_cells(void)
{
    static const rwb_kind widest = [] {
        for (rwb_kind kind : {RWB_AVX512, RWB_AVX2})
            if (rwb_row_function(kind)) return kind;
        return RWB_PLAIN;
    }();
    return env_plain() ? RWB_PLAIN : widest;
}

} // namespace

rwb_kind rwb_cells_kind(void)
{
    return rwb_kind_for_cells();
}

int rwb_row_to_bytes(rwb_kind kind, const float *v, unsigned n, uint8_t *out, size_t stride)
{
    const rwb_row_fn row_bytes = rwb_row_function(kind);
    if (!row_bytes) return -1;
    const bool whole = row_bytes(v, n, out, stride);
    rwb_fence(); // the stores past the caches are seen by the caller
    return whole ? 1 : 0;
}

bool rwb_frame_to_cells(const matrix *m, vg_cells *c)
{
    const rwb_row_fn row_bytes = rwb_row_function(rwb_kind_for_cells());
    uint8_t *out = (uint8_t *)c->values;
    for (unsigned i = 0; i < m->Filas; ++i)
        if (!row_bytes(m->Datos[i], m->Columnas, out + i * c->stride, c->stride)) return false;
    return true;
}

void rwb_copy_frame(matrix *dst, const matrix *src)
{
    for (unsigned i = 0; i < src->Filas; ++i) rwb_copy_past_cache(dst->Datos[i], src->Datos[i], src->Columnas);
}
