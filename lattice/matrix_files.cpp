// matrix_files.cpp: whole-matrix operations on top of the matrix record: reading a matrix text
// file (plain or extended), writing one, printing a matrix on standard output and copying one.
// Every element passes through mtx_set / mtx_get; failures end the process with status -1.
#include "grilla.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fail.h"
#include "text_stream.h"

// Reads "Filas Columnas [ColExt]" and then every value of every row. A header number that cannot
// be read leaves its count, and every count after it, at 0 (the constructor then refuses the
// matrix). A value that cannot be read, or a file that ends before the header's count of values,
// ends the process: a matrix padded with made-up values would be worse than no matrix.
static matrix *mtx_read_text(const char *FileName, bool extended, const char *op)
{
    txt_stream *f = txt_open(FileName);
    if (!f) fail_exit(-1, "%s: Error en lectura de archivo\n", op);

    uint16_t counts[3] = {0, 0, 0};
    int wanted = extended ? 3 : 2;
    for (int k = 0; k < wanted; ++k) {
        int64_t v;
        if (txt_read_int(f, &v) != TXT_OK) break; // reading stops at the first failed number
        counts[k] = (uint16_t)v;                  // modulo 65536: -1 gives 65535
    }
    txt_skip_space(f);

    // A failure lets go of the stream and the matrix first: the way out may be a hook that
    // returns control to a caller (tests, fuzzing) rather than the end of the process.
    matrix *m = extended ? mtx_try_new_ext(counts[0], counts[1], counts[2]) : mtx_try_new(counts[0], counts[1]);
    if (!m) {
        txt_close(f);
        fail_exit(-1, "%s", mtx_alloc_message);
    }
    unsigned width = (uint16_t)(m->Columnas + m->ColExt);
    float fDato = 0.0f;
    for (unsigned i = 1; i <= m->Filas; ++i) {
        for (unsigned j = 1; j <= width; ++j) {
            txt_result r = txt_read_float(f, &fDato);
            if (r != TXT_OK) {
                // Standard output carries the message; standard error says where and why.
                long line, column;
                txt_where(f, &line, &column);
                txt_stop why;
                txt_describe_stop(f, &why);
                if (why.kind == TXT_STOP_ERROR)
                    fail_warn(txt_name(f), line, column, "element (%u, %u): read error: %s", i, j, why.text);
                else if (r == TXT_BAD)
                    fail_warn(txt_name(f), line, column, "element (%u, %u): not a number", i, j);
                else if (why.kind == TXT_STOP_END)
                    fail_warn(txt_name(f), line, column,
                              "element (%u, %u): the file ends; the header calls for %u rows of %u values",
                              i, j, (unsigned)m->Filas, width);
                else
                    fail_warn(txt_name(f), line, column, "element (%u, %u): %s cannot begin a number", i, j,
                              why.text);
                txt_close(f);
                mtx_drop(m);
                fail_exit(-1, "%s: Error en lectura de datos\n", op);
            }
            mtx_set(m, (uint16_t)i, (uint16_t)j, fDato);
        }
        txt_skip_space(f);
    }
    txt_close(f); // anything after the last value is ignored
    return m;
}

matrix *mtx_read_from_file(const char *FileName)
{
    return mtx_read_text(FileName, false, "mtx_read_from_file");
}

matrix *mtx_read_from_file_extended(const char *FileName)
{
    return mtx_read_text(FileName, true, "mtx_read_from_file_extended");
}

// One value as "%f\t". Infinities and NaNs are written as +INF, -INF, +NAN, -NAN (the C library
// would write "inf" or "nan", which the value syntax does not accept), so that every file
// written here reads back.
static int mtx_write_value(FILE *f, float v)
{
    if (std::isinf(v) || std::isnan(v))
        return fprintf(f, "%c%s\t", std::signbit(v) ? '-' : '+', std::isinf(v) ? "INF" : "NAN");
    return fprintf(f, "%f\t", (double)v);
}

// Writes the header and the ordinary columns; false (errno set) at the first failed write.
static bool mtx_write_body(FILE *f, const matrix *m)
{
    if (fprintf(f, "%d\t%d\n", (int)(int16_t)m->Filas, (int)(int16_t)m->Columnas) < 0) return false;
    for (unsigned i = 1; i <= m->Filas; ++i) {
        for (unsigned j = 1; j <= m->Columnas; ++j)
            if (mtx_write_value(f, mtx_get(m, (uint16_t)i, (uint16_t)j)) < 0) return false;
        if (fputc('\n', f) == EOF) return false;
    }
    return fflush(f) == 0;
}

// A temporary file still being written when the process ends (a range failure while writing)
// is removed on the way out, so that no stray file is left beside the target.
static std::string mtx_pending_temp;

static void mtx_remove_pending_temp(void)
{
    if (!mtx_pending_temp.empty()) unlink(mtx_pending_temp.c_str());
}

