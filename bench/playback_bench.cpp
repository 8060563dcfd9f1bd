// playback_bench.cpp: frames per second of the quadrel program playing a drawlog headless and
// exporting it as a GIF, against reading alone (mtx_read_frames in the batches the playback reads,
// or frame by frame where that is faster, + mtx_drop, in this process) in the same run; colour
// matching's nanoseconds a cell against the plain rule; drawing one frame at the usual sides of
// small lattices, against the plain loops and against storing its pixels once; and matplotlib
// drawing the same frames,
// from arrays in memory and as the user's whole job (reading the text, then drawing).
//
//     bench/run-playback-bench            (builds a release tree, then runs this program)
//     playback_bench [--quick] [--no-mpl] [--peer=QUADREL] [--rows=LIST] [DIR]
//                                     drawlogs are written to DIR (default: a temp dir); --peer
//                                     times another quadrel program (an earlier build) in turn
//                                     with this one, headless, and prints its figures beside;
//                                     --rows=1,3 runs those rows of the table only
// Every figure is the median of several runs, reading, playback and export taken in turn. What is
// timed is the whole run: for reading, opening the drawlog to its end in this process; for the
// quadrel figures, the process from fork to exit, start-up included (printed first, for an empty
// drawlog). Each drawlog is long enough that reading it takes half a second or more, so that the
// start-up is a couple of per cent of a run (a few hundred distinct frames, repeated), at most
// 3 GB, so that it stays in the page cache; it is removed after its runs.
#include "colour_table.h"
#include "graphics.h"
#include "grilla.h"
#include "read_ahead.h"
#include "renderer.h"
#include "text_stream.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const colour_table = "[0,1)1\n[1,2)14\n[2,3)10\n[3,4]12\n";

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A drawlog of `frames` frames of rows x cols values in [0, 4), three decimals each, as a
// simulation writes them, or (states) their whole parts 0..3, as a cellular automaton or a
// sandpile writes its cell states. Smooth waves, so that neighbouring cells often share a colour.
// The first `distinct` frames are made; the text of those is repeated up to `frames`.
void write_drawlog(const std::string &path, int rows, int cols, int frames, bool states, int distinct = 1 << 30)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        perror(path.c_str());
        exit(1);
    }
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(0.0f, 0.4f);
    std::string text, line;
    std::vector<size_t> frame_end;   // the text's length after each distinct frame
    char num[32];
    const int made = std::min(frames, distinct);
    for (int k = 0; k < made; ++k) {
        for (int i = 0; i < rows; ++i) {
            line.clear();
            for (int j = 0; j < cols; ++j) {
                float v = 1.8f + 1.6f * sinf(0.07f * i + 0.05f * k) * cosf(0.09f * j - 0.03f * k) + noise(rng);
                v = std::min(3.999f, std::max(0.0f, v));
                if (states)
                    snprintf(num, sizeof num, j + 1 < cols ? "%d " : "%d\n", (int)v);
                else
                    snprintf(num, sizeof num, j + 1 < cols ? "%.3f " : "%.3f\n", v);
                line += num;
            }
            text += line;
        }
        frame_end.push_back(text.size());
    }
    for (int k = 0; k < frames; k += made) {
        const size_t n = frame_end[(size_t)std::min(made, frames - k) - 1];
        if (fwrite(text.data(), 1, n, f) != n) {
            perror(path.c_str());
            exit(1);
        }
    }
    if (fclose(f) != 0) {
        perror(path.c_str());
        exit(1);
    }
}

// Seconds to read every frame of the drawlog and drop it, in batches of the frames the playback's
// reading thread asks for (as many at once as the library reads fastest), or (batches false)
// frame by frame; the frames in *n.
double time_read(const std::string &path, int *n, bool batches)
{
    double t0 = now_s();
    txt_stream *f = txt_open(path.c_str());
    const unsigned batch = batches ? rda_batch_frames(f, LIMX, LIMY) : 1;
    matrix *frames[RDA_BATCH_FRAMES];
    uint64_t ends[RDA_BATCH_FRAMES];
    drw_shape shape = {};
    int count = 0;
    for (unsigned got; (got = mtx_read_frames(f, LIMX, LIMY, frames, ends, shape.layout_known ? batch : 1, &shape)) > 0;) {
        for (unsigned k = 0; k < got; ++k) mtx_drop(frames[k]);
        count += (int)got;
    }
    txt_close(f);
    *n = count;
    return now_s() - t0;
}

