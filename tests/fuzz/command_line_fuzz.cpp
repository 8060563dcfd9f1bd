// command_line_fuzz.cpp: fuzz target for the command line (cmd_apply).
// The input is split at NUL bytes into the arguments after the program name. The pass must set
// what the reference sets, taking the arguments from the last to the first (numbers by the
// standard decimal conversion, wrapped to 16 bits; file names the text after the letter, whole),
// or end the process where the reference ends it: the help text with status -1, the warning line
// naming the rightmost bad argument with status -1, --help (the help text first) and --version
// with status 0. Standard output is captured and compared byte for byte. Our own options'
// numbers (--zoom, --fps, --frames, --screen, --quality) are digits only within their range; the
// reference reads them digit by digit, on its own, and the backend the options ask for is
// compared too. The one line on standard error after a refusal (a number written apart from its
// letter, the form of a malformed --frames, --zoom, --fps or --quality) is compared as well.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../platform/backends.h"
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

// Digits only (at least one), as a whole number within [lo, hi]: leading zeros dropped, more
// than 19 significant digits is beyond any 64-bit value, 19 or fewer fit in 64 unsigned bits.
static bool fz_strict(const char *s, size_t len, uint64_t lo, uint64_t hi, int64_t *out)
{
    if (len == 0) return false;
    for (size_t k = 0; k < len; ++k)
        if (s[k] < '0' || s[k] > '9') return false;
    size_t k = 0;
    while (k < len && s[k] == '0') ++k;
    if (len - k > 19) return false;
    uint64_t v = 0;
    for (; k < len; ++k) v = v * 10 + (uint64_t)(s[k] - '0');
    if (v < lo || v > hi) return false;
    *out = (int64_t)v;
    return true;
}

// --frames' value: exactly one ':', a strict number (1 and up) or nothing on either side, not
// both nothing, and A <= B when both are given. A missing A is 1, a missing B is 0 (no end).
static bool fz_frames(const char *v, int64_t *first, int64_t *last)
{
    size_t len = strlen(v), colon = len, colons = 0;
    for (size_t k = 0; k < len; ++k)
        if (v[k] == ':') {
            ++colons;
            colon = k;
        }
    if (colons != 1) return false;
    const size_t left = colon, right = len - colon - 1;
    if (left == 0 && right == 0) return false;
    int64_t a = 1, b = 0;
    if (left > 0 && !fz_strict(v, left, 1, INT64_MAX, &a)) return false;
    if (right > 0 && !fz_strict(v + colon + 1, right, 1, INT64_MAX, &b)) return false;
    if (right > 0 && a > b) return false;
    *first = a;
    *last = b;
    return true;
}

// --screen's value: digits, one 'x' (the first), digits; 640..8192 wide and 480..8192 high.
static bool fz_screen(const char *v, int32_t *width, int32_t *height)
{
    const char *x = strchr(v, 'x');
    if (!x) return false;
    int64_t w = 0, h = 0;
    if (!fz_strict(v, (size_t)(x - v), 640, 8192, &w) || !fz_strict(x + 1, strlen(x + 1), 480, 8192, &h)) return false;
    *width = (int32_t)w;
    *height = (int32_t)h;
    return true;
}

// A bound of --make-colours: [+|-] digits with at most one '.', at least one digit, then an
// optional exponent; finite once rounded to a float.
static bool fz_bound(const std::string &t, float *out)
{
    size_t k = 0, digits = 0, points = 0;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
    for (; k < t.size() && ((t[k] >= '0' && t[k] <= '9') || t[k] == '.'); ++k) (t[k] == '.' ? points : digits)++;
    if (digits == 0 || points > 1) return false;
    if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
        ++k;
        if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
        size_t e = k;
        while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k;
        if (k == e) return false;
    }
    if (k != t.size()) return false;
    float v = strtof(t.c_str(), nullptr);
    if (!(v - v == 0)) return false;   // an infinity
    *out = v;
    return true;
}

