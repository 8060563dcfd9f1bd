// mtx_tool.cpp: runs one lattice operation named on its command line, so that the tests can see
// its standard output and exit status as a user would (messages byte for byte, status 255).
//
//   mtx_tool [--as-limit-mb N] [--fsize-limit BYTES] [--umask OCTAL] [--as-user UID]
//            COMMAND ARGS...
//   new R C | new_ext R C E             create, print "Filas Columnas ColExt"
//   get R C E I J | set R C E I J       create (mtx_new when E is 0), fetch or store (I, J)
//   printget R C E I J                  print the matrix, then fetch (I, J)
//   print R C E V... | copy R C E V...  fill row by row with V..., print it (or a copy of it)
//   write FILE R C E V...               fill, then mtx_write_to_file
//   read FILE | read_ext FILE           read, print the counts line, then mtx_print
//   ini | settings                      Ini() then print the settings, or just print them
//   cycles N                            create, store into and drop N matrices, plain and
//                                       extended in turn; print "cycles N: live B, E" with
//                                       mtx_live() before and after (status 1 when they differ)
// Counts and numbers are taken modulo 65536 (so -1 is 65535).
#include <charconv>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <string>
#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "grilla.h"

// Kept in globals so that a leak checker sees them as reachable when an operation ends the process.
static matrix *tool_m, *tool_r;

[[noreturn]] static void tool_usage(const char *why)
{
    fprintf(stderr, "mtx_tool: %s\n", why);
    exit(2);
}

static int64_t tool_int(const char *s, int base = 10)
{
    int64_t v = 0;
    const char *end = s + strlen(s);
    auto [p, ec] = std::from_chars(s, end, v, base);
    if (ec != std::errc() || p != end) tool_usage("bad integer argument");
    return v;
}

static float tool_float(const char *s)
{
    float v = 0;
    const char *end = s + strlen(s);
    auto [p, ec] = std::from_chars(s, end, v);
    if (ec != std::errc() || p != end) tool_usage("bad value argument");
    return v;
}

static uint16_t tool_u16(const char *s) { return (uint16_t)tool_int(s); }

static matrix *tool_make(uint16_t r, uint16_t c, uint16_t e)
{
    return e > 0 ? mtx_new_ext(r, c, e) : mtx_new(r, c);
}

// Values fill the matrix row by row over all Columnas + ColExt columns; missing ones stay 0.0.
static matrix *tool_filled(int argc, char **argv, int first)
{
    if (argc < first + 3) tool_usage("need R C E");
    matrix *m = tool_make(tool_u16(argv[first]), tool_u16(argv[first + 1]), tool_u16(argv[first + 2]));
    unsigned width = (uint16_t)(m->Columnas + m->ColExt);
    int k = first + 3;
    for (unsigned i = 1; i <= m->Filas && k < argc; ++i)
        for (unsigned j = 1; j <= width && k < argc; ++j)
            mtx_set(m, (uint16_t)i, (uint16_t)j, tool_float(argv[k++]));
    return m;
}

static void tool_counts(const matrix *m)
{
    printf("%u %u %u\n", (unsigned)m->Filas, (unsigned)m->Columnas, (unsigned)m->ColExt);
}

