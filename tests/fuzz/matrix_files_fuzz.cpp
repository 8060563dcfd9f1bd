// matrix_files_fuzz.cpp: fuzz target for the two matrix text readers, the writer and the copy.
// The input's first byte picks the plain or the extended reader; the rest is the file. The
// matrix read must be what the reference reads (counts modulo 65536, every value bit for bit),
// or the program must end with the message the reference expects (allocation, or the reader's
// own "Error en lectura de datos", with one warning naming the element and where) and status -1.
// A matrix read is then written: the file must hold exactly the "%d\t%d" / "%f\t" text, and read
// back it must equal what was written; its copy must equal it in the ordinary columns and hold
// 0.0 in the extension columns.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fz_hooks.h"
#include "fz_ref.h"
#include "grilla.h"
#include "text_source.h"

static const uint64_t fz_max_values = 1u << 18;

static const char fz_alloc[] = "mtx_new: Error en la alocacion de la memoria\n";

struct fz_matrix_want {
    bool ends = false;     // the reader ends the program
    std::string message;   // ... with this message
    uint16_t filas = 0, columnas = 0, colext = 0;
    std::vector<float> values;
    std::string element;   // a value that could not be read: "element (i, j)", and where
    long line = 0, column = 0;
};

static bool fz_write_file(const char *path, const uint8_t *data, size_t len)
{
    FILE *f = fopen(path, "wb");
    if (!f) return false;
    bool ok = fwrite(data, 1, len, f) == len;
    return fclose(f) == 0 && ok;
}

