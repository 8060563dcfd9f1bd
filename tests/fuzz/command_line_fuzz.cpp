// command_line_fuzz.cpp: fuzz target for the command line (cmd_apply).
// The input is split at NUL bytes into the arguments after the program name. The pass must set
// what the reference sets, taking the arguments from the last to the first (numbers by the
// standard decimal conversion, wrapped to 16 bits; file names the text after the letter, whole),
// or end the process where the reference ends it: the help text with status -1, the warning line
// naming the rightmost bad argument with status -1, --help (the help text first) and --version
// with status 0. Standard output is captured and compared byte for byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "fz_hooks.h"
#include "fz_ref.h"
#include "grilla.h"

// The exact help text, kept once for every test in tests/fixtures/help.txt.
static const std::string &fz_help_text(void)
{
    static const std::string text = [] {
        std::string t;
        if (FILE *f = fopen(QUADREL_HELP_FILE, "rb")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) t.append(buf, n);
            fclose(f);
        }
        if (t.empty()) {
            fprintf(stderr, "fuzz: the help text fixture %s cannot be read\n", QUADREL_HELP_FILE);
            abort();
        }
        return t;
    }();
    return text;
}

// The standard decimal conversion, reduced modulo 65536.
static int16_t fz_number(const char *s)
{
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\v' || *s == '\f' || *s == '\r') ++s;
    int sign = 1;
    if (*s == '+' || *s == '-') sign = *s++ == '-' ? -1 : 1;
    int64_t n = 0;
    for (; *s >= '0' && *s <= '9'; ++s) n = (n * 10 + (*s - '0')) % 65536;
    return (int16_t)(uint16_t)((sign * n) & 0xFFFF);
}

struct fz_settings {
    int16_t limx = 100, limy = 100, escala = 1, vergrilla = 0, stepbystep = -1, tstep = -1;
    const char *filecolor = "color.txt", *filelog = "salidaF.drw";
    cmd_options opt = {CMD_DRIVER_AUTO, nullptr};
    bool ends = false;
    int status = 0;
    std::string out;        // exact output, or the prefix for --help
    bool prefix = false;    // out is only the start of the output (--help, --version)
};

static fz_settings fz_reference(const std::vector<char *> &argv)
{
    fz_settings s;
    for (size_t k = argv.size() - 1; k >= 1; --k) {
        const char *a = argv[k];
        auto warn = [&] {
            s.ends = true;
            s.status = -1;
            s.out = std::string("Warning... invalid parameter ") + a + "! \n";
        };
        if (a[0] != '-') {
            warn();
            return s;
        }
        const char *v = a + 2;
        switch (a[1]) {
        case '?':
        case 'h':
            s.ends = true;
            s.status = -1;
            s.out = fz_help_text();
            return s;
        case 'x': s.limx = fz_number(v); break;
        case 'y': s.limy = fz_number(v); break;
        case 'e': s.escala = fz_number(v); break;
        case 'f': s.filelog = v; break;
        case 'c': s.filecolor = v; break;
        case 's': s.stepbystep = fz_number(v); break;
        case 't':
            s.stepbystep = fz_number(v);
            s.tstep = 1;
            break;
        case 'v': s.vergrilla = 1; break;
        case '-':
            if (!strcmp(v, "help")) {
                s.ends = true;
                s.status = 0;
                s.out = fz_help_text();
                s.prefix = true;
                return s;
            }
            if (!strcmp(v, "version")) {
                s.ends = true;
                s.status = 0;
                s.out = "quadrel ";
                s.prefix = true;
                return s;
            }
            if (!strcmp(v, "driver=window")) s.opt.driver = CMD_DRIVER_WINDOW;
            else if (!strcmp(v, "driver=headless")) s.opt.driver = CMD_DRIVER_HEADLESS;
            else if (!strncmp(v, "snapshots=", 10) && v[10]) s.opt.snapshots = v + 10;
            else {
                warn();
                return s;
            }
            break;
        default: warn(); return s;
        }
    }
    return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The arguments, each NUL-terminated, after the program's name.
    std::vector<std::string> args(1, "quadrel");
    args.emplace_back();
    for (size_t k = 0; k < size && args.size() < 200; ++k) {
        if (data[k] == 0) args.emplace_back();
        else args.back().push_back((char)data[k]);
    }
    if (size == 0) args.pop_back(); // no input: no argument at all
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    argv.pop_back();

    fz_settings want = fz_reference(argv);

    LIMX = 100, LIMY = 100, ESCALA = 1, VERGRILLA = 0;
    const char *filecolor = "color.txt", *filelog = "salidaF.drw";
    int16_t stepbystep = -1, tstep = -1;
    cmd_options opt = {CMD_DRIVER_AUTO, nullptr};
    fz_end end;
    bool returned = fz_call([&] { cmd_apply((int)argv.size(), argv.data(), &filecolor, &filelog, &stepbystep, &tstep, &opt); },
                            &end, true);
    if (want.ends) {
        FZ_CHECK(!returned, "the pass went on where it must end the process");
        FZ_CHECK(end.status == want.status, "exit status differs");
        if (want.prefix) FZ_CHECK(end.out.compare(0, want.out.size(), want.out) == 0, "output does not begin as it must");
        else FZ_CHECK(end.out == want.out, "output differs byte for byte");
        return 0;
    }
    FZ_CHECK(returned, "the pass ended the process on good arguments");
    FZ_CHECK(end.out.empty(), "the pass wrote on standard output");
    FZ_CHECK(LIMX == want.limx && LIMY == want.limy && ESCALA == want.escala && VERGRILLA == want.vergrilla,
             "lattice settings differ");
    FZ_CHECK(stepbystep == want.stepbystep && tstep == want.tstep, "pause settings differ");
    FZ_CHECK(filecolor == want.filecolor && filelog == want.filelog, "file names differ");
    FZ_CHECK(opt.driver == want.opt.driver && opt.snapshots == want.opt.snapshots, "our options differ");
    return 0;
}