int main(int argc, char **argv)
{
    int a = 1;
    for (; a < argc && strncmp(argv[a], "--", 2) == 0; a += 2) {
        if (a + 1 >= argc) tool_usage("option without value");
        if (strcmp(argv[a], "--as-limit-mb") == 0) {
            rlimit rl;
            rl.rlim_cur = rl.rlim_max = (rlim_t)tool_int(argv[a + 1]) << 20;
            if (setrlimit(RLIMIT_AS, &rl) != 0) tool_usage("setrlimit RLIMIT_AS failed");
        } else if (strcmp(argv[a], "--fsize-limit") == 0) {
            signal(SIGXFSZ, SIG_IGN); // an over-long write then fails with EFBIG instead
            rlimit rl;
            rl.rlim_cur = rl.rlim_max = (rlim_t)tool_int(argv[a + 1]);
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0) tool_usage("setrlimit RLIMIT_FSIZE failed");
        } else if (strcmp(argv[a], "--as-user") == 0) {
            // run as another user (the caller must be root), to see files we may not write
            uid_t uid = (uid_t)tool_int(argv[a + 1]);
            if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) tool_usage("cannot change user");
        } else if (strcmp(argv[a], "--umask") == 0) {
            umask((mode_t)tool_int(argv[a + 1], 8));
        } else {
            tool_usage("unknown option");
        }
    }
    if (a >= argc) tool_usage("no command");
    std::string cmd = argv[a];
    int n = argc - a - 1; // arguments after the command
    char **arg = argv + a + 1;

    if (cmd == "new" && n == 2) {
        tool_m = mtx_new(tool_u16(arg[0]), tool_u16(arg[1]));
        tool_counts(tool_m);
    } else if (cmd == "new_ext" && n == 3) {
        tool_m = mtx_new_ext(tool_u16(arg[0]), tool_u16(arg[1]), tool_u16(arg[2]));
        tool_counts(tool_m);
    } else if ((cmd == "get" || cmd == "set" || cmd == "printget") && n == 5) {
        tool_m = tool_make(tool_u16(arg[0]), tool_u16(arg[1]), tool_u16(arg[2]));
        uint16_t i = tool_u16(arg[3]), j = tool_u16(arg[4]);
        if (cmd == "printget") mtx_print(tool_m);
        if (cmd == "set") mtx_set(tool_m, i, j, 1.5f);
        printf("%g\n", (double)mtx_get(tool_m, i, j));
    } else if (cmd == "setrun" && n == 6) {
        // rows columns ext row column count: mtx_set_run of 1, 2, ... count, then row `row` printed
        tool_m = tool_make(tool_u16(arg[0]), tool_u16(arg[1]), tool_u16(arg[2]));
        uint16_t i = tool_u16(arg[3]);
        unsigned j = tool_u16(arg[4]), count = tool_u16(arg[5]);
        std::vector<float> v(count);
        for (unsigned k = 0; k < count; ++k) v[k] = (float)(k + 1);
        mtx_set_run(tool_m, i, j, v.data(), count);
        for (unsigned c = 1; c <= (uint16_t)(tool_m->Columnas + tool_m->ColExt); ++c)
            printf("%g%c", (double)mtx_get(tool_m, i, (uint16_t)c), c == (uint16_t)(tool_m->Columnas + tool_m->ColExt) ? '\n' : ' ');
    } else if ((cmd == "print" || cmd == "copy") && n >= 3) {
        tool_m = tool_filled(argc, argv, a + 1);
        if (cmd == "copy") {
            tool_r = mtx_copy(tool_m);
            tool_counts(tool_r);
            mtx_print(tool_r);
        } else {
            mtx_print(tool_m);
        }
    } else if (cmd == "write" && n >= 4) {
        tool_m = tool_filled(argc, argv, a + 2);
        mtx_write_to_file(arg[0], tool_m);
    } else if ((cmd == "read" || cmd == "read_ext") && n == 1) {
        tool_m = cmd == "read" ? mtx_read_from_file(arg[0]) : mtx_read_from_file_extended(arg[0]);
        tool_counts(tool_m);
        mtx_print(tool_m);
    } else if (cmd == "ini" && n == 0) {
        Ini();
        printf("%d %d %d %d\n", LIMX, LIMY, ESCALA, VERGRILLA);
    } else if (cmd == "settings" && n == 0) {
        printf("%d %d %d %d\n", LIMX, LIMY, ESCALA, VERGRILLA);
    } else if (cmd == "cycles" && n == 1) {
        // Under a leak checker: every block that mtx_new and mtx_new_ext take, mtx_drop gives back.
        long before = mtx_live();
        int64_t count = tool_int(arg[0]);
        for (int64_t k = 0; k < count; ++k) {
            matrix *m = (k & 1) ? mtx_new_ext(17, 5, 3) : mtx_new(9, 11);
            mtx_set(m, 1, 1, (float)k);
            mtx_drop(m);
        }
        long after = mtx_live();
        printf("cycles %lld: live %ld, %ld\n", (long long)count, before, after);
        if (after != before) return 1;
    } else {
        tool_usage("unknown command or wrong number of arguments");
    }
    if (tool_r) mtx_drop(tool_r);
    if (tool_m) mtx_drop(tool_m);
    return 0;
}
