// matrix.cpp: the matrix record and its core operations: creation (zero-filled, or left unset for
// a reader that stores every element, from the matrices dropped last where one has its shape),
// release, and
// the range-tested, 1-based element store and fetch that every other part of the program uses.
// Failures print their message on standard output and end the process with status -1.
#include "grilla.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <pthread.h>
#include <sys/sysinfo.h>

#include "fail.h"

const char mtx_alloc_message[] = "mtx_new: Error en la alocacion de la memoria\n";

// The most memory this machine can ever give us: physical memory plus swap. Linux overcommits,
// so malloc of many row blocks may "succeed" far beyond it and the kernel would kill the process
// later, when the pages are first touched. A matrix larger than this is refused up front with the
// allocation message instead. Total memory rather than the momentarily available amount, so that
// whether a size is accepted does not change from one run to the next with the machine's load.
static uint64_t mtx_memory_ceiling(void)
{
    static uint64_t ceiling = 0;
    if (ceiling == 0) {
        struct sysinfo si;
        if (sysinfo(&si) == 0)
            ceiling = ((uint64_t)si.totalram + (uint64_t)si.totalswap) * (uint64_t)si.mem_unit;
        if (ceiling == 0) ceiling = UINT64_MAX; // unknown: leave it to malloc
    }
    return ceiling;
}

// calloc leaves the pages of a block untouched only when it maps the block from the system on
// its own. glibc raises the size from which it does that whenever a mapped block is freed (the
// text stream's buffer is one), up to 32 MB, and then serves rows from the heap and clears them
// by hand: -x-1 -y-1 would touch 16 GB before the first value is read, and on a busy machine
// the kernel would kill the process. A fixed size keeps every row of 64 KiB or more mapped and
// untouched until values are stored in it.
// A fixed mmap threshold also fixes glibc's trim threshold at its 128 KiB default: each frame
// dropped would hand its rows back to the kernel and the next frame would fault every page in
// again. Free memory at the heap's top is kept up to 64 MiB instead (the rows of the heap are
// under 64 KiB each, so a frame of up to a million values and more reuses the last one's pages).
static void mtx_map_big_rows(void)
{
#ifdef M_MMAP_THRESHOLD
    static bool done = false;
    if (!done) {
        done = true;
        mallopt(M_MMAP_THRESHOLD, 64 * 1024);
        mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    }
#endif
}

// Matrices made and not yet dropped (leak checks in tests and fuzzing read it).
static std::atomic<long> mtx_live_count{0};

long mtx_live(void) { return mtx_live_count.load(std::memory_order_relaxed); }

// A drawlog's frames come one after another with one shape: a dropped matrix is kept for the
// next one made unset with its shape (the frame reader's), which saves a malloc and a free for
// each row and two more a frame. As many are kept as a reader holds at once (batches of frames
// read ahead), up to MTX_KEPT_BYTES in all, the newest taken first; only those whose rows come
// from the heap (a mapped row would hold on to its pages). mtx_live does not count them.
enum { MTX_KEPT = 256 };
static const uint64_t MTX_KEPT_BYTES = 16u << 20;
struct mtx_kept_one {
    uint16_t Filas, Columnas;
    matrix *m;
};
static std::mutex mtx_kept_mu;
static mtx_kept_one mtx_kept[MTX_KEPT]; // oldest first
static int mtx_kept_count = 0;
static uint64_t mtx_kept_bytes = 0;

static uint64_t mtx_bytes(const matrix *m)
{
    return (uint64_t)m->Filas * ((uint64_t)(uint16_t)(m->Columnas + m->ColExt) * sizeof(float) + sizeof(float *));
}

// A child made by fork while another thread held the lock starts with it free.
static void mtx_kept_lock(void) { mtx_kept_mu.lock(); }
static void mtx_kept_unlock(void) { mtx_kept_mu.unlock(); }
static void mtx_kept_at_fork(void)
{
    static bool once = [] {
        pthread_atfork(mtx_kept_lock, mtx_kept_unlock, mtx_kept_unlock);
        return true;
    }();
    (void)once;
}