[[noreturn]] static void mtx_write_fail(const char *FileName, int err)
{
    fail_warn(FileName, 0, 0, "cannot write the matrix: %s", strerror(err));
    fail_exit(-1, "mtx_write_from_file: Error en escritura de archivo\n");
}

// The file is created or emptied, as fopen's "w+" does. A regular file (or a new one) is written
// to a temporary file beside it that replaces it only once every byte is on disk, so that a full
// disk never leaves a half-written file in place of the old one. The replacement keeps the old
// file's permissions and owner; a new file gets the usual 0666 less the umask. Anything else (a
// device, a FIFO, a file with several hard links, a file we may not write, a file whose owner we
// cannot give back, a folder where no temporary file can be made) is written in place, as "w+"
// would. Write errors are detected either way.
void mtx_write_to_file(const char *FileName, const matrix *m)
{
    struct stat st;
    bool exists = stat(FileName, &st) == 0;
    bool in_place = true;
    std::string target;
    if (exists) {
        // A file we may not write is left to fopen to refuse, as it would without the
        // temporary file; replacing it by rename would get round its write protection.
        if (S_ISREG(st.st_mode) && st.st_nlink == 1 && access(FileName, W_OK) == 0) {
            // Through a symbolic link the file it names is replaced, not the link.
            char *real = realpath(FileName, nullptr);
            if (real) {
                target = real;
                free(real);
                in_place = false;
            }
        }
    } else {
        struct stat lst;
        if (errno == ENOENT && lstat(FileName, &lst) != 0) { // not even a dangling link
            target = FileName;
            in_place = false;
        }
    }

    std::string temp;
    int fd = -1;
    if (!in_place) {
        temp = target + ".tmpXXXXXX";
        fd = mkstemp(temp.data());
        if (fd >= 0) {
            static bool registered = false;
            if (!registered) registered = atexit(mtx_remove_pending_temp) == 0;
            mtx_pending_temp = temp;
            bool kept = true;
            if (exists) {
                if ((st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(fd, st.st_uid, st.st_gid) != 0)
                    kept = false;
                else if (fchmod(fd, st.st_mode & 07777) != 0)
                    kept = false;
            } else {
                mode_t mask = umask(0);
                umask(mask);
                if (fchmod(fd, 0666 & ~mask) != 0) kept = false;
            }
            if (!kept) {
                close(fd);
                unlink(temp.c_str());
                mtx_pending_temp.clear();
                fd = -1;
            }
        }
        if (fd < 0) in_place = true;
    }

    if (in_place) {
        FILE *f = fopen(FileName, "w+");
        if (!f) mtx_write_fail(FileName, errno);
        bool ok = mtx_write_body(f, m);
        int err = errno;
        if (fclose(f) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (!ok) mtx_write_fail(FileName, err);
        return;
    }

    FILE *f = fdopen(fd, "w+");
    if (!f) {
        int err = errno;
        close(fd);
        unlink(temp.c_str());
        mtx_pending_temp.clear();
        mtx_write_fail(FileName, err);
    }
    bool ok = mtx_write_body(f, m);
    int err = errno;
    if (ok && fsync(fileno(f)) != 0 && errno != EINVAL) {
        ok = false;
        err = errno;
    }
    if (fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (ok) mtx_pending_temp.clear();
    if (!ok) {
        unlink(temp.c_str());
        mtx_pending_temp.clear();
        mtx_write_fail(FileName, err);
    }
}

void mtx_print(const matrix *m)
{
    for (unsigned i = 1; i <= m->Filas; ++i) {
        fputs("[", stdout);
        for (unsigned j = 1; j <= m->Columnas; ++j)
            printf("%.2f\t", (double)mtx_get(m, (uint16_t)i, (uint16_t)j));
        if (m->ColExt > 0) {
            fputs(" | ", stdout);
            for (unsigned k = 1; k <= m->ColExt; ++k)
                printf("%f\t", (double)mtx_get(m, (uint16_t)i, (uint16_t)(m->Columnas + k)));
        }
        fputs("]\n", stdout);
    }
    fputs("\n", stdout);
}

// Only the ordinary columns are copied; the copy's extension columns stay 0.0.
matrix *mtx_copy(const matrix *m)
{
    matrix *r = m->ColExt > 0 ? mtx_new_ext(m->Filas, m->Columnas, m->ColExt) : mtx_new(m->Filas, m->Columnas);
    // Rows shorter than the ordinary columns (their sum with ColExt wrapped round 65536): the
    // copy stops at the first column past the row, in row 1, with the range message. The
    // partial copy is let go first.
    if (m->Columnas > (uint16_t)(m->Columnas + m->ColExt)) {
        mtx_drop(r);
        mtx_get(m, 1, (uint16_t)(m->Columnas + m->ColExt + 1));
    }
    for (unsigned i = 1; i <= m->Filas; ++i)
        for (unsigned j = 1; j <= m->Columnas; ++j)
            mtx_set(r, (uint16_t)i, (uint16_t)j, mtx_get(m, (uint16_t)i, (uint16_t)j));
    return r;
}
