// make_colours.cpp: --make-colours: the value's syntax, the colour ramp, the table's text, and
// the range of a drawlog's first frame.
//
// Bounds are computed in double from LOW and HIGH and rounded once to float, the type the colour
// table holds, so that the text printed is that float's shortest exact form and every entry's
// upper bound is the next entry's lower bound, bit for bit.
#include "make_colours.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "command_line.h"
#include "grilla.h"

namespace {

// Cold to hot, dark to light, black left out (the background).
const int16_t mkc_ramp[13] = {1, 9, 3, 11, 2, 10, 14, 6, 12, 4, 5, 13, 15};
const int16_t mkc_dark_grey = 8, mkc_light_grey = 7;

// [begin, end) in the value syntax of the colour table's bounds, without blanks.
bool mkc_real_syntax(const char *begin, const char *end)
{
    const char *c = begin;
    if (c != end && (*c == '+' || *c == '-')) ++c;
    int digits = 0, points = 0;
    for (; c != end && ((*c >= '0' && *c <= '9') || *c == '.'); ++c) {
        if (*c == '.') ++points;
        else ++digits;
    }
    if (digits == 0 || points > 1) return false;
    if (c != end && (*c == 'e' || *c == 'E')) {
        ++c;
        if (c != end && (*c == '+' || *c == '-')) ++c;
        const char *exponent = c;
        while (c != end && *c >= '0' && *c <= '9') ++c;
        if (c == exponent) return false;
    }
    return c == end;
}

// A finite 32-bit float from [begin, end), rounded as the colour table's reader rounds its
// bounds (it is that reader's scanner); false on bad syntax or when it overflows to an infinity.
bool mkc_real(const char *begin, const char *end, float *out)
{
    if (!mkc_real_syntax(begin, end)) return false;
    txt_stream *s = txt_open_memory(begin, (size_t)(end - begin), "--make-colours");
    if (!s) return false;
    float v = 0;
    bool ok = txt_read_float(s, &v) == TXT_OK && txt_peek(s) < 0 && std::isfinite(v);
    txt_close(s);
    if (ok) *out = v;
    return ok;
}

} // namespace

float mkc_bound(float low, float high, int k, int n)
{
    if (k <= 0) return low;
    if (k >= n) return high;
    return (float)((double)low + ((double)high - (double)low) * k / n);
}

bool mkc_distinct(float low, float high, int n)
{
    for (int k = 0; k < n; ++k)
        if (!(mkc_bound(low, high, k, n) < mkc_bound(low, high, k + 1, n))) return false;
    return true;
}

bool mkc_parse(const char *text, mkc_request *out)
{
    if (!strcmp(text, "auto") || !strcmp(text, "auto:first")) {
        *out = mkc_request{true, 0.0f, 0.0f, 0, text[4] == ':'};
        return true;
    }
    const char *first = strchr(text, ':');
    if (!first) return false;
    const char *second = strchr(first + 1, ':');
    if (!second) return false;
    const char *end = second + strlen(second);
    float low = 0, high = 0;
    int64_t n = 0;
    if (!mkc_real(text, first, &low) || !mkc_real(first + 1, second, &high)) return false;
    if (!cmd_count(second + 1, end, 1, MKC_MAX_INTERVALS, &n)) return false;
    if (!mkc_distinct(low, high, (int)n)) return false;   // LOW < HIGH, and no interval empty
    *out = mkc_request{false, low, high, (int32_t)n, false};
    return true;
}

size_t mkc_shortest(float v, char *buf)
{
    if (std::isnan(v)) return (size_t)(stpcpy(buf, "+NAN") - buf);
    if (std::isinf(v)) return (size_t)(stpcpy(buf, v < 0 ? "-INF" : "+INF") - buf);
    // to_chars without a format gives the shortest text that reads back to v exactly.
    std::to_chars_result r = std::to_chars(buf, buf + 31, v);
    *r.ptr = '\0';
    return (size_t)(r.ptr - buf);
}