static matrix *mtx_take_kept(uint16_t Filas, uint16_t Columnas)
{
    std::lock_guard<std::mutex> hold(mtx_kept_mu);
    for (int k = mtx_kept_count; k-- > 0;) {
        if (mtx_kept[k].Filas == Filas && mtx_kept[k].Columnas == Columnas) {
            matrix *m = mtx_kept[k].m;
            memmove(mtx_kept + k, mtx_kept + k + 1, (size_t)(--mtx_kept_count - k) * sizeof *mtx_kept);
            mtx_kept_bytes -= mtx_bytes(m);
            return m;
        }
    }
    return NULL;
}

static void mtx_free(matrix *m);

// Matrices with extension columns are never kept; when there is no room the oldest go.
static bool mtx_keep(matrix *m)
{
    const uint64_t bytes = mtx_bytes(m);
    if (m->ColExt != 0 || (uint64_t)m->Columnas * sizeof(float) >= 64 * 1024 || bytes > MTX_KEPT_BYTES)
        return false; // mapped rows, or too large to keep
    mtx_kept_at_fork();
    std::lock_guard<std::mutex> hold(mtx_kept_mu);
    while (mtx_kept_count == MTX_KEPT || mtx_kept_bytes + bytes > MTX_KEPT_BYTES) {
        matrix *old = mtx_kept[0].m;
        mtx_kept_bytes -= mtx_bytes(old);
        memmove(mtx_kept, mtx_kept + 1, (size_t)--mtx_kept_count * sizeof *mtx_kept);
        mtx_free(old);
    }
    mtx_kept[mtx_kept_count++] = {m->Filas, m->Columnas, m};
    mtx_kept_bytes += bytes;
    return true;
}

// An unset matrix of MTX_ONE_BLOCK bytes of rows or more has them in one block, which the
// system maps untouched: its pages are first touched where its values are stored (by the threads
// of a threaded read), not one by one by each row's heap header here (a million values: a
// thousand page faults on the reading thread at a log's first frame; see bench/run-read-bench).
enum { MTX_ONE_BLOCK = 1 << 20 };
struct mtx_record {
    matrix m;    // first: a matrix * is the record's address
    float *rows; // the one block of rows, or null: each row its own
};

static void mtx_free(matrix *m)
{
    mtx_record *r = (mtx_record *)m;
    if (r->rows) {
        free(r->rows);
    } else {
        for (unsigned i = 0; i < m->Filas; ++i) free(m->Datos[i]);
    }
    free(m->Datos);
    free(r);
}

// clear: every element 0.0; otherwise the rows hold whatever the heap gave (see mtx_try_new_unset).
static matrix *mtx_make(uint16_t Filas, uint16_t Columnas, bool clear)
{
    // No rows, or rows of no elements, is a block that cannot be had.
    if (Filas == 0 || Columnas == 0) return NULL;
    if (!clear) {
        if (matrix *m = mtx_take_kept(Filas, Columnas)) {
            mtx_live_count.fetch_add(1, std::memory_order_relaxed);
            return m;
        }
    }

    // At most 65535 * 65535 * 4 bytes (about 17 GB): exact in 64 bits.
    uint64_t row_bytes = (uint64_t)Columnas * sizeof(float);
    uint64_t total = sizeof(matrix) + (uint64_t)Filas * sizeof(float *) + (uint64_t)Filas * row_bytes;
    if (total > mtx_memory_ceiling()) return NULL;

    mtx_record *r = (mtx_record *)malloc(sizeof(mtx_record));
    if (!r) return NULL;
    r->rows = NULL;
    matrix *m = &r->m;
    m->Filas = Filas;
    m->Columnas = Columnas;
    m->ColExt = 0;
    m->Datos = (float **)calloc(Filas, sizeof(float *));
    if (!m->Datos) {
        free(r);
        return NULL;
    }
    mtx_live_count.fetch_add(1, std::memory_order_relaxed);
    // calloc gives every element the same all-zero bits (+0.0) that a store of 0.0 would, and
    // leaves fresh pages untouched, which matters for big frames.
    mtx_map_big_rows();
    if (!clear && (uint64_t)Filas * row_bytes >= MTX_ONE_BLOCK && row_bytes < 64 * 1024) {
        r->rows = (float *)malloc((size_t)Filas * (size_t)row_bytes);
        if (!r->rows) {
            mtx_live_count.fetch_sub(1, std::memory_order_relaxed);
            mtx_free(m);
            return NULL;
        }
        for (unsigned i = 0; i < Filas; ++i) m->Datos[i] = r->rows + (size_t)i * Columnas;
        return m;
    }
    for (unsigned i = 0; i < Filas; ++i) {
        m->Datos[i] = (float *)(clear ? calloc(Columnas, sizeof(float)) : malloc((size_t)Columnas * sizeof(float)));
        if (!m->Datos[i]) {
            // The rows not yet made are null pointers, which free accepts; never kept.
            mtx_live_count.fetch_sub(1, std::memory_order_relaxed);
            mtx_free(m);
            return NULL;
        }
    }
    return m;
}

