// matrix.cpp: the matrix record and its core operations: creation (zero-filled, or left unset for
// a reader that stores every element, from the matrices dropped last where one has its shape),
// release, and
// the range-tested, 1-based element store and fetch that every other part of the program uses.
// Failures print their message on standard output and end the process with status -1.
#include "grilla.h"

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <pthread.h>
#include <sys/sysinfo.h>

#include "fail.h"

#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(a, n) ((void)(a), (void)(n))
#define ASAN_UNPOISON_MEMORY_REGION(a, n) ((void)(a), (void)(n))
#endif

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

// An unset matrix of MTX_ONE_BLOCK bytes of rows or more has them in one block, which the
// system maps untouched: its pages are first touched where its values are stored (by the threads
// of a threaded read), not one by one by each row's heap header here (a million values: a
// thousand page faults on the reading thread at a log's first frame; see bench/run-read-bench).
enum { MTX_ONE_BLOCK = 1 << 20 };
struct mtx_record {
    matrix m;    // first: a matrix * is the record's address
    float *rows; // the one block of rows, or null: each row its own
};

// A drawlog's frames come one after another with one shape: a dropped matrix is kept for the
// next one made unset with its shape (the frame reader's), which saves a malloc and a free for
// each row and two more a frame. Two lists, the newest taken first, the oldest given back when
// one is full; mtx_live does not count them:
// - small ones (rows under 64 KiB, MTX_KEPT_BYTES at most): as many as a reader holds at once
//   (batches of frames read ahead), up to MTX_KEPT_BYTES in all;
// - large ones (above MTX_KEPT_BYTES, or rows the system maps one by one): the last
//   MTX_KEPT_LARGE, up to MTX_KEPT_LARGE_BYTES and an eighth of the machine's memory in all.
//   The system would unmap such a frame when it is freed and the next one would fault every
//   page in again, under the lock of the process's page tables that the reading threads share
//   (see bench/run-frame-memory-bench). A reader that reads ahead drops one frame for each it
//   makes.
// Frames are made on the reading thread and dropped on the drawing one: the lists are locked.
// Kept memory is poisoned for AddressSanitizer, so that a use after mtx_drop is still caught;
// mtx_give_back_kept frees it all (at exit, and before a matrix the allocator refuses is asked
// for again).
enum { MTX_KEPT = 256, MTX_KEPT_LARGE = 2 };
static const uint64_t MTX_KEPT_BYTES = 16u << 20;
static const uint64_t MTX_KEPT_LARGE_BYTES = 512u << 20;
struct mtx_kept_one {
    uint16_t Filas, Columnas;
    uint64_t bytes;
    matrix *m;
};
struct mtx_kept_list {
    mtx_kept_one one[MTX_KEPT]; // oldest first
    int count;
    uint64_t bytes;
};
static std::mutex mtx_kept_mu;
static mtx_kept_list mtx_kept_small, mtx_kept_large;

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
        atexit(mtx_give_back_kept);
        return true;
    }();
    (void)once;
}

static void mtx_free(matrix *m);

// Kept rows are out of bounds for AddressSanitizer until taken again. The row table stays
// readable: the leak checker looks for pointers in readable memory only, and the rows are
// reached through it.
static void mtx_poison(matrix *m, bool poisoned)
{
    mtx_record *r = (mtx_record *)m;
    const size_t row_bytes = (size_t)m->Columnas * sizeof(float);
    if (r->rows) {
        if (poisoned) ASAN_POISON_MEMORY_REGION(r->rows, (size_t)m->Filas * row_bytes);
        else ASAN_UNPOISON_MEMORY_REGION(r->rows, (size_t)m->Filas * row_bytes);
    } else {
        for (unsigned i = 0; i < m->Filas; ++i) {
            if (poisoned) ASAN_POISON_MEMORY_REGION(m->Datos[i], row_bytes);
            else ASAN_UNPOISON_MEMORY_REGION(m->Datos[i], row_bytes);
        }
    }
}