int16_t mkc_colour(int k, int n)
{
    if (n <= 1) return mkc_ramp[0];
    if (n <= 13) return mkc_ramp[(k * 12 * 2 + (n - 1)) / (2 * (n - 1))];   // nearest of k * 12 / (n - 1)
    if (k == 0) return mkc_dark_grey;
    if (n == 15 && k == 13) return mkc_light_grey;
    if (n == 15 && k == 14) return mkc_ramp[12];
    return mkc_ramp[k - 1];
}

void mkc_print(FILE *out, float low, float high, int n)
{
    char lo_text[32], hi_text[32];
    for (int k = 0; k < n; ++k) {
        float lo = mkc_bound(low, high, k, n), hi = mkc_bound(low, high, k + 1, n);
        mkc_shortest(lo, lo_text);
        mkc_shortest(hi, hi_text);
        fprintf(out, "%c %s , %s ] %d\n", k == 0 ? '[' : '(', lo_text, hi_text, mkc_colour(k, n));
    }
}

mkc_range_result mkc_frame_range(txt_stream *f, int16_t rows, int16_t columns, float *low, float *high)
{
    matrix *m = mtx_read_frame(f, rows, columns, nullptr);
    if (!m) return MKC_RANGE_NO_FRAME;
    bool any = false;
    for (unsigned i = 1; i <= m->Filas; ++i)
        for (unsigned j = 1; j <= m->Columnas; ++j) {
            float v = mtx_get(m, (uint16_t)i, (uint16_t)j);
            if (!std::isfinite(v)) continue;
            if (!any || v < *low) *low = v;
            if (!any || v > *high) *high = v;
            any = true;
        }
    mtx_drop(m);
    return any ? MKC_RANGE_OK : MKC_RANGE_NO_FINITE;
}

void mkc_values_begin(mkc_values *v)
{
    *v = mkc_values{};
    v->whole = true;
}

void mkc_values_add(mkc_values *v, float x)
{
    if (!std::isfinite(x)) return;
    x += 0.0f;   // -0 as 0
    if (!v->any || x < v->low) v->low = x;
    if (!v->any || x > v->high) v->high = x;
    v->any = true;
    if (!v->whole) return;
    if (std::floor(x) != x) {
        v->whole = false;
        return;
    }
    if (v->distinct > MKC_MAX_INTERVALS) return;
    // Kept sorted: a frame of cell states repeats a few values, found in a few steps.
    int k = 0;
    while (k < v->distinct && v->value[k] < x) ++k;
    if (k < v->distinct && v->value[k] == x) return;
    if (v->distinct == MKC_MAX_INTERVALS) {
        v->distinct = MKC_MAX_INTERVALS + 1;   // more than the intervals a table is given
        return;
    }
    memmove(v->value + k + 1, v->value + k, sizeof(float) * (size_t)(v->distinct - k));
    v->value[k] = x;
    ++v->distinct;
}

mkc_range_result mkc_scan(txt_stream *f, int16_t rows, int16_t columns, bool first_only, void (*on_frame)(int64_t),
                          mkc_values *out)
{
    mkc_values_begin(out);
    int64_t frames = 0;
    while (matrix *m = mtx_read_frame(f, rows, columns, nullptr)) {
        ++frames;
        for (unsigned i = 0; i < m->Filas; ++i) {
            const float *row = m->Datos[i];
            for (unsigned j = 0; j < m->Columnas; ++j) mkc_values_add(out, row[j]);
        }
        mtx_drop(m);
        if (on_frame) on_frame(frames);
        if (first_only) break;
    }
    if (frames == 0) return MKC_RANGE_NO_FRAME;
    return out->any ? MKC_RANGE_OK : MKC_RANGE_NO_FINITE;
}

void mkc_print_values(FILE *out, const mkc_values *v)
{
    if (v->whole && v->distinct <= MKC_MAX_INTERVALS) {
        char text[32];
        for (int k = 0; k < v->distinct; ++k) {
            mkc_shortest(v->value[k], text);
            fprintf(out, "[ %s , %s ] %d\n", text, text, mkc_colour(k, v->distinct));
        }
        return;
    }
    // As many intervals, up to 15, as the floats between the two leave none empty.
    int count = MKC_MAX_INTERVALS;
    while (count > 1 && !mkc_distinct(v->low, v->high, count)) --count;
    mkc_print(out, v->low, v->high, count);
}