matrix *mtx_try_new(uint16_t Filas, uint16_t Columnas) { return mtx_make(Filas, Columnas, true); }

// Clearing the rows of a 1000 x 1000 frame is a share of the time its values take to read on
// several threads (bench/run-read-bench prints that reading); a reader that stores every element
// anyway need not pay for it.
matrix *mtx_try_new_unset(uint16_t Filas, uint16_t Columnas) { return mtx_make(Filas, Columnas, false); }

matrix *mtx_new(uint16_t Filas, uint16_t Columnas)
{
    matrix *m = mtx_try_new(Filas, Columnas);
    if (!m) fail_exit(-1, "%s", mtx_alloc_message);
    return m;
}

matrix *mtx_try_new_ext(uint16_t Filas, uint16_t Columnas, uint16_t ColExt)
{
    // The row length is the 16-bit sum, exactly as the column test forms it.
    matrix *m = mtx_try_new(Filas, (uint16_t)(Columnas + ColExt));
    if (!m) return NULL;
    m->Columnas = Columnas;
    m->ColExt = ColExt;
    return m;
}

matrix *mtx_new_ext(uint16_t Filas, uint16_t Columnas, uint16_t ColExt)
{
    matrix *m = mtx_try_new_ext(Filas, Columnas, ColExt);
    if (!m) fail_exit(-1, "%s", mtx_alloc_message);
    return m;
}

void mtx_drop(matrix *m)
{
    mtx_live_count.fetch_sub(1, std::memory_order_relaxed);
    if (mtx_keep(m)) return;
    mtx_free(m);
}

// The range messages carry no line end; numbers are shown as signed 16-bit.
[[noreturn, gnu::cold, gnu::noinline]] static void mtx_range_fail(const char *fmt, uint16_t Fila,
                                                                   uint16_t Columna)
{
    fail_exit(-1, fmt, (int)(int16_t)Fila, (int)(int16_t)Columna);
}

// Fila - 1 wraps 0 to 65535, so one unsigned compare tests both "0" and "above the count".
void mtx_set(matrix *m, uint16_t Fila, uint16_t Columna, float Valor)
{
    if ((uint16_t)(Fila - 1) >= m->Filas)
        mtx_range_fail("mtx_set: Fila fuera de rango (%d, %d)", Fila, Columna);
    if ((uint16_t)(Columna - 1) >= (uint16_t)(m->Columnas + m->ColExt))
        mtx_range_fail("mtx_set: Columna fuera de rango (%d, %d)", Fila, Columna);
    m->Datos[Fila - 1][Columna - 1] = Valor;
}

// Every element of a run is in range when its row is and its first and last columns are (they
// follow each other without wrapping; the width is mtx_set's, the 16-bit sum): then the run is
// stored in one copy.
void mtx_set_run(matrix *m, uint16_t Fila, unsigned Columna, const float *v, unsigned n)
{
    const unsigned width = (uint16_t)(m->Columnas + m->ColExt);
    if (n > 0 && (uint16_t)(Fila - 1) < m->Filas && Columna >= 1 && Columna + n - 1 <= width) {
        memcpy(&m->Datos[Fila - 1][Columna - 1], v, (size_t)n * sizeof *v);
        return;
    }
    for (unsigned k = 0; k < n; ++k) mtx_set(m, Fila, (uint16_t)(Columna + k), v[k]);
}

float mtx_get(const matrix *m, uint16_t Fila, uint16_t Columna)
{
    if ((uint16_t)(Fila - 1) >= m->Filas)
        mtx_range_fail("mtx_get: Fila fuera de rango (%d, %d)", Fila, Columna);
    if ((uint16_t)(Columna - 1) >= (uint16_t)(m->Columnas + m->ColExt))
        mtx_range_fail("mtx_get: Columna fuera de rango (%d, %d)", Fila, Columna);
    return m->Datos[Fila - 1][Columna - 1];
}
