// colour_table.cpp: the colour table COLORES: reset, the colour-table file, matching a value.
//
// The file is read field by field with the rules of "%1s %f %1s %f %1s %d": blanks before any
// field are skipped, a bracket or separator is one non-blank character, a number ends at the
// first character that cannot continue it. Each field is stored as soon as it converts.
#include "colour_table.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unistd.h>
#include <limits>

#include "fail.h"
#include "make_colours.h"
#include "text_stream.h"

colorcell COLORES[CLR_ENTRIES];
int16_t clr_nan_color = -1;
clr_misses clr_missed;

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

bool clr_closed_bounds(const colorcell &e, float *lo, float *hi)
{
    const float none = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    if (e.cmp < 1 || e.cmp > 4) return false;   // the reset state among them: never matches
    *lo = e.valueinf, *hi = e.valuesup;
    const bool lower_in = e.cmp == 1 || e.cmp == 3, upper_in = e.cmp == 1 || e.cmp == 4;
    // v > +inf and v < -inf hold for no v; otherwise the next float inward is the same test.
    if (!lower_in) *lo = *lo == inf ? none : std::nextafter(*lo, inf);
    if (!upper_in) *hi = *hi == -inf ? none : std::nextafter(*hi, -inf);
    return !(*lo != *lo || *hi != *hi || *lo > *hi);   // a NaN bound, or an empty interval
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

// The faults of an entry read whole that the reader takes as they are: a colour outside the
// palette (it wraps: the low 4 bits of its 16 bits are drawn) and an interval that holds no
// value. One line each, at the entry's first field.
void clr_warn_faults(txt_stream *f, int entry, const colorcell &e, int64_t colour, long line, long column)
{
    const char *file = txt_name(f);
    if (colour < 0 || colour > 15)
        fail_warn(file, line, column, "entry %d: colour %lld is outside 0 to 15; it is drawn as colour %d", entry + 1,
                  (long long)colour, (uint16_t)e.color & 15);
    char lo[32], hi[32];
    mkc_shortest(e.valueinf, lo);
    mkc_shortest(e.valuesup, hi);
    if (e.cmp < 1 || e.cmp > 4)
        fail_warn(file, line, column, "entry %d: the brackets are not [ ], ( ), [ ) or ( ]: it never matches", entry + 1);
    else if (e.valueinf != e.valueinf || e.valuesup != e.valuesup)
        fail_warn(file, line, column, "entry %d: a bound is NaN (%s , %s): it never matches", entry + 1, lo, hi);
    else if (e.valueinf > e.valuesup)
        fail_warn(file, line, column, "entry %d: the lower bound %s is above the upper bound %s: it never matches",
                  entry + 1, lo, hi);
    else if (float a, b; !clr_closed_bounds(e, &a, &b)) {
        const char open = e.cmp == 1 || e.cmp == 3 ? '[' : '(', close = e.cmp == 1 || e.cmp == 4 ? ']' : ')';
        fail_warn(file, line, column, "entry %d: %c %s , %s %c holds no value: it never matches", entry + 1, open, lo,
                  hi, close);
    }
}

// One read of the six fields into e, entry `index` of the file. Returns false after a read
// error. With `told`, the warning lines of a read that stops early or of a fault of the entry.
bool clr_read_entry(txt_stream *f, colorcell &e, int index, bool told)
{
    int p1 = -1, p2 = -1;
    int field = 0;
    long line = 0, column = 0, first_line = 0, first_column = 0;
    int64_t colour = 0;
    bool bad = false;
    for (; field < 6; ++field) {
        txt_skip_space(f);
        txt_where(f, &line, &column);
        if (field == 0) first_line = line, first_column = column;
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
            colour = n;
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
    if (field == 6) {
        if (told) clr_warn_faults(f, index, e, colour, first_line, first_column);
        return true;
    }
    // Nothing at all before the end of the file is the normal end (blanks after the last entry).
    if (told && (field > 0 || txt_error(f))) clr_warn(f, index, field, line, column, bad);
    return !txt_error(f);
}

// Reads past the last entry the table holds are counted up to this many: a file that never
// ends (a device) is not read for ever.
const int CLR_IGNORED_MAX = 10000;

// What follows the 30th entry: one line at the first read after it, with how many reads of an
// entry (whole or not) were ignored.
void clr_warn_ignored(txt_stream *f)
{
    txt_skip_space(f);
    if (txt_eof(f) || txt_error(f)) return;
    long line = 0, column = 0;
    txt_where(f, &line, &column);
    colorcell scratch = {};
    int ignored = 0;
    while (!txt_eof(f) && ignored < CLR_IGNORED_MAX) {
        if (!clr_read_entry(f, scratch, CLR_ENTRIES + ignored, false)) break;
        ++ignored;
        txt_skip_space(f);
    }
    const char *file = txt_name(f);
    if (!txt_eof(f) && !txt_error(f))
        fail_warn(file, line, column, "entries from %d on (more than %d) are ignored: the table holds at most %d entries",
                  CLR_ENTRIES + 1, CLR_IGNORED_MAX, CLR_ENTRIES);
    else if (ignored > 1)
        fail_warn(file, line, column, "entries %d to %d are ignored: the table holds at most %d entries", CLR_ENTRIES + 1,
                  CLR_ENTRIES + ignored, CLR_ENTRIES);
    else
        fail_warn(file, line, column, "entry %d is ignored: the table holds at most %d entries", CLR_ENTRIES + 1,
                  CLR_ENTRIES);
}

} // namespace

void clr_load_stream(txt_stream *f)
{
    int index = 0;
    for (; !txt_eof(f) && index < CLR_ENTRIES; ++index)
        if (!clr_read_entry(f, COLORES[index], index, true)) return;   // after a read error nothing more converts
    if (index == CLR_ENTRIES) clr_warn_ignored(f);
}

namespace {

// The file clr_load read, for the line on cells that matched no entry, written once.
const char *clr_file = nullptr;
bool clr_told = false;

} // namespace

void clr_warn_misses(void)
{
    char text[512];
    if (clr_told || !clr_file || !clr_format_misses(&clr_missed, text, sizeof text)) return;
    clr_told = true;
    fail_warn(clr_file, 0, 0, "%s", text);
}

void clr_load(const char *filecolor, bool lenient, const char *drawlog)
{
    txt_stream *f = txt_open(filecolor);
    if (!f) {
        const int err = errno;
        // The message first, then for a file that is not there how to give or make one.
        if (!drawlog || err != ENOENT) fail_exit(-1, "Error en lectura de archivo - Se espera el archivo %s\n", filecolor);
        printf("Error en lectura de archivo - Se espera el archivo %s\n", filecolor);
        fflush(stdout);
        // Making one from the drawlog is offered only when there is a drawlog to make it from.
        if (strcmp(drawlog, "-") != 0 && access(drawlog, F_OK) != 0)
            fail_warn(filecolor, 0, 0, "no such file; give the colour table with -cFILE");
        else
            fail_warn(filecolor, 0, 0, "no such file; give the colour table with -cFILE, or make one from the drawlog with: "
                      "quadrel --make-colours=auto -f%s > %s", drawlog, filecolor);
        fail_quit(-1);
    }
    // Written on every way out after the run has begun (its end, an interrupt, an error), by an
    // exit handler registered before the screen's: it runs after them, below what a terminal
    // screen leaves.
    static bool registered = false;
    if (!registered) registered = atexit(clr_warn_misses) == 0;
    clr_file = filecolor;
    // Numbers and comments as other programs write them; the comma stays the bounds' separator.
    if (lenient) txt_set_lenient(f, TXT_LENIENT_NUMBERS);
    clr_load_stream(f);
    txt_close(f);
}

int clr_entry_of(float v)
{
    int found = -1;
    for (int k = 0; k < CLR_ENTRIES; ++k) {
        const colorcell &e = COLORES[k];
        bool in = false;
        switch (e.cmp) {
        case 1: in = e.valueinf <= v && v <= e.valuesup; break;
        case 2: in = e.valueinf < v && v < e.valuesup; break;
        case 3: in = e.valueinf <= v && v < e.valuesup; break;
        case 4: in = e.valueinf < v && v <= e.valuesup; break;
        default: break;
        }
        if (in) found = k;
    }
    return found;
}

int16_t clr_match(float v)
{
    if (v != v && clr_nan_color >= 0) return clr_nan_color;
    const int k = clr_entry_of(v);
    return k < 0 ? (int16_t)CLR_DEFAULT_COLOR : COLORES[k].color;
}

void clr_note_misses(int64_t frame, int64_t cells, int64_t missed, int32_t row, int32_t column, float value)
{
    if (missed <= 0) return;
    clr_misses &m = clr_missed;
    if (m.cells == 0) m.frame = frame, m.row = row, m.column = column, m.value = value;
    m.cells += missed;
    m.frame_cells += cells;
    ++m.frames;
}

bool clr_format_misses(const clr_misses *m, char *out, size_t size)
{
    if (m->cells <= 0) return false;
    char value[32];
    mkc_shortest(m->value, value);
    const char *frames = m->frames == 1 ? "frame" : "frames";
    // Whole per cents, rounded down: a share below 1 % is given as its count of cells, and
    // 100 % only when no cell of those frames matched.
    const int64_t per_cent = m->frame_cells > 0 ? (int64_t)((double)m->cells * 100.0 / (double)m->frame_cells) : 0;
    char share[96];
    if (m->cells >= m->frame_cells)
        snprintf(share, sizeof share, "every cell of %lld %s matched no entry and was", (long long)m->frames, frames);
    else if (per_cent >= 1)
        snprintf(share, sizeof share, "%lld %% of the cells of %lld %s matched no entry and were",
                 (long long)std::min<int64_t>(per_cent, 99), (long long)m->frames, frames);
    else
        snprintf(share, sizeof share, "%lld %s of %lld %s matched no entry and %s", (long long)m->cells,
                 m->cells == 1 ? "cell" : "cells", (long long)m->frames, frames, m->cells == 1 ? "was" : "were");
    snprintf(out, size, "%s drawn white (first: frame %lld row %ld col %ld = %s); see --make-colours=auto", share,
             (long long)m->frame, (long)m->row, (long)m->column, value);
    return true;
}

void clr_prepare(clr_prepared *t)
{
    const float none = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    t->color[0] = CLR_DEFAULT_COLOR;
    t->code[0] = (int32_t)CLR_DEFAULT_COLOR | CLR_MISS;
    for (int k = 0; k < 32; ++k) {
        t->lo[k] = t->hi[k] = none;   // lanes past the used ones never match
        t->color[k + 1] = CLR_DEFAULT_COLOR;
        t->code[k + 1] = CLR_DEFAULT_COLOR;
    }
    // The whole span of the used entries' bounds, for the lookup.
    const float lut_limit = 16777216.0f;   // 2^24: every whole number up to it is a float
    float low = inf, high = -inf;
    int used = 0;
    t->default_entry = false;
    t->nan_color = clr_nan_color;
    for (int k = 0; k < CLR_ENTRIES; ++k) {
        const colorcell &e = COLORES[k];
        float lo, hi;
        if (!clr_closed_bounds(e, &lo, &hi)) continue;
        t->lo[used] = lo;
        t->hi[used] = hi;
        t->color[used + 1] = e.color;
        t->code[used + 1] = (uint16_t)e.color;
        if (e.color == CLR_DEFAULT_COLOR) t->default_entry = true;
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
    for (int32_t i = first; i <= last; ++i)
        t->lut[i - first] = (uint16_t)clr_match((float)i) | (clr_entry_of((float)i) < 0 ? CLR_MISS : 0);
}
