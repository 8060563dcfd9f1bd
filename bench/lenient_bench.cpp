// lenient_bench: the readers and the generator that bench/lenient_bench.py times: other
// programs' number forms (numpy's CSV, Fortran's D exponent) read with --lenient's syntax,
// beside the same values space-separated. Usage:
//     lenient_bench gen FILE ROWS COLS FRAMES FORM SEED   FORM: csv_e18 ("%.18e" and ',', as
//                                                   numpy.savetxt(delimiter=",") writes),
//                                                   csv_f ("%f" and ','), fortran ("%.15E" with
//                                                   a D, blanks between), space_e18, space_f
//     lenient_bench read FILE ROWS COLS WANT LENIENT  mtx_read_frames, WANT frames a call, the
//                                                   stream lenient (1) or not (0)
// The reader prints "values=N frames=F seconds=S sum=X", X the sum of the values' bit patterns
// (equal sums: the same values); QUADREL_THREADS sets its threads.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "grilla.h"
#include "text_stream.h"

static double lb_now(void)
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The same values for every form of one seed: doubles uniform in [-100, 100).
static int lb_gen(const char *path, int rows, int cols, int frames, const char *form, unsigned seed)
{
    const bool e18 = strstr(form, "e18") != nullptr, fortran = strcmp(form, "fortran") == 0;
    const char sep = strncmp(form, "csv", 3) == 0 ? ',' : ' ';
    if (!fortran && !e18 && strcmp(form, "csv_f") != 0 && strcmp(form, "space_f") != 0) {
        fprintf(stderr, "lenient_bench: no form %s\n", form);
        return 2;
    }
    FILE *f = fopen(path, "w");
    if (!f) {
        perror(path);
        return 2;
    }
    static char buf[1 << 20];
    setvbuf(f, buf, _IOFBF, sizeof buf);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-100.0, 100.0);
    char text[64];
    for (int k = 0; k < frames; ++k)
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) {
                const double v = u(rng);
                if (fortran) {
                    snprintf(text, sizeof text, "%.15E", v);
                    *strchr(text, 'E') = 'D';
                } else {
                    snprintf(text, sizeof text, e18 ? "%.18e" : "%f", v);
                }
                fputs(text, f);
                fputc(j + 1 < cols ? sep : '\n', f);
            }
    if (fclose(f) != 0) {
        perror(path);
        return 2;
    }
    return 0;
}

static int lb_read(const char *path, int rows, int cols, unsigned want, bool lenient)
{
    const double t0 = lb_now();
    txt_stream *f = txt_open(path);
    if (!f) {
        perror(path);
        return 2;
    }
    if (lenient) txt_set_lenient(f, TXT_LENIENT_NUMBERS | TXT_LENIENT_SEPARATORS);
    std::vector<matrix *> out(want);
    uint64_t frames = 0, sum = 0;
    double checking = 0;
    for (;;) {
        const unsigned n = mtx_read_frames(f, (int16_t)rows, (int16_t)cols, out.data(), nullptr, want, nullptr);
        const double c0 = lb_now();
        for (unsigned k = 0; k < n; ++k) {
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < cols; ++j) {
                    uint32_t b;
                    memcpy(&b, &out[k]->Datos[i][j], sizeof b);
                    sum += b;
                }
            mtx_drop(out[k]);
        }
        checking += lb_now() - c0;
        frames += n;
        if (n < want) break;
    }
    txt_close(f);
    printf("values=%llu frames=%llu seconds=%.6f sum=%llu\n", (unsigned long long)(frames * (uint64_t)rows * cols),
           (unsigned long long)frames, lb_now() - t0 - checking, (unsigned long long)sum);
    return 0;
}

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "gen" && argc == 8)
        return lb_gen(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), argv[6], (unsigned)atoi(argv[7]));
    if (mode == "read" && argc == 7 && atoi(argv[5]) > 0)
        return lb_read(argv[2], atoi(argv[3]), atoi(argv[4]), (unsigned)atoi(argv[5]), atoi(argv[6]) != 0);
    fprintf(stderr, "usage: lenient_bench gen FILE ROWS COLS FRAMES csv_e18|csv_f|fortran|space_e18|space_f SEED\n"
                    "       lenient_bench read FILE ROWS COLS WANT LENIENT\n");
    return 2;
}
