// read_bench: the readers that bench/read_bench.py times, one per process run, plus the drawlog
// generator. Each reader prints one line "values=N frames=F seconds=S maxrss_kb=K sum=X", X
// being the sum of the values' bit patterns (exact and independent of order: equal sums mean,
// in practice, equal values).
//     read_bench gen FILE ROWS COLS FRAMES KIND SEED   writes a drawlog of KIND fixed, small, g17
//                                                      or e18 (see rb_gen)
//     read_bench ours FILE ROWS COLS [MAXFRAMES]             mtx_read_datos frame by frame
//     read_bench ours_watched FILE ROWS COLS                 mtx_read_frame with a shape, as playback reads
//     read_bench ours_frames FILE ROWS COLS WANT             mtx_read_frames, WANT frames a call
//     read_bench fscanf FILE                                  fscanf(f, "%f", &v) loop
//     read_bench fastfloat FILE                               read() + fast_float::from_chars loop
//                                                             on each token found by a byte loop
//     read_bench fastfloat_usual FILE                         the same loop written the usual way:
//                                                             from_chars stops by itself
//     read_bench zcat_fscanf FILE                             the fscanf loop on a pipe from zcat FILE
//     read_bench inflate FILE                                 zlib's inflate alone over a gzip file
//                                                             (every member), the output discarded
// ours reads compressed drawlogs too (the stream recognises them); the seconds are the wall time,
// so its decoding thread counts where it runs beside the scanner. The plain loops add each value
// to the sum as they convert it; ours sums each frame in a pass of its own after the frame is
// read, on the reading thread alone, and that pass is timed apart and left out of the seconds
// (the frames dropped, as a player drops them, stay in).
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fast_float/fast_float.h>

#include "grilla.h"

static double rb_now(void)
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Peak resident memory of this program image, in KiB. VmHWM starts afresh at exec, unlike
// getrusage's maximum, which keeps the high-water mark of the process that forked us.
static long rb_maxrss_kb(void)
{
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, "VmHWM:", 6) == 0) kb = atol(line + 6);
    if (f) fclose(f);
    if (kb < 0) {
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        kb = ru.ru_maxrss;
    }
    return kb;
}

static inline uint64_t rb_bits(float v)
{
    uint32_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

static void rb_report(uint64_t values, uint64_t frames, double seconds, uint64_t sum)
{
    printf("values=%llu frames=%llu seconds=%.6f maxrss_kb=%ld sum=%llu\n", (unsigned long long)values,
           (unsigned long long)frames, seconds, rb_maxrss_kb(), (unsigned long long)sum);
}

[[noreturn]] static void rb_die(const char *what, const char *name)
{
    fprintf(stderr, "read_bench: %s %s: %s\n", what, name, strerror(errno));
    exit(2);
}

// Frames of ROWS lines of COLS values: "%f" of uniform values in [-100, 100) (fixed), or small
// integers 0..3 (small), each value followed by a tab, each row by a line feed; or doubles of
// that range printed "%.17g" (g17, as C codes write them) or "%.18e" (e18, numpy.savetxt's
// default), each followed by a blank as savetxt writes them.
static int rb_gen(const char *path, int rows, int cols, int frames, const char *kind, unsigned seed)
{
    FILE *f = fopen(path, "w");
    if (!f) rb_die("cannot create", path);
    static char buf[1 << 20];
    setvbuf(f, buf, _IOFBF, sizeof buf);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-100.0, 100.0);
    const bool small = strcmp(kind, "small") == 0;
    const char *wide = strcmp(kind, "g17") == 0 ? "%.17g%c" : strcmp(kind, "e18") == 0 ? "%.18e%c" : nullptr;
    if (!small && !wide && strcmp(kind, "fixed") != 0) {
        fprintf(stderr, "read_bench: no drawlog kind %s\n", kind);
        exit(2);
    }
    for (int k = 0; k < frames; ++k)
        for (int i = 0; i < rows; ++i) {
            for (int j = 0; j < cols; ++j) {
                if (small) {
                    fputc('0' + (int)(rng() & 3), f);
                    fputc(j + 1 < cols ? ' ' : '\n', f);
                } else if (wide) {
                    fprintf(f, wide, u(rng), j + 1 < cols ? ' ' : '\n');
                } else {
                    fprintf(f, "%f%c", (float)u(rng), j + 1 < cols ? '\t' : '\n');
                }
            }
        }
    if (fclose(f) != 0) rb_die("cannot write", path);
    return 0;
}

// watched: frames read as playback reads them (mtx_read_frame with a shape: the first lines'
// counts, the frame cut by the end, the watch for frames that shift), else mtx_read_datos.
static int rb_ours(const char *path, int rows, int cols, long maxframes, bool watched = false)
{
    double t0 = rb_now();
    txt_stream *f = txt_open(path);
    if (!f) rb_die("cannot open", path);
    uint64_t frames = 0;
    uint64_t sum = 0;
    matrix *m;
    double checking = 0;
    drw_shape shape = {};
    auto next = [&] {
        return watched ? mtx_read_frame(f, (int16_t)rows, (int16_t)cols, &shape) : mtx_read_datos(f, (int16_t)rows, (int16_t)cols);
    };
    while ((maxframes < 0 || (long)frames < maxframes) && (m = next())) {
        const double c0 = rb_now();
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) sum += rb_bits(m->Datos[i][j]);
        checking += rb_now() - c0;
        ++frames;
        mtx_drop(m);
    }
    txt_close(f);
    double t1 = rb_now();
    rb_report(frames * (uint64_t)rows * (uint64_t)cols, frames, t1 - t0 - checking, sum);
    return 0;
}