// Seconds for the quadrel program itself, start to end, headless, no pauses, no key to wait for;
// with `export_to`, recording every frame into that file as well. A drawlog with no frame ends
// with status 2 (`no_frame`).
double time_process(const std::string &quadrel, const std::string &log, const std::string &colours, int rows, int cols,
                    const std::string &export_to = "", bool crop = false, bool no_frame = false)
{
    std::string x = "-x" + std::to_string(rows), y = "-y" + std::to_string(cols);
    std::string fl = "-f" + log, fc = "-c" + colours, ex = "--export=" + export_to;
    const char *crop_arg = crop ? "--crop" : (char *)nullptr;
    // The last run's file goes first, outside the timed span: replacing it would hand its blocks
    // back to the file system inside the run, which an export to a new name never pays.
    if (!export_to.empty()) unlink(export_to.c_str());
    double t0 = now_s();
    pid_t pid = fork();
    if (pid == 0) {
        // No keys to read; the line about a lattice larger than the screen is not a figure.
        if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stderr)) _exit(127);
        if (export_to.empty())
            execl(quadrel.c_str(), quadrel.c_str(), x.c_str(), y.c_str(), fl.c_str(), fc.c_str(), "--driver=headless", (char *)nullptr);
        else
            execl(quadrel.c_str(), quadrel.c_str(), x.c_str(), y.c_str(), fl.c_str(), fc.c_str(), ex.c_str(), crop_arg,
                  (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double t = now_s() - t0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != (no_frame ? 2 : 0)) {
        fprintf(stderr, "playback_bench: quadrel failed (status %d)\n", status);
        exit(1);
    }
    return t;
}

// matplotlib's frames per second for the same drawlog: drawing frames already in memory, and the
// whole job (reading the text with the fastest of numpy and pandas, then drawing); false when it
// cannot be run.
bool mpl_fps(const std::string &log, int rows, int cols, int frames, double *draw, double *whole, std::string *reader)
{
    std::string cmd = std::string("/usr/bin/python3 '") + PLAYBACK_MPL + "' '" + log + "' " + std::to_string(rows) + " " +
                      std::to_string(cols) + " " + std::to_string(frames);
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char name[64] = "";
    bool ok = fscanf(p, "%lf %lf %63s", draw, whole, name) == 3;
    if (pclose(p) != 0) ok = false;
    *reader = name;
    return ok;
}

// Nanoseconds a cell of colour matching: the renderer's row matcher (AVX2 where the processor has
// it) and the plain rule, entry by entry, over the same values, best of a few runs.
void time_matching(const std::vector<float> &values, double *fast_ns, double *plain_ns)
{
    clr_prepared t;
    clr_prepare(&t);
    const int n = (int)values.size();
    std::vector<float> v(values);
    v.resize((size_t)n + 8, 0.0f);
    std::vector<int32_t> out((size_t)n + 8);
    volatile int32_t sink = 0;
    *fast_ns = *plain_ns = 1e30;
    for (int r = 0; r < 7; ++r) {
        double t0 = now_s();
#if defined(CLR_HAVE_AVX2)
        if (__builtin_cpu_supports("avx2")) clr_match_row_avx2(&t, v.data(), out.data(), n);
        else clr_match_row(&t, v.data(), out.data(), n);
#else
        clr_match_row(&t, v.data(), out.data(), n);
#endif
        double t1 = now_s();
        sink = sink + out[(size_t)r % n];
        int32_t acc = 0;
        for (int k = 0; k < n; ++k) acc += clr_match(v[(size_t)k]);
        double t2 = now_s();
        sink = sink + acc;
        *fast_ns = std::min(*fast_ns, (t1 - t0) * 1e9 / n);
        *plain_ns = std::min(*plain_ns, (t2 - t1) * 1e9 / n);
    }
}

// The values of a drawlog's frames as the benchmark writes them, in memory.
std::vector<float> frame_values(int rows, int cols, int frames, bool states)
{
    std::vector<float> v;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(0.0f, 0.4f);
    for (int k = 0; k < frames; ++k)
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) {
                float x = 1.8f + 1.6f * sinf(0.07f * i + 0.05f * k) * cosf(0.09f * j - 0.03f * k) + noise(rng);
                x = std::min(3.999f, std::max(0.0f, x));
                v.push_back(states ? (float)(int)x : std::round(x * 1000.0f) / 1000.0f);
            }
    return v;
}