static std::string fz_read_file(const char *path)
{
    std::string s;
    FILE *f = fopen(path, "rb");
    if (!f) return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// The reference: header counts, the constructor's refusal, then every value.
static fz_matrix_want fz_reference(fz_ref *r, bool extended, const char *op, bool *too_big)
{
    fz_matrix_want w;
    uint16_t counts[3] = {0, 0, 0};
    for (int k = 0; k < (extended ? 3 : 2); ++k) {
        int64_t v;
        if (fz_ref_int(r, &v) != TXT_OK) break;
        counts[k] = (uint16_t)v;
    }
    fz_ref_skip(r);
    w.filas = counts[0];
    w.columnas = counts[1];
    w.colext = extended ? counts[2] : 0;
    unsigned width = (uint16_t)(w.columnas + w.colext);
    *too_big = (uint64_t)w.filas * width > fz_max_values;
    if (w.filas == 0 || width == 0) {
        w.ends = true;
        w.message = fz_alloc;
        return w;
    }
    if (*too_big) return w;
    for (unsigned i = 0; i < w.filas; ++i) {
        for (unsigned j = 0; j < width; ++j) {
            float v;
            if (fz_ref_float(r, &v) != TXT_OK) {
                w.ends = true;
                w.message = std::string(op) + ": Error en lectura de datos\n";
                w.element = "element (" + std::to_string(i + 1) + ", " + std::to_string(j + 1) + ")";
                fz_ref_where(r, &w.line, &w.column);
                return w;
            }
            w.values.push_back(v);
        }
        fz_ref_skip(r);
    }
    return w;
}

// What mtx_write_to_file must write for m, and the values that text reads back as.
static std::string fz_written_text(const matrix *m, std::vector<float> *back)
{
    char cell[128];
    snprintf(cell, sizeof cell, "%d\t%d\n", (int)(int16_t)m->Filas, (int)(int16_t)m->Columnas);
    std::string t = cell;
    for (unsigned i = 0; i < m->Filas; ++i) {
        for (unsigned j = 0; j < m->Columnas; ++j) {
            float v = m->Datos[i][j];
            if (std::isnan(v) || std::isinf(v)) {
                snprintf(cell, sizeof cell, "%c%s\t", std::signbit(v) ? '-' : '+', std::isinf(v) ? "INF" : "NAN");
                back->push_back(v);
            } else {
                snprintf(cell, sizeof cell, "%f\t", (double)v);
                back->push_back(strtof(cell, nullptr));
            }
            t += cell;
        }
        t += "\n";
    }
    return t;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    bool extended = data[0] & 1;
    const char *op = extended ? "mtx_read_from_file_extended" : "mtx_read_from_file";
    if (txs_sniff(data + 1, size - 1) != TXS_PLAIN) return 0; // compressed: the decoding target's inputs
    fz_ref r = fz_ref_make(data + 1, size - 1);
    bool too_big = false;
    fz_matrix_want want = fz_reference(&r, extended, op, &too_big);
    if (too_big && !want.ends) return 0; // a real but slow allocation: the fault table covers it

    const char *in = fz_scratch_path("in.txt");
    if (!fz_write_file(in, data + 1, size - 1)) return 0;
    matrix *m = nullptr;
    fz_end end;
    fz_clear_warnings();
    bool returned = fz_call([&] { m = extended ? mtx_read_from_file_extended(in) : mtx_read_from_file(in); }, &end);
    const std::vector<fz_warning> &warned = fz_warnings();
    if (!want.element.empty()) {
        // Standard output has the message; standard error one line saying which element and where.
        FZ_CHECK(warned.size() == 1 && warned[0].file == in, "not one warning naming the file");
        FZ_CHECK(warned[0].line == want.line && warned[0].column == want.column, "the warning's line and column differ");
        FZ_CHECK(warned[0].text.rfind(want.element + ": ", 0) == 0, "the warning does not name the element");
    } else {
        FZ_CHECK(warned.empty(), "a warning without a bad value");
    }
    if (want.ends) {
        FZ_CHECK(!returned, "the reader returned where it must end the program");
        FZ_CHECK(end.status == -1 && !end.via_exit, "the reader did not end with status -1");
        FZ_CHECK(end.out == want.message, "the reader's message differs from the expected one");
        FZ_CHECK(fz_live_matrices() == 0, "matrix left behind");
        return 0;
    }
    FZ_CHECK(returned && m, "the reader ended the program on a readable file");
    FZ_CHECK(m->Filas == want.filas && m->Columnas == want.columnas && m->ColExt == want.colext,
             "matrix counts differ from the header");
    unsigned width = (uint16_t)(m->Columnas + m->ColExt);
    for (unsigned i = 0; i < m->Filas; ++i)
        for (unsigned j = 0; j < width; ++j)
            FZ_CHECK(fz_same_float(mtx_get(m, (uint16_t)(i + 1), (uint16_t)(j + 1)), want.values[(size_t)i * width + j]),
                     "matrix value differs from the reference");

    if (m->Columnas > width) {
        // Columnas + ColExt wrapped below Columnas: the rows are shorter than the ordinary part,
        // and every whole-matrix operation stops at the first column past the row with the
        // range message (the writer's temporary file is the fault table's business).
        matrix *c = nullptr;
        returned = fz_call([&] { c = mtx_copy(m); }, &end);
        char msg[80];
        snprintf(msg, sizeof msg, "mtx_get: Columna fuera de rango (1, %d)", (int)(int16_t)(width + 1));
        FZ_CHECK(!returned && end.status == -1 && end.out == msg, "wrapped width: copy not stopped by the range test");
        mtx_drop(m);
        FZ_CHECK(fz_live_matrices() == 0, "matrix left behind");
        return 0;
    }

    // The copy: ordinary columns equal, extension columns 0.0.
    matrix *c = mtx_copy(m);
    FZ_CHECK(c->Filas == m->Filas && c->Columnas == m->Columnas && c->ColExt == m->ColExt, "copy counts differ");
    for (unsigned i = 1; i <= m->Filas; ++i)
        for (unsigned j = 1; j <= width; ++j) {
            float want_v = j <= m->Columnas ? mtx_get(m, (uint16_t)i, (uint16_t)j) : 0.0f;
            FZ_CHECK(fz_same_float(mtx_get(c, (uint16_t)i, (uint16_t)j), want_v), "copy value differs");
        }
    mtx_drop(c);

    // Written and read back: the exact text, then the same matrix as written.
    const char *out = fz_scratch_path("out.txt");
    returned = fz_call([&] { mtx_write_to_file(out, m); }, &end);
    FZ_CHECK(returned, "mtx_write_to_file ended the program");
    std::vector<float> back;
    FZ_CHECK(fz_read_file(out) == fz_written_text(m, &back), "written text differs from the %d / %f form");
    matrix *b = nullptr;
    returned = fz_call([&] { b = mtx_read_from_file(out); }, &end);
    if (m->Columnas == 0) {
        // An extended matrix with no ordinary columns writes rows of nothing: 0 columns read back.
        FZ_CHECK(!returned && end.status == -1 && end.out == fz_alloc, "empty ordinary part: not the allocation message");
    } else {
        FZ_CHECK(returned && b, "a written file does not read back");
        FZ_CHECK(b->Filas == m->Filas && b->Columnas == m->Columnas && b->ColExt == 0, "read-back counts differ");
        for (unsigned i = 0; i < m->Filas; ++i)
            for (unsigned j = 0; j < m->Columnas; ++j)
                FZ_CHECK(fz_same_float(mtx_get(b, (uint16_t)(i + 1), (uint16_t)(j + 1)), back[(size_t)i * m->Columnas + j]),
                         "read-back value differs from the written one");
        mtx_drop(b);
    }
    mtx_drop(m);
    FZ_CHECK(fz_live_matrices() == 0, "matrix left behind");
    return 0;
}