// --make-colours' value: "auto", or LOW:HIGH:N (two ':'), N strict in 1..15, and every one of
// the N equal intervals non-empty as floats.
static bool fz_make_colours(const char *v)
{
    if (!strcmp(v, "auto") || !strcmp(v, "auto:first")) return true;
    std::string t = v;
    size_t a = t.find(':'), b = a == std::string::npos ? a : t.find(':', a + 1);
    if (b == std::string::npos) return false;
    float low, high;
    int64_t n;
    if (!fz_bound(t.substr(0, a), &low) || !fz_bound(t.substr(a + 1, b - a - 1), &high)) return false;
    if (!fz_strict(v + b + 1, t.size() - b - 1, 1, 15, &n)) return false;
    float previous = low;
    for (int64_t k = 1; k <= n; ++k) {
        float next = k == n ? high : (float)((double)low + ((double)high - (double)low) * (double)k / (double)n);
        if (!(previous < next)) return false;
        previous = next;
    }
    return true;
}

struct fz_settings {
    int16_t limx = 100, limy = 100, escala = 1, vergrilla = 0, stepbystep = -1, tstep = -1;
    const char *filecolor = "color.txt", *filelog = "salidaF.drw";
    const char *driver = nullptr; // the --driver name taken, nullptr when none
    cmd_options opt = {nullptr, nullptr}; // the other options; its driver stays nullptr
    bool ends = false;
    int status = 0;
    std::string out;        // exact output, or the prefix for --help
    bool prefix = false;    // out is only the start of the output (--help, --version)
    std::string hint_file, hint; // the one warning line after the refusal, when there is one
};

