// colour_table_fuzz.cpp: fuzz target for the colour-table loader and colour matching.
// The input's first byte picks a file or a memory stream and its block size; the rest is the
// colour-table file. The table loaded must equal what the reference reads with the field rules
// of "%1s %f %1s %f %1s %d" (each field stored when it converts, a kind only when both brackets
// came from this read, at most 30 entries, the out-of-step reading after a bad field). Then, for
// the bounds, their neighbours, infinities, NaN and values from the input, both matchers must
// give the colour of the highest matching entry by the plain rule, and so do the renderer's row
// matchers (with AVX2 where the processor has it).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "colour_table.h"
#include "fz_hooks.h"
#include "fz_ref.h"
#include "text_stream.h"

static const size_t fz_blocks[8] = {0, 1, 2, 3, 5, 16, 64, 4096};

static int16_t fz_kind(int p1, int p2)
{
    if (p1 == '[' && p2 == ']') return 1;
    if (p1 == '(' && p2 == ')') return 2;
    if (p1 == '[' && p2 == ')') return 3;
    if (p1 == '(' && p2 == ']') return 4;
    return 0;
}

// The reference reading of the whole file into table[].
static void fz_load(fz_ref *r, colorcell table[CLR_ENTRIES])
{
    for (int k = 0; k < CLR_ENTRIES; ++k) table[k] = colorcell{0.0f, 0.0f, 0, 15};
    for (int index = 0; !r->eof && index < CLR_ENTRIES; ++index) {
        colorcell &e = table[index];
        int p1 = fz_ref_char(r);
        if (p1 < 0) continue;
        float v;
        if (fz_ref_float(r, &v) != TXT_OK) continue;
        e.valueinf = v;
        if (fz_ref_char(r) < 0) continue;
        if (fz_ref_float(r, &v) != TXT_OK) continue;
        e.valuesup = v;
        int p2 = fz_ref_char(r);
        if (p2 < 0) continue;
        e.cmp = fz_kind(p1, p2);
        int64_t c;
        if (fz_ref_int(r, &c) == TXT_OK) e.color = (int16_t)(uint16_t)(uint64_t)c;
    }
}

// The plain rule, entry by entry.
static int16_t fz_match(const colorcell table[CLR_ENTRIES], float v)
{
    int16_t color = 15;
    for (int k = 0; k < CLR_ENTRIES; ++k) {
        const colorcell &e = table[k];
        bool in = (e.cmp == 1 && e.valueinf <= v && v <= e.valuesup) || (e.cmp == 2 && e.valueinf < v && v < e.valuesup) ||
                  (e.cmp == 3 && e.valueinf <= v && v < e.valuesup) || (e.cmp == 4 && e.valueinf < v && v <= e.valuesup);
        if (in) color = e.color;
    }
    return color;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    uint8_t mode = data[0];
    const uint8_t *text = data + 1;
    size_t len = size - 1;

    clr_reset();
    for (const colorcell &e : COLORES)
        FZ_CHECK(e.valueinf == 0.0f && e.valuesup == 0.0f && e.cmp == 0 && e.color == 15, "reset state");
    if (mode & 0x80) {
        const char *path = fz_scratch_path("color.txt");
        FILE *f = fopen(path, "wb");
        if (!f) return 0;
        bool ok = fwrite(text, 1, len, f) == len;
        if (fclose(f) != 0 || !ok) return 0;
        fz_end end;
        FZ_CHECK(fz_call([&] { clr_load(path); }, &end), "the loader ended the program on a readable file");
    } else {
        txt_stream *s = txt_open_memory_sized(text, len, "color.txt", fz_blocks[mode & 7]);
        FZ_CHECK(s, "stream not opened");
        clr_load_stream(s);
        txt_close(s);
    }

    colorcell want[CLR_ENTRIES];
    fz_ref r = fz_ref_make(text, len);
    fz_load(&r, want);
    for (int k = 0; k < CLR_ENTRIES; ++k) {
        FZ_CHECK(fz_same_float(COLORES[k].valueinf, want[k].valueinf), "lower bound differs from the reference");
        FZ_CHECK(fz_same_float(COLORES[k].valuesup, want[k].valuesup), "upper bound differs from the reference");
        FZ_CHECK(COLORES[k].cmp == want[k].cmp, "interval kind differs from the reference");
        FZ_CHECK(COLORES[k].color == want[k].color, "colour differs from the reference");
    }

    // Probe values: every bound, its neighbours, the specials, and the input's bytes as floats.
    std::vector<float> probes = {0.0f, -0.0f, 1.0f, -1.0f, std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max()};
    for (const colorcell &e : want)
        for (float b : {e.valueinf, e.valuesup}) {
            probes.push_back(b);
            probes.push_back(std::nextafter(b, std::numeric_limits<float>::infinity()));
            probes.push_back(std::nextafter(b, -std::numeric_limits<float>::infinity()));
        }
    for (size_t k = 0; k + 4 <= len && probes.size() < 400; k += 4) {
        float v;
        memcpy(&v, text + k, 4);
        probes.push_back(v);
    }
    clr_prepared t;
    clr_prepare(&t);
    std::vector<int32_t> plain;
    for (float v : probes) {
        int16_t c = fz_match(want, v);
        plain.push_back(c);
        FZ_CHECK(clr_match(v) == c, "clr_match differs from the plain rule");
        FZ_CHECK(clr_match_prepared(&t, v) == c, "clr_match_prepared differs from the plain rule");
    }
    // The renderer's row matchers, over the same values (room for a last group of eight).
    size_t n = probes.size();
    probes.resize(n + 8, 0.0f);
    std::vector<int32_t> row(n + 8, -99);
    clr_match_row(&t, probes.data(), row.data(), (int)n);
    for (size_t k = 0; k < n; ++k) FZ_CHECK(row[k] == plain[k], "clr_match_row differs from the plain rule");
#if defined(CLR_HAVE_AVX2)
    if (__builtin_cpu_supports("avx2")) {
        std::fill(row.begin(), row.end(), -99);
        clr_match_row_avx2(&t, probes.data(), row.data(), (int)n);
        for (size_t k = 0; k < n; ++k) FZ_CHECK(row[k] == plain[k], "clr_match_row_avx2 differs from the plain rule");
        for (size_t k = 0; k < n; ++k)
            FZ_CHECK(clr_match_prepared_avx2(&t, probes[k]) == plain[k], "clr_match_prepared_avx2 differs from the plain rule");
    }
#endif
    return 0;
}