// mtx_read_frames, `want` frames a call: small frames read together on threads.
static int rb_ours_frames(const char *path, int rows, int cols, unsigned want)
{
    double t0 = rb_now();
    txt_stream *f = txt_open(path);
    if (!f) rb_die("cannot open", path);
    uint64_t frames = 0;
    uint64_t sum = 0;
    std::vector<matrix *> out(want);
    double checking = 0;
    for (;;) {
        const unsigned n = mtx_read_frames(f, (int16_t)rows, (int16_t)cols, out.data(), nullptr, want, nullptr);
        const double c0 = rb_now();
        for (unsigned k = 0; k < n; ++k)
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < cols; ++j) sum += rb_bits(out[k]->Datos[i][j]);
        checking += rb_now() - c0;
        for (unsigned k = 0; k < n; ++k) mtx_drop(out[k]);
        frames += n;
        if (n < want) break;
    }
    txt_close(f);
    double t1 = rb_now();
    rb_report(frames * (uint64_t)rows * (uint64_t)cols, frames, t1 - t0 - checking, sum);
    return 0;
}

// The fscanf loop over an open file; the caller times it and reports.
static void rb_fscanf_loop(FILE *f, uint64_t *values_out, uint64_t *sum_out)
{
    uint64_t values = 0;
    uint64_t sum = 0;
    float v;
    while (fscanf(f, "%f", &v) == 1) {
        sum += rb_bits(v);
        ++values;
    }
    *values_out = values;
    *sum_out = sum;
}

// What a user without compressed input would do: zcat's output piped into the fscanf loop (zcat
// runs as its own process, on a core of its own when one is free).
static int rb_zcat_fscanf(const char *path)
{
    double t0 = rb_now();
    int fds[2];
    if (pipe(fds) != 0) rb_die("cannot make a pipe for", path);
    pid_t pid = fork();
    if (pid < 0) rb_die("cannot start zcat for", path);
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execlp("zcat", "zcat", "--", path, (char *)nullptr);
        _exit(127);
    }
    close(fds[1]);
    FILE *f = fdopen(fds[0], "r");
    if (!f) rb_die("cannot read the pipe for", path);
    uint64_t values, sum;
    rb_fscanf_loop(f, &values, &sum);
    fclose(f);
    int status;
    waitpid(pid, &status, 0);
    double t1 = rb_now();
    rb_report(values, 0, t1 - t0, sum);
    return 0;
}

// zlib's inflate alone: the rate the gzip drawlog's decoding cannot beat. "values" is the count
// of decompressed bytes here.
static int rb_inflate(const char *path)
{
    double t0 = rb_now();
    int fd = open(path, O_RDONLY);
    if (fd < 0) rb_die("cannot open", path);
    const size_t in_cap = 128 * 1024, out_cap = 256 * 1024;
    unsigned char *in = (unsigned char *)malloc(in_cap), *out = (unsigned char *)malloc(out_cap);
    z_stream z = {};
    if (inflateInit2(&z, 15 + 16) != Z_OK) rb_die("cannot start zlib for", path);
    uint64_t total = 0, sum = 0;
    bool member_done = false;
    for (;;) {
        ssize_t r = read(fd, in, in_cap);
        if (r < 0) rb_die("cannot read", path);
        if (r == 0) break;
        z.next_in = in;
        z.avail_in = (uInt)r;
        z.avail_out = 1; // enters the loop; every round gives the whole output buffer
        while (z.avail_in > 0 || z.avail_out == 0) {
            if (member_done) {
                if (z.avail_in == 0) break;
                inflateReset(&z);
                member_done = false;
            }
            z.next_out = out;
            z.avail_out = (uInt)out_cap;
            int e = inflate(&z, Z_NO_FLUSH);
            size_t made = out_cap - z.avail_out;
            total += made;
            if (made) sum += out[made - 1]; // one byte looked at, so the output is not optimised away
            if (e == Z_STREAM_END) member_done = true;
            else if (e == Z_BUF_ERROR) break; // needs the next read
            else if (e != Z_OK) rb_die("corrupt data in", path);
        }
    }
    inflateEnd(&z);
    close(fd);
    free(in);
    free(out);
    double t1 = rb_now();
    printf("values=%llu frames=0 seconds=%.6f maxrss_kb=%ld sum=-\n", (unsigned long long)total, t1 - t0,
           rb_maxrss_kb());
    fprintf(stderr, "last bytes: %llu\n", (unsigned long long)sum); // looked at, so kept
    return 0;
}

