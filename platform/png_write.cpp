// png_write.cpp: 8-bit indexed PNG pictures in the exact palette colours: any picture given row
// by row, to a file (gfx_png_write) or into memory (gfx_png_encode, see png_write.h), and the
// screen itself (gfx_save_png, at the screen's size).
//
// gfx_save_png writes under a temporary name in the same folder and renames when complete, so
// a reader never finds a partial PNG under the final name; on failure nothing is left behind.
#include "graphics.h"
#include "gfx_internal.h"
#include "png_write.h"
#include "temp_files.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <png.h>
#include <zlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct png_failure {
    jmp_buf jump;
    int err;
};

void on_png_error(png_structp png, png_const_charp)
{
    auto *f = (png_failure *)png_get_error_ptr(png);
    f->err = errno ? errno : EIO; // a short write leaves the reason (ENOSPC, EFBIG) in errno
    longjmp(f->jump, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void screen_rows(void *, int y, uint8_t *row)
{
    memcpy(row, gfx_screen[y], (size_t)gfx_width);
}

// The picture through libpng's writer `write` (to a FILE, or to memory); level and strategy
// are zlib's; filter 0 leaves libpng's choice (none, for a palette picture), else it is every
// row's filter. 0 or an errno value.
// Blocks of the cache carry their size in front of them, in a header that keeps them aligned.
enum { BLOCK_HEADER = 16, CACHED_BLOCKS = 32 };

png_voidp cached_malloc(png_structp png, png_alloc_size_t size)
{
    auto *cache = (gfx_png_memory *)png_get_mem_ptr(png);
    for (size_t i = 0; i < cache->blocks.size(); ++i) {
        uint8_t *b = cache->blocks[i];
        if (*(size_t *)b == size) {
            cache->blocks[i] = cache->blocks.back();
            cache->blocks.pop_back();
            return b + BLOCK_HEADER;
        }
    }
    auto *b = (uint8_t *)malloc(size + BLOCK_HEADER);
    if (!b) return nullptr;
    *(size_t *)b = size;
    return b + BLOCK_HEADER;
}

void cached_free(png_structp png, png_voidp p)
{
    if (!p) return;
    auto *cache = (gfx_png_memory *)png_get_mem_ptr(png);
    uint8_t *b = (uint8_t *)p - BLOCK_HEADER;
    if (cache->blocks.size() < CACHED_BLOCKS) {
        try {
            cache->blocks.push_back(b);
            return;
        } catch (const std::bad_alloc &) {
        }
    }
    free(b);
}

int png_encode(png_rw_ptr write, png_flush_ptr flush, void *io, int width, int height, gfx_png_rows_fn rows,
               void *ctx, int level, int strategy, int filter, gfx_png_memory *cache)
{
    if (width < 1 || height < 1) return EINVAL;
    // The row buffer is made before libpng may jump back here, so that it is always freed.
    std::vector<uint8_t> row((size_t)width);
    png_failure fail;
    fail.err = 0;
    png_structp png = cache ? png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &fail, on_png_error, on_png_warning,
                                                        cache, cached_malloc, cached_free)
                            : png_create_write_struct(PNG_LIBPNG_VER_STRING, &fail, on_png_error, on_png_warning);
    if (!png) return ENOMEM;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return ENOMEM;
    }
    if (setjmp(fail.jump)) {
        png_destroy_write_struct(&png, &info);
        return fail.err ? fail.err : EIO;
    }
    errno = 0;
    if (write) png_set_write_fn(png, io, write, flush);
    else png_init_io(png, (FILE *)io);
    png_set_compression_level(png, level);
    png_set_compression_strategy(png, strategy);
    if (filter) png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
    png_set_IHDR(png, info, (png_uint_32)width, (png_uint_32)height, 8, PNG_COLOR_TYPE_PALETTE,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color colors[16];
    for (int i = 0; i < 16; ++i) {
        colors[i].red = (png_byte)(gfx_palette[i] >> 16);
        colors[i].green = (png_byte)(gfx_palette[i] >> 8);
        colors[i].blue = (png_byte)gfx_palette[i];
    }
    png_set_PLTE(png, info, colors, 16);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        rows(ctx, y, row.data());
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return 0;
}

void memory_write(png_structp png, png_bytep bytes, size_t n)
{
    auto *out = (std::vector<uint8_t> *)png_get_io_ptr(png);
    try {
        out->insert(out->end(), bytes, bytes + n);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        png_error(png, "out of memory");
    }
}

void memory_flush(png_structp) {}

} // namespace

int gfx_png_write(FILE *f, int width, int height, gfx_png_rows_fn rows, void *ctx)
{
    // Written at every pause or frame: level 3 keeps it quick.
    int err = png_encode(nullptr, nullptr, f, width, height, rows, ctx, 3, Z_DEFAULT_STRATEGY, 0, nullptr);
    if (err) return err;
    if (fflush(f) != 0) return errno ? errno : EIO;
    if (ferror(f)) return EIO;
    return 0;
}

int gfx_png_encode(std::vector<uint8_t> *out, int width, int height, gfx_png_rows_fn rows, void *ctx,
                   gfx_png_memory *cache)
{
    out->clear();
    // A lattice's rows are runs of a few colours, each row most often the same as the one above
    // it: the "up" filter makes such a row zeros, and zlib's run-length matching then takes
    // them and the runs about as small as its level 3 does unfiltered rows, in two thirds of
    // the time.
    return png_encode(memory_write, memory_flush, out, width, height, rows, ctx, 1, Z_RLE, PNG_FILTER_UP, cache);
}

void gfx_png_memory_free(gfx_png_memory *cache)
{
    for (uint8_t *b : cache->blocks) free(b);
    cache->blocks.clear();
}

int gfx_save_png(const char *path)
{
    if (!path || !*path) return ENOENT;
    // The temporary is listed (temp_files.h) from its making until it is renamed, so that no way
    // out of the program leaves it; the signals that end the program wait while it is made and
    // listed.
    sigset_t ending, old;
    sigemptyset(&ending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGQUIT}) sigaddset(&ending, sig);
    std::string temp;
    int fd = -1, slot = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = std::string(path) + ".part" + std::to_string((long)getpid()) + "-" + std::to_string(attempt);
        pthread_sigmask(SIG_BLOCK, &ending, &old);
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        const int open_err = errno;
        if (fd >= 0) slot = gfx_temp_add(temp.c_str(), false);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (fd < 0 && open_err != EEXIST) return open_err;
    }
    if (fd < 0) return EEXIST;
    FILE *f = fdopen(fd, "wb");
    if (!f) {
        int err = errno;
        close(fd);
        unlink(temp.c_str());
        gfx_temp_forget(slot);
        return err;
    }
    int err = gfx_png_write(f, gfx_width, gfx_height, screen_rows, nullptr);
    if (fclose(f) != 0 && !err) err = errno ? errno : EIO;
    if (!err && rename(temp.c_str(), path) != 0) err = errno;
    if (err) unlink(temp.c_str());
    // Renamed or removed: a signal from here on finds no file of that name to remove.
    gfx_temp_forget(slot);
    return err;
}