// The kept matrix k of the list, out of it and unpoisoned (with the lock held).
static matrix *mtx_kept_remove(mtx_kept_list *l, int k)
{
    assert(k >= 0 && k < l->count);
    matrix *m = l->one[k].m;
    l->bytes -= l->one[k].bytes;
    memmove(l->one + k, l->one + k + 1, (size_t)(--l->count - k) * sizeof *l->one);
    mtx_poison(m, false);
    return m;
}

static matrix *mtx_take_kept(uint16_t Filas, uint16_t Columnas)
{
    std::lock_guard<std::mutex> hold(mtx_kept_mu);
    for (mtx_kept_list *l : {&mtx_kept_small, &mtx_kept_large})
        for (int k = l->count; k-- > 0;)
            if (l->one[k].Filas == Filas && l->one[k].Columnas == Columnas) return mtx_kept_remove(l, k);
    return NULL;
}

static uint64_t mtx_kept_large_limit(void)
{
    const uint64_t eighth = mtx_memory_ceiling() / 8;
    return eighth < MTX_KEPT_LARGE_BYTES ? eighth : MTX_KEPT_LARGE_BYTES;
}

// Matrices with extension columns are never kept; when there is no room the oldest go.
static bool mtx_keep(matrix *m)
{
    if (m->ColExt != 0) return false;
    const uint64_t bytes = mtx_bytes(m);
    const bool small = (uint64_t)m->Columnas * sizeof(float) < 64 * 1024 && bytes <= MTX_KEPT_BYTES;
    mtx_kept_list *l = small ? &mtx_kept_small : &mtx_kept_large;
    const int most = small ? MTX_KEPT : MTX_KEPT_LARGE;
    const uint64_t room = small ? MTX_KEPT_BYTES : mtx_kept_large_limit();
    if (bytes > room) return false;
    mtx_kept_at_fork();
    matrix *gone[MTX_KEPT_LARGE + 1];
    int n_gone = 0;
    {
        std::lock_guard<std::mutex> hold(mtx_kept_mu);
        while (l->count == most || l->bytes + bytes > room) {
            matrix *old = mtx_kept_remove(l, 0);
            if (small) {
                mtx_free(old);
            } else {
                assert(n_gone < MTX_KEPT_LARGE + 1);
                gone[n_gone++] = old;
            }
        }
        mtx_poison(m, true);
        l->one[l->count++] = {m->Filas, m->Columnas, bytes, m};
        l->bytes += bytes;
    }
    // Unmapping a large one takes a while: not with the lock held.
    for (int k = 0; k < n_gone; ++k) mtx_free(gone[k]);
    return true;
}

void mtx_give_back_kept(void)
{
    for (;;) {
        matrix *m = NULL;
        {
            std::lock_guard<std::mutex> hold(mtx_kept_mu);
            for (mtx_kept_list *l : {&mtx_kept_large, &mtx_kept_small})
                if (!m && l->count > 0) m = mtx_kept_remove(l, l->count - 1);
        }
        if (!m) return;
        mtx_free(m);
    }
}

long mtx_kept_count(void)
{
    std::lock_guard<std::mutex> hold(mtx_kept_mu);
    return mtx_kept_small.count + mtx_kept_large.count;
}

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

// A matrix from the allocator (see mtx_make).
static matrix *mtx_make_fresh(uint16_t Filas, uint16_t Columnas, bool clear)
{
    const uint64_t row_bytes = (uint64_t)Columnas * sizeof(float);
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

// clear: every element 0.0; otherwise the rows hold whatever the heap gave, or a kept matrix's
// (see mtx_try_new_unset).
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
    const uint64_t row_bytes = (uint64_t)Columnas * sizeof(float);
    const uint64_t total = sizeof(matrix) + (uint64_t)Filas * sizeof(float *) + (uint64_t)Filas * row_bytes;
    if (total > mtx_memory_ceiling()) return NULL;
    matrix *m = mtx_make_fresh(Filas, Columnas, clear);
    // What the allocator refused may fit once the kept matrices are given back.
    if (!m && mtx_kept_count() > 0) {
        mtx_give_back_kept();
        m = mtx_make_fresh(Filas, Columnas, clear);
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