static int rb_fscanf(const char *path)
{
    double t0 = rb_now();
    FILE *f = fopen(path, "r");
    if (!f) rb_die("cannot open", path);
    uint64_t values, sum;
    rb_fscanf_loop(f, &values, &sum);
    fclose(f);
    double t1 = rb_now();
    rb_report(values, 0, t1 - t0, sum);
    return 0;
}

// The reference for what parsing alone costs, written the usual way: fast_float is given the rest of the block and stops
// by itself at the first byte that cannot continue the number; the last 64 bytes of a block (where
// a number may be cut) are moved to the front and read with the next block.
static int rb_fastfloat_usual(const char *path)
{
    double t0 = rb_now();
    int fd = open(path, O_RDONLY);
    if (fd < 0) rb_die("cannot open", path);
    const size_t cap = 1 << 20;
    char *buf = (char *)malloc(cap + 1);
    size_t have = 0;
    bool done = false;
    uint64_t values = 0;
    uint64_t sum = 0;
    while (!done) {
        ssize_t r = read(fd, buf + have, cap - have);
        if (r < 0) rb_die("cannot read", path);
        if (r == 0) done = true;
        have += (size_t)r;
        const char *p = buf, *end = buf + have;
        for (;;) {
            while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
            // The last bytes of a block wait for the next one: a number there may be cut.
            if (!done && end - p < 64) break;
            if (p == end) break;
            float v;
            fast_float::from_chars_result fr = fast_float::from_chars(p, end, v);
            if (fr.ec != std::errc()) {
                done = true;
                break;
            }
            sum += rb_bits(v);
            ++values;
            p = fr.ptr;
        }
        have = (size_t)(end - p);
        memmove(buf, p, have);
    }
    close(fd);
    free(buf);
    double t1 = rb_now();
    rb_report(values, 0, t1 - t0, sum);
    return 0;
}

// The older reference, kept beside the usual one (the two loops stay apart: each is a peer
// measured as written): large read() blocks, white space skipped by a plain loop, each token's
// end found first, fast_float on the token, a token cut by the block end moved to the front.
static int rb_fastfloat(const char *path)
{
    double t0 = rb_now();
    int fd = open(path, O_RDONLY);
    if (fd < 0) rb_die("cannot open", path);
    const size_t cap = 1 << 20;
    char *buf = (char *)malloc(cap + 1);
    size_t have = 0;
    bool done = false;
    uint64_t values = 0;
    uint64_t sum = 0;
    while (!done) {
        ssize_t r = read(fd, buf + have, cap - have);
        if (r < 0) rb_die("cannot read", path);
        if (r == 0) done = true;
        have += (size_t)r;
        const char *p = buf, *end = buf + have;
        for (;;) {
            while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
            if (p == end) break;
            const char *q = p;
            while (q < end && !(*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r')) ++q;
            if (q == end && !done) break; // the token may go on in the next block
            float v;
            fast_float::from_chars_result fr = fast_float::from_chars(p, q, v);
            if (fr.ec != std::errc()) {
                done = true;
                break;
            }
            sum += rb_bits(v);
            ++values;
            p = q;
        }
        have = (size_t)(end - p);
        memmove(buf, p, have);
    }
    close(fd);
    free(buf);
    double t1 = rb_now();
    rb_report(values, 0, t1 - t0, sum);
    return 0;
}

int main(int argc, char **argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "gen" && argc == 8)
        return rb_gen(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), argv[6], (unsigned)atoi(argv[7]));
    if (mode == "ours" && (argc == 5 || argc == 6))
        return rb_ours(argv[2], atoi(argv[3]), atoi(argv[4]), argc == 6 ? atol(argv[5]) : -1);
    if (mode == "ours_watched" && argc == 5) return rb_ours(argv[2], atoi(argv[3]), atoi(argv[4]), -1, true);
    if (mode == "ours_frames" && argc == 6 && atoi(argv[5]) > 0)
        return rb_ours_frames(argv[2], atoi(argv[3]), atoi(argv[4]), (unsigned)atoi(argv[5]));
    if (mode == "fscanf" && argc == 3) return rb_fscanf(argv[2]);
    if (mode == "fastfloat" && argc == 3) return rb_fastfloat(argv[2]);
    if (mode == "fastfloat_usual" && argc == 3) return rb_fastfloat_usual(argv[2]);
    if (mode == "zcat_fscanf" && argc == 3) return rb_zcat_fscanf(argv[2]);
    if (mode == "inflate" && argc == 3) return rb_inflate(argv[2]);
    fprintf(stderr, "usage: read_bench gen FILE ROWS COLS FRAMES fixed|small|g17|e18 SEED\n"
                    "       read_bench ours FILE ROWS COLS [MAXFRAMES]\n"
                    "       read_bench ours_watched FILE ROWS COLS\n"
                    "       read_bench ours_frames FILE ROWS COLS WANT\n"
                    "       read_bench fscanf FILE | fastfloat FILE | fastfloat_usual FILE | zcat_fscanf FILE.gz | inflate FILE.gz\n");
    return 2;
}