// Microseconds to draw one frame of cell states (vg_draw_cells) of rows x cols cells at side `side`,
// with the processor's widest loops and with the plain ones, and to store the same pixels with one
// memset a pixel row (the floor: each pixel stored once); best of 7 runs of 2000 frames.
void time_drawing(int rows, int cols, int side, double *widest_us, double *plain_us, double *memset_us)
{
    const std::vector<float> v = frame_values(rows, cols, 1, true);
    const size_t stride = ((size_t)cols + 63) & ~(size_t)63;
    std::vector<uint8_t> bytes(stride * rows, 0);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) bytes[(size_t)i * stride + j] = (uint8_t)v[(size_t)i * cols + j];
    const vg_cells cells = {(uint16_t)rows, (uint16_t)cols, stride, bytes.data()};
    LIMX = (int16_t)rows, LIMY = (int16_t)cols, ESCALA = (int16_t)side, VERGRILLA = 0;
    const int frames = 2000;
    *widest_us = *plain_us = *memset_us = 1e30;
    for (int r = 0; r < 7; ++r) {
        for (bool plain : {false, true}) {
            vg_set_plain(plain);
            const double t0 = now_s();
            for (int k = 0; k < frames; ++k) vg_draw_cells(&cells);
            double *best = plain ? plain_us : widest_us;
            *best = std::min(*best, (now_s() - t0) * 1e6 / frames);
        }
        vg_set_plain(false);
        const double t0 = now_s();
        for (int k = 0; k < frames; ++k)
            for (int y = side; y < (rows + 1) * side && y < gfx_height; ++y)
                memset(gfx_screen[y] + side, (k + y) & 15, (size_t)std::min(cols * side, gfx_width - side));
        *memset_us = std::min(*memset_us, (now_s() - t0) * 1e6 / frames);
    }
}

struct size_case {
    int rows, cols, frames, distinct, mpl_frames, repeats;
    bool states; // cell states 0..3 instead of reals with three decimals
};

} // namespace