// A letter's value as a whole argument: an optional sign, then at least one digit and nothing else.
static bool fz_signed_digits(const char *s)
{
    if (*s == '+' || *s == '-') ++s;
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The form given after a malformed value of --frames, --zoom, --fps or --quality (the name alone
// or with '='); "" for every other option.
static std::string fz_form(const char *name)
{
    const char *const names[] = {"frames", "zoom", "fps", "quality"};
    const char *const forms[] = {
        "the form is --frames=A:B with 1 <= A <= B (A: or :B for an open end)",
        "the form is --zoom=N, N in digits from 1 to 16",
        "the form is --fps=N, N in digits from 1 to 1000",
        "the form is --quality=N, N in digits from 0 to 51 for .mp4 (x264's CRF) or 0 to 63 for .webm (VP9's)",
    };
    for (int k = 0; k < 4; ++k) {
        std::string n = names[k];
        if (name == n || std::string(name).rfind(n + "=", 0) == 0) return forms[k];
    }
    return "";
}

static fz_settings fz_reference(const std::vector<char *> &argv)
{
    fz_settings s;
    for (size_t k = argv.size() - 1; k >= 1; --k) {
        const char *a = argv[k];
        auto warn = [&] {
            s.ends = true;
            s.status = -1;
            s.out = std::string("Warning... invalid parameter ") + a + "! \n";
            // A number right after a letter alone that takes a value: written apart from it.
            const char *left = k >= 2 ? argv[k - 1] : "";
            if (fz_signed_digits(a) && left[0] == '-' && left[1] && strchr("xyefcst", left[1]) && !left[2]) {
                s.hint_file = left;
                s.hint = std::string("values follow the letter directly: ") + left + a;
            }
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
            int64_t n, first, last;
            if (!strcmp(v, "driver=window")) s.driver = "window";
            else if (!strcmp(v, "driver=headless")) s.driver = "headless";
            else if (!strcmp(v, "driver=terminal")) s.driver = "terminal";
            else if (!strncmp(v, "snapshots=", 10) && v[10]) s.opt.snapshots = v + 10;
            else if (!strncmp(v, "export=", 7) && v[7]) s.opt.export_path = v + 7;
            else if (!strcmp(v, "crop")) s.opt.crop = true;
            else if (!strcmp(v, "lenient")) s.opt.lenient = true;
            else if (!strcmp(v, "follow")) s.opt.follow = true;
            else if (!strcmp(v, "player")) s.opt.player = true;
            else if (!strncmp(v, "zoom=", 5) && fz_strict(v + 5, strlen(v + 5), 1, 16, &n)) {
                s.opt.zoom = (int32_t)n;
                s.opt.zoom_text = v + 5;
            } else if (!strncmp(v, "fps=", 4) && fz_strict(v + 4, strlen(v + 4), 1, 1000, &n)) {
                s.opt.fps = (int32_t)n;
            } else if (!strncmp(v, "frames=", 7) && fz_frames(v + 7, &first, &last)) {
                s.opt.first_frame = first;
                s.opt.last_frame = last;
            } else if (!strncmp(v, "screen=", 7) && fz_screen(v + 7, &s.opt.screen_width, &s.opt.screen_height)) {
                // both sides set by fz_screen
            } else if (!strncmp(v, "nan-colour=", 11) && fz_strict(v + 11, strlen(v + 11), 0, 15, &n)) {
                s.opt.nan_colour = (int32_t)n;
            } else if (!strncmp(v, "make-colours=", 13) && fz_make_colours(v + 13)) {
                s.opt.make_colours = v + 13;
            } else if (!strncmp(v, "quality=", 8) && fz_strict(v + 8, strlen(v + 8), 0, 63, &n)) {
                s.opt.quality = (int32_t)n;
                s.opt.quality_text = v + 8;
            } else {
                warn();
                s.hint = fz_form(v);
                if (!s.hint.empty()) s.hint_file = a;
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
    cmd_options opt = {nullptr, nullptr};
    fz_end end;
    fz_clear_warnings();
    bool returned = fz_call([&] { cmd_apply((int)argv.size(), argv.data(), &filecolor, &filelog, &stepbystep, &tstep, &opt); },
                            &end, true);
    if (want.ends) {
        FZ_CHECK(!returned, "the pass went on where it must end the process");
        FZ_CHECK(end.status == want.status, "exit status differs");
        if (want.prefix) FZ_CHECK(end.out.compare(0, want.out.size(), want.out) == 0, "output does not begin as it must");
        else FZ_CHECK(end.out == want.out, "output differs byte for byte");
        const std::vector<fz_warning> &said = fz_warnings();
        if (want.hint.empty()) FZ_CHECK(said.empty(), "a line on standard error where there is none");
        else
            FZ_CHECK(said.size() == 1 && said[0].file == want.hint_file && said[0].line == 0 && said[0].text == want.hint,
                     "the line after the warning differs");
        return 0;
    }
    FZ_CHECK(returned, "the pass ended the process on good arguments");
    FZ_CHECK(end.out.empty(), "the pass wrote on standard output");
    FZ_CHECK(LIMX == want.limx && LIMY == want.limy && ESCALA == want.escala && VERGRILLA == want.vergrilla,
             "lattice settings differ");
    FZ_CHECK(stepbystep == want.stepbystep && tstep == want.tstep, "pause settings differ");
    FZ_CHECK(filecolor == want.filecolor && filelog == want.filelog, "file names differ");
    FZ_CHECK(!opt.driver == !want.driver && (!opt.driver || !strcmp(opt.driver->name, want.driver)) &&
                 opt.snapshots == want.opt.snapshots,
             "our options differ");
    FZ_CHECK(opt.export_path == want.opt.export_path && opt.crop == want.opt.crop, "export options differ");
    FZ_CHECK(opt.zoom == want.opt.zoom && opt.zoom_text == want.opt.zoom_text && opt.fps == want.opt.fps,
             "zoom or frame rate differ");
    FZ_CHECK(opt.first_frame == want.opt.first_frame && opt.last_frame == want.opt.last_frame, "frame range differs");
    FZ_CHECK(opt.lenient == want.opt.lenient, "--lenient differs");
    FZ_CHECK(opt.follow == want.opt.follow, "--follow differs");
    FZ_CHECK(opt.player == want.opt.player, "--player differs");
    FZ_CHECK(opt.screen_width == want.opt.screen_width && opt.screen_height == want.opt.screen_height, "--screen differs");
    FZ_CHECK(opt.make_colours == want.opt.make_colours, "--make-colours differs");
    FZ_CHECK(opt.nan_colour == want.opt.nan_colour, "--nan-colour differs");
    FZ_CHECK(opt.quality == want.opt.quality && opt.quality_text == want.opt.quality_text, "--quality differs");
    FZ_CHECK(fz_warnings().empty(), "the pass wrote a line on standard error on good arguments");
    // The backend: the driver named, else the headless screen for snapshots or an export.
    const char *backend = want.driver                                ? want.driver
                          : want.opt.snapshots || want.opt.export_path ? "headless"
                                                                       : "auto";
    FZ_CHECK(!strcmp(cmd_backend(&opt), backend), "the backend differs");
    return 0;
}
