// colour_table_fuzz.cpp: fuzz target for the colour-table loader and colour matching.
// The input's first byte picks a file or a memory stream and its block size; the rest is the
// colour-table file. The table loaded must equal what the reference reads with the field rules
// of "%1s %f %1s %f %1s %d" (each field stored when it converts, a kind only when both brackets
// came from this read, at most 30 entries, the out-of-step reading after a bad field), with one
// warning naming the file, the place and the entry for each entry read in part, for a colour
// outside 0..15 and an interval that never matches, and one for entries past the 30th. Then, for
// the bounds, their neighbours, infinities, NaN and values from the input, both matchers must
// give the colour of the highest matching entry by the plain rule, and so do the renderer's row
// matchers (with AVX2 where the processor has it), both their scan of the entries that can match
// and their lookup of whole numbers (groups of eight whole numbers around every bound).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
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

// A warning the reference expects: where it points and how its text begins.
struct fz_partial {
    long line, column;
    std::string head;
};

// Whether an entry read whole can match no value: brackets of no kind, a NaN bound, the lower
// bound above the upper, or no float inside once an open bound is moved to the next float in.
static bool fz_never_matches(const colorcell &e)
{
    if (e.cmp < 1 || e.cmp > 4) return true;
    float lo = e.valueinf, hi = e.valuesup;
    if (lo != lo || hi != hi) return true;
    if (e.cmp == 2 || e.cmp == 4) {
        if (lo == INFINITY) return true;
        lo = std::nextafter(lo, INFINITY);
    }
    if (e.cmp == 2 || e.cmp == 3) {
        if (hi == -INFINITY) return true;
        hi = std::nextafter(hi, -INFINITY);
    }
    return lo > hi;
}

// The reference reading of the whole file into table[]; the warnings, in order, in *partial:
// one for each entry that stopped after at least one field, for an entry read whole one for a
// colour outside 0..15 and one for an interval that never matches, and one at the first read
// past the 30th entry.
static void fz_load(fz_ref *r, colorcell table[CLR_ENTRIES], std::vector<fz_partial> *partial)
{
    for (int k = 0; k < CLR_ENTRIES; ++k) table[k] = colorcell{0.0f, 0.0f, 0, 15};
    int index = 0;
    for (; !r->eof && index < CLR_ENTRIES; ++index) {
        colorcell &e = table[index];
        const std::string entry = "entry " + std::to_string(index + 1) + ": ";
        int p1 = -1, p2 = -1;
        int64_t colour = 0;
        long first_line = 0, first_column = 0;
        int field = 0;
        for (; field < 6; ++field) {
            fz_ref_skip(r);
            long line, column;
            fz_ref_where(r, &line, &column);
            if (field == 0) first_line = line, first_column = column;
            bool ok;
            if (field == 0 || field == 2 || field == 4) {
                int c = fz_ref_char(r);
                ok = c >= 0;
                if (field == 0) p1 = c;
                if (field == 4) p2 = c;
            } else if (field == 5) {
                int64_t c;
                ok = fz_ref_int(r, &c) == TXT_OK;
                if (ok) e.color = (int16_t)(uint16_t)(uint64_t)c, colour = c;
            } else {
                float v;
                ok = fz_ref_float(r, &v) == TXT_OK;
                if (ok) (field == 1 ? e.valueinf : e.valuesup) = v;
            }
            if (!ok) {
                if (field > 0) partial->push_back(fz_partial{line, column, entry + "expected "});
                break;
            }
            if (field == 4) e.cmp = fz_kind(p1, p2);
        }
        if (field < 6) continue;
        if (colour < 0 || colour > 15) partial->push_back(fz_partial{first_line, first_column, entry + "colour "});
        if (fz_never_matches(e)) partial->push_back(fz_partial{first_line, first_column, entry});
    }
    if (index < CLR_ENTRIES) return;
    fz_ref_skip(r);
    if (r->eof) return;
    long line, column;
    fz_ref_where(r, &line, &column);
    partial->push_back(fz_partial{line, column, "entr"});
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
    if (txs_sniff(text, len) != TXS_PLAIN) return 0; // compressed: the decoding target's inputs

    clr_reset();
    fz_clear_warnings();
    for (const colorcell &e : COLORES)
        FZ_CHECK(e.valueinf == 0.0f && e.valuesup == 0.0f && e.cmp == 0 && e.color == 15, "reset state");
    std::string name = "color.txt";
    if (mode & 0x80) {
        const char *path = fz_scratch_path("color.txt");
        FILE *f = fopen(path, "wb");
        if (!f) return 0;
        bool ok = fwrite(text, 1, len, f) == len;
        if (fclose(f) != 0 || !ok) return 0;
        fz_end end;
        FZ_CHECK(fz_call([&] { clr_load(path); }, &end), "the loader ended the program on a readable file");
        name = path;
    } else {
        txt_stream *s = txt_open_memory_sized(text, len, "color.txt", fz_blocks[mode & 7]);
        FZ_CHECK(s, "stream not opened");
        clr_load_stream(s);
        txt_close(s);
    }

    colorcell want[CLR_ENTRIES];
    fz_ref r = fz_ref_make(text, len);
    std::vector<fz_partial> partial;
    fz_load(&r, want, &partial);
    // One warning for each entry read in part and for each fault of an entry read whole, naming
    // the file, the place and the entry, and one for what lies past the 30th entry.
    const std::vector<fz_warning> &w = fz_warnings();
    FZ_CHECK(w.size() == partial.size(), "not one warning for each entry read in part or at fault");
    for (size_t k = 0; k < w.size(); ++k) {
        FZ_CHECK(w[k].file == name, "the warning does not name the colour table");
        FZ_CHECK(w[k].line == partial[k].line && w[k].column == partial[k].column, "the warning's line and column differ");
        FZ_CHECK(w[k].text.rfind(partial[k].head, 0) == 0, "the warning does not name the entry and what is wrong");
    }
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
    // Whole numbers around every bound, -0.0 among them, in groups of eight of whole numbers only,
    // so that the row matchers' lookup answers them (the odd values above take the scan).
    while (probes.size() % 8) probes.push_back(0.0f);
    for (const colorcell &e : want)
        for (float b : {e.valueinf, e.valuesup}) {
            if (!(std::fabs(b) < 1e6f)) continue;
            const float w = std::floor(b);
            for (float d : {-3.0f, -2.0f, -1.0f, 0.0f, 1.0f, 2.0f, 3.0f}) probes.push_back(w + d);
            probes.push_back(w == 0.0f ? -0.0f : w);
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