int main(int argc, char **argv)
{
    bool quick = false, mpl = true;
    std::string dir, peer, rows_asked;
    for (int k = 1; k < argc; ++k) {
        if (!strcmp(argv[k], "--quick")) quick = true;
        else if (!strcmp(argv[k], "--no-mpl")) mpl = false;
        else if (!strncmp(argv[k], "--peer=", 7)) peer = argv[k] + 7;
        else if (!strncmp(argv[k], "--rows=", 7)) rows_asked = std::string(",") + (argv[k] + 7) + ",";
        else dir = argv[k];
    }
    bool own_dir = dir.empty();
    if (own_dir) {
        char tmpl[] = "/tmp/quadrel-bench-XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("mkdtemp");
            return 1;
        }
        dir = tmpl;
    }
    std::string colours = dir + "/bench_color.txt";
    FILE *c = fopen(colours.c_str(), "w");
    if (!c) {
        fprintf(stderr, "playback_bench: %s: %s\n", colours.c_str(), strerror(errno));
        return 1;
    }
    fputs(colour_table, c);
    fclose(c);

    clr_reset();
    clr_load(colours.c_str());
    gfx_use_backend("headless");
    int gd = 0, gm = 0;
    initgraph(&gd, &gm, "");
    if (graphresult() != 0) {
        fprintf(stderr, "playback_bench: the headless screen did not open\n");
        return 1;
    }

    const std::vector<size_case> sizes =
        quick ? std::vector<size_case>{{100, 100, 300, 300, 20, 3, false}, {1000, 1000, 3, 3, 2, 3, false},
                                       {100, 100, 300, 300, 20, 3, true}}
              : std::vector<size_case>{{100, 100, 25000, 200, 100, 7, false}, {1000, 1000, 500, 10, 5, 7, false},
                                       {100, 100, 60000, 200, 100, 7, true}, {1000, 1000, 1000, 10, 5, 7, true}};
    printf("Quadrel playback benchmark on %ld cores: 4 colour intervals; whole quadrel processes (headless, exporting\n"
           "a GIF of the screen, and of the lattice alone with --crop) against reading alone (the drawlog reader in\n"
           "this process, mtx_read_frames in the playback's batches or frame by frame, the faster); medians of\n"
           "runs taken in turn, seconds a run\n",
           sysconf(_SC_NPROCESSORS_ONLN));
    {
        // What every process run below costs before its first frame: start-up and the end.
        const std::string empty = dir + "/bench_empty.drw";
        write_drawlog(empty, 1, 1, 0, false);
        std::vector<double> t;
        for (int r = 0; r < 9; ++r) t.push_back(time_process(QUADREL_BIN, empty, colours, 100, 100, "", false, true));
        printf("quadrel with an empty drawlog (start-up and end, in every process figure below): %.1f ms\n", median(t) * 1e3);
    }
    printf("%-18s %6s %5s %7s %9s %7s %9s %9s %7s %9s %8s %7s %9s %9s\n", "lattice", "frames", "MB", "read s", "read fps",
           "play s", "play fps", "play/read", "gif s", "gif fps", "gif/read", "crop s", "crop fps", "crop/read");
    struct mpl_row {
        std::string lattice;
        double ours, draw, whole;
        std::string reader;
    };
    std::vector<mpl_row> mpl_rows;
    std::vector<std::string> notes;
    std::vector<std::string> peer_rows;
    int row_number = 0;
    for (const size_case &s : sizes) {
        ++row_number;
        if (!rows_asked.empty() && rows_asked.find("," + std::to_string(row_number) + ",") == std::string::npos) continue;
        const char *kind = s.states ? "states" : "reals";
        std::string log = dir + "/bench_" + std::to_string(s.rows) + "x" + std::to_string(s.cols) + kind + ".drw";
        write_drawlog(log, s.rows, s.cols, s.frames, s.states, s.distinct);
        struct stat st = {};
        stat(log.c_str(), &st);
        LIMX = (int16_t)s.rows;
        LIMY = (int16_t)s.cols;
        std::vector<double> batches_t, single_t, play_t, gif_t, crop_t, peer_t;
        int frames = 0;
        const std::string gif = dir + "/bench_export.gif";
        for (int r = 0; r < s.repeats; ++r) {
            // Reading alone is the faster of the two ways the library reads (lone digits read
            // fastest frame by frame, as the playback reads them): each way is timed every round,
            // and the one whose median is lower is taken (the smaller of the two times of each
            // round would be a figure of the noise as much as of the reading).
            batches_t.push_back(time_read(log, &frames, true));
            single_t.push_back(time_read(log, &frames, false));
            play_t.push_back(time_process(QUADREL_BIN, log, colours, s.rows, s.cols));
            if (!peer.empty()) peer_t.push_back(time_process(peer, log, colours, s.rows, s.cols));
            gif_t.push_back(time_process(QUADREL_BIN, log, colours, s.rows, s.cols, gif));
            crop_t.push_back(time_process(QUADREL_BIN, log, colours, s.rows, s.cols, gif, true));
        }
        unlink(log.c_str());
        const double read_s = std::min(median(batches_t), median(single_t)), play_s = median(play_t),
                     gif_s = median(gif_t), crop_s = median(crop_t);
        const double read_fps = frames / read_s, play_fps = frames / play_s, gif_fps = frames / gif_s, crop_fps = frames / crop_s;
        char lattice[32];
        snprintf(lattice, sizeof lattice, "%dx%d %s", s.rows, s.cols, kind);
        printf("%-18s %6d %5.0f %7.3f %9.1f %7.3f %9.1f %9.2f %7.3f %9.1f %8.2f %7.3f %9.1f %9.2f\n", lattice, frames,
               st.st_size / 1e6, read_s, read_fps, play_s, play_fps, play_fps / read_fps, gif_s, gif_fps, gif_fps / read_fps,
               crop_s, crop_fps, crop_fps / read_fps);
        fflush(stdout);
        if (!peer.empty()) {
            const double peer_fps = frames / median(peer_t);
            char line[160];
            snprintf(line, sizeof line, "%-18s play/read %.2f, peer's play/read %.2f, play/peer's play %.2f", lattice,
                     play_fps / read_fps, peer_fps / read_fps, play_fps / peer_fps);
            peer_rows.push_back(line);
        }
        notes.push_back(std::string(lattice) + ": playback/read " + (play_fps / read_fps >= 0.9 ? ">= 0.9 (met)" : "< 0.9 (NOT met)") +
                        ", export/read " + (gif_fps / read_fps >= 0.9 ? ">= 0.9 (met)" : "< 0.9 (NOT met)") +
                        ", cropped export/read " + (crop_fps / read_fps >= 0.9 ? ">= 0.9 (met)" : "< 0.9 (NOT met)"));
        if (mpl) {
            std::string mlog = dir + "/bench_mpl_" + std::to_string(s.rows) + kind + ".drw";
            write_drawlog(mlog, s.rows, s.cols, s.mpl_frames, s.states);
            mpl_row m = {lattice, play_fps, -1, -1, ""};
            if (!mpl_fps(mlog, s.rows, s.cols, s.mpl_frames, &m.draw, &m.whole, &m.reader)) m.draw = m.whole = -1;
            mpl_rows.push_back(m);
        }
    }
    printf("goal: playback and export >= 0.9x reading alone\n");
    for (const std::string &n : notes) printf("  %s\n", n.c_str());
    if (!peer.empty()) {
        printf("\nheadless playback against the peer %s, timed in turn:\n", peer.c_str());
        for (const std::string &n : peer_rows) printf("  %s\n", n.c_str());
    }

    // Colour matching alone, on a 1000 x 1000 frame of each kind of value.
    printf("\ncolour matching, 4 intervals (26 entries in the reset state), one 1000 x 1000 frame, best of 7:\n");
    printf("%-10s %14s %14s %12s\n", "values", "fast ns/cell", "plain ns/cell", "plain/fast");
    for (bool states : {false, true}) {
        double fast = 0, plain = 0;
        time_matching(frame_values(1000, 1000, 1, states), &fast, &plain);
        printf("%-10s %14.3f %14.3f %12.1f\n", states ? "states" : "reals", fast, plain, plain / fast);
    }
    printf("goal: <= 1 ns a cell, the same colours as the plain rule (tests and the colour-table fuzz target)\n");

    // Drawing alone: one frame of cell states at the usual sides of small lattices.
    printf("\ndrawing one frame of cell states (vg_draw_cells, blocks that touch), best of 7 runs of 2000 frames;\n"
           "the floor stores each of the same pixels once, a memset a pixel row:\n");
    printf("%-16s %6s %12s %12s %12s %12s %14s\n", "lattice", "side", "widest us", "plain us", "floor us", "plain/widest",
           "widest/floor");
    struct draw_case {
        int rows, cols, side;
    };
    for (const draw_case &d : {draw_case{100, 100, 1}, draw_case{200, 200, 2}, draw_case{150, 150, 3}, draw_case{100, 100, 4},
                               draw_case{50, 50, 9}, draw_case{30, 30, 15}}) {
        double widest = 0, plain = 0, floor_us = 0;
        time_drawing(d.rows, d.cols, d.side, &widest, &plain, &floor_us);
        printf("%-16s %6d %12.2f %12.2f %12.2f %12.2f %14.2f\n",
               (std::to_string(d.rows) + "x" + std::to_string(d.cols)).c_str(), d.side, widest, plain, floor_us,
               plain / widest, widest / floor_us);
    }

    if (mpl) {
        printf("\nmatplotlib (imshow on the Agg canvas of a 640 x 480 figure): frames already in memory, and the whole\n"
               "job (the drawlog's text read with the faster of numpy.loadtxt and pandas.read_csv, then drawn)\n");
        printf("%-18s %10s %10s %10s %16s %10s %10s\n", "lattice", "play fps", "mpl draw", "mpl whole", "mpl reader",
               "ours/draw", "ours/whole");
        for (const mpl_row &m : mpl_rows) {
            if (m.draw <= 0) {
                printf("%-18s %10.1f %10s %10s %16s %10s %10s\n", m.lattice.c_str(), m.ours, "-", "-", "-", "-", "-");
                continue;
            }
            printf("%-18s %10.1f %10.1f %10.2f %16s %10.1f %10.1f\n", m.lattice.c_str(), m.ours, m.draw, m.whole,
                   m.reader.c_str(), m.ours / m.draw, m.ours / m.whole);
        }
        printf("goal: ours/whole job >= 100x on 100 x 100 frames, >= 10x on 1000 x 1000\n");
        for (const mpl_row &m : mpl_rows) {
            if (m.whole <= 0) continue;
            const double goal = m.lattice.rfind("100x100", 0) == 0 ? 100 : 10;
            printf("  %s: ours/whole job %.0fx %s\n", m.lattice.c_str(), m.ours / m.whole,
                   m.ours / m.whole >= goal ? "(met)" : "(NOT met)");
        }
    }
    closegraph();
    if (own_dir) {
        std::string rm = "rm -rf '" + dir + "'";
        if (system(rm.c_str()) != 0) fprintf(stderr, "playback_bench: could not remove %s\n", dir.c_str());
    }
    return 0;
}
