// colour_table.cpp: the colour table COLORES: reset, the colour-table file, matching a value.
//
// The file is read field by field with the rules of "%1s %f %1s %f %1s %d": blanks before any
// field are skipped, a bracket or separator is one non-blank character, a number ends at the
// first character that cannot continue it. Each field is stored as soon as it converts.
#include "colour_table.h"

#include <cstdio>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "fail.h"
#include "text_stream.h"

colorcell COLORES[CLR_ENTRIES];

void clr_reset(void)
{
    for (colorcell &c : COLORES) c = colorcell{0.0f, 0.0f, 0, CLR_DEFAULT_COLOR};
}

int16_t clr_kind(int p1, int p2)
{
    if (p1 == '[' && p2 == ']') return 1;
    if (p1 == '(' && p2 == ')') return 2;
    if (p1 == '[' && p2 == ')') return 3;
    if (p1 == '(' && p2 == ']') return 4;
    return 0;
}

namespace {

// What each of the six fields of an entry should hold, for the warning line.
const char *const clr_field_want[6] = {
    "the opening bracket", "a number for the lower bound", "the separator",
    "a number for the upper bound", "the closing bracket", "a whole number for the colour",
};

// One line on standard error for an entry that stopped at field `field`, which begins at
// (line, column). `bad` is set when characters were taken that do not form a number.
void clr_warn(txt_stream *f, int entry, int field, long line, long column, bool bad)
{
    txt_stop why;
    txt_describe_stop(f, &why);
    if (why.kind == TXT_STOP_ERROR)
        fail_warn(txt_name(f), line, column, "entry %d: expected %s, but the file could not be read: %s",
                  entry + 1, clr_field_want[field], why.text);
    else
        fail_warn(txt_name(f), line, column, "entry %d: expected %s, found %s", entry + 1,
                  clr_field_want[field], bad ? "an incomplete number" : why.text);
}

// One read of the six fields into entry `index`. Returns false after a read error.
bool clr_read_entry(txt_stream *f, int index)
{
    colorcell &e = COLORES[index];
    int p1 = -1, p2 = -1;
    int field = 0;
    long line = 0, column = 0;
    bool bad = false;
    for (; field < 6; ++field) {
        txt_skip_space(f);
        txt_where(f, &line, &column);
        if (field == 0 || field == 2 || field == 4) {
            int c = txt_read_char(f);
            if (c < 0) break;
            if (field == 0) p1 = c;
            if (field == 4) p2 = c;
        } else if (field == 5) {
            int64_t n;
            txt_result r = txt_read_int(f, &n);
            if (r != TXT_OK) {
                bad = r == TXT_BAD;
                break;
            }
            e.color = (int16_t)(uint16_t)(uint64_t)n;   // kept modulo 2^16
        } else {
            float v;
            txt_result r = txt_read_float(f, &v);
            if (r != TXT_OK) {
                bad = r == TXT_BAD;
                break;
            }
            (field == 1 ? e.valueinf : e.valuesup) = v;
        }
        // Both brackets of this read are in hand once the fifth field converts.
        if (field == 4) e.cmp = clr_kind(p1, p2);
    }
    if (field == 6) return true;
    // Nothing at all before the end of the file is the normal end (blanks after the last entry).
    if (field > 0 || txt_error(f)) clr_warn(f, index, field, line, column, bad);
    return !txt_error(f);
}

} // namespace

void clr_load_stream(txt_stream *f)
{
    for (int index = 0; !txt_eof(f) && index < CLR_ENTRIES; ++index)
        if (!clr_read_entry(f, index)) break;   // after a read error nothing more converts
}

void clr_load(const char *filecolor, bool lenient)
{
    txt_stream *f = txt_open(filecolor);
    if (!f) fail_exit(-1, "Error en lectura de archivo - Se espera el archivo %s\n", filecolor);
    // Numbers and comments as other programs write them; the comma stays the bounds' separator.
    if (lenient) txt_set_lenient(f, TXT_LENIENT_NUMBERS);
    clr_load_stream(f);
    txt_close(f);
}

int16_t clr_match(float v)
{
    int16_t color = CLR_DEFAULT_COLOR;
    for (const colorcell &e : COLORES) {
        bool in = false;
        switch (e.cmp) {
        case 1: in = e.valueinf <= v && v <= e.valuesup; break;
        case 2: in = e.valueinf < v && v < e.valuesup; break;
        case 3: in = e.valueinf <= v && v < e.valuesup; break;
        case 4: in = e.valueinf < v && v <= e.valuesup; break;
        default: break;
        }
        if (in) color = e.color;
    }
    return color;
}

void clr_prepare(clr_prepared *t)
{
    const float none = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    t->color[0] = CLR_DEFAULT_COLOR;
    for (int k = 0; k < 32; ++k) {
        t->lo[k] = t->hi[k] = none;   // lanes past the used ones never match
        t->color[k + 1] = CLR_DEFAULT_COLOR;
    }
    // The whole span of the used entries' bounds, for the lookup.
    const float lut_limit = 16777216.0f;   // 2^24: every whole number up to it is a float
    float low = inf, high = -inf;
    int used = 0;
    for (int k = 0; k < CLR_ENTRIES; ++k) {
        const colorcell &e = COLORES[k];
        if (e.cmp < 1 || e.cmp > 4) continue;   // the reset state among them: never matches
        float lo = e.valueinf, hi = e.valuesup;
        bool lower_in = e.cmp == 1 || e.cmp == 3, upper_in = e.cmp == 1 || e.cmp == 4;
        // v > +inf and v < -inf hold for no v; otherwise the next float inward is the same test.
        if (!lower_in) lo = lo == inf ? none : std::nextafter(lo, inf);
        if (!upper_in) hi = hi == -inf ? none : std::nextafter(hi, -inf);
        if (lo != lo || hi != hi || lo > hi) continue;   // a NaN bound, or an empty interval
        t->lo[used] = lo;
        t->hi[used] = hi;
        t->color[used + 1] = e.color;
        // Bounds past 2^24 (an infinity, or the largest float below one) leave the range alone:
        // the lookup could not reach them.
        for (float b : {lo, hi})
            if (std::fabs(b) <= lut_limit) low = std::min(low, b), high = std::max(high, b);
        ++used;
    }
    t->active = used;
    for (int k = 0; k < CLR_ENTRIES; ++k)
        for (int l = 0; l < 8; ++l) {
            t->lo8[k][l] = t->lo[k];
            t->hi8[k][l] = t->hi[k];
            t->code8[k][l] = (int32_t)((uint32_t)(k + 1) << 16 | (uint16_t)t->color[k + 1]);
        }
    // The lookup covers the whole numbers from just below the lowest finite bound to just above
    // the highest, when there are few enough; outside them the scan answers.
    memset(t->lut, 0, sizeof t->lut);
    t->lut_base = 0, t->lut_size = 0, t->lut_lo = inf, t->lut_hi = -inf;   // nothing is in range
    if (low > high) return;   // no bound within reach
    const int32_t first = (int32_t)std::floor(low) - 1, last = (int32_t)std::ceil(high) + 1;
    if ((int64_t)last - first + 1 > CLR_LUT_MAX) return;
    t->lut_base = first, t->lut_size = last - first + 1;
    t->lut_lo = (float)first, t->lut_hi = (float)last;
    for (int32_t i = first; i <= last; ++i) t->lut[i - first] = clr_match((float)i);
}
