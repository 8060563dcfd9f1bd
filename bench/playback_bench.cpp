// playback_bench.cpp: frames per second of a whole headless playback against reading alone
// (mtx_read_datos + mtx_drop) in the same run, and against matplotlib drawing the same frames.
//
//     bench/run-playback-bench            (builds a release tree, then runs this program)
//     playback_bench [--quick] [--no-mpl] [DIR]  drawlogs are written to DIR (default: a temp dir)
// Every figure is the median of several runs, reading and playback interleaved.
#include "colour_table.h"
#include "graphics.h"
#include "grilla.h"
#include "renderer.h"
#include "text_stream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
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
void write_drawlog(const std::string &path, int rows, int cols, int frames, bool states)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        perror(path.c_str());
        exit(1);
    }
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(0.0f, 0.4f);
    std::string line;
    char num[32];
    for (int k = 0; k < frames; ++k)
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
            fwrite(line.data(), 1, line.size(), f);
        }
    fclose(f);
}

// Seconds to read every frame of the drawlog and drop it; the number of frames in *n.
double time_read(const std::string &path, int *n)
{
    double t0 = now_s();
    txt_stream *f = txt_open(path.c_str());
    int count = 0;
    while (matrix *m = mtx_read_datos(f, LIMX, LIMY)) {
        mtx_drop(m);
        ++count;
    }
    txt_close(f);
    *n = count;
    return now_s() - t0;
}

// Seconds for the playback loop of quadrel on the headless screen: read, draw, show, drop.
double time_play(const std::string &path)
{
    double t0 = now_s();
    txt_stream *f = txt_open(path.c_str());
    while (matrix *m = mtx_read_datos(f, LIMX, LIMY)) {
        VerGrilla(m);
        gfx_frame_done();
        mtx_drop(m);
    }
    txt_close(f);
    return now_s() - t0;
}

// Seconds for the quadrel program itself, start to end, headless, no pauses, no key to wait for.
double time_process(const std::string &quadrel, const std::string &log, const std::string &colours, int rows, int cols)
{
    std::string x = "-x" + std::to_string(rows), y = "-y" + std::to_string(cols);
    std::string fl = "-f" + log, fc = "-c" + colours;
    double t0 = now_s();
    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "r", stdin);
        execl(quadrel.c_str(), quadrel.c_str(), x.c_str(), y.c_str(), fl.c_str(), fc.c_str(), "--driver=headless", (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double t = now_s() - t0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "playback_bench: quadrel failed (status %d)\n", status);
        exit(1);
    }
    return t;
}

// matplotlib's frames per second for the same drawlog, or -1 when it cannot be run.
double mpl_fps(const std::string &log, int rows, int cols, int frames)
{
    std::string cmd = std::string("/usr/bin/python3 '") + PLAYBACK_MPL + "' '" + log + "' " + std::to_string(rows) + " " +
                      std::to_string(cols) + " " + std::to_string(frames);
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    double fps = -1;
    if (fscanf(p, "%lf", &fps) != 1) fps = -1;
    if (pclose(p) != 0) return -1;
    return fps;
}

struct size_case {
    int rows, cols, frames, mpl_frames, repeats;
    bool states; // cell states 0..3 instead of reals with three decimals
};

} // namespace

int main(int argc, char **argv)
{
    bool quick = false, mpl = true;
    std::string dir;
    for (int k = 1; k < argc; ++k) {
        if (!strcmp(argv[k], "--quick")) quick = true;
        else if (!strcmp(argv[k], "--no-mpl")) mpl = false;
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
        quick ? std::vector<size_case>{{100, 100, 100, 20, 3, false}, {1000, 1000, 2, 2, 3, false},
                                       {100, 100, 100, 20, 3, true}}
              : std::vector<size_case>{{100, 100, 1000, 100, 7, false}, {1000, 1000, 10, 5, 5, false},
                                       {100, 100, 1000, 100, 7, true}, {1000, 1000, 10, 5, 5, true}};
    printf("Quadrel playback benchmark: headless screen, 4 colour intervals; median of several runs\n");
    printf("%-18s %7s %12s %12s %12s %9s %12s %12s\n", "lattice", "frames", "read fps", "play fps", "quadrel fps",
           "play/read", "mpl fps", "quadrel/mpl");
    std::vector<std::string> notes;
    for (const size_case &s : sizes) {
        const char *kind = s.states ? "states" : "reals";
        std::string log = dir + "/bench_" + std::to_string(s.rows) + "x" + std::to_string(s.cols) + kind + ".drw";
        write_drawlog(log, s.rows, s.cols, s.frames, s.states);
        LIMX = (int16_t)s.rows;
        LIMY = (int16_t)s.cols;
        std::vector<double> read_t, play_t, proc_t;
        int frames = 0;
        for (int r = 0; r < s.repeats; ++r) {
            read_t.push_back(time_read(log, &frames));
            play_t.push_back(time_play(log));
            proc_t.push_back(time_process(QUADREL_BIN, log, colours, s.rows, s.cols));
        }
        double read_fps = frames / median(read_t), play_fps = frames / median(play_t), proc_fps = frames / median(proc_t);
        double ratio = median(play_t) / median(read_t);
        double m = -1;
        if (mpl) {
            std::string mlog = dir + "/bench_mpl_" + std::to_string(s.rows) + kind + ".drw";
            write_drawlog(mlog, s.rows, s.cols, s.mpl_frames, s.states);
            m = mpl_fps(mlog, s.rows, s.cols, s.mpl_frames);
        }
        char lattice[32];
        snprintf(lattice, sizeof lattice, "%dx%d %s", s.rows, s.cols, kind);
        printf("%-18s %7d %12.1f %12.1f %12.1f %9.2f", lattice, frames, read_fps, play_fps, proc_fps, ratio);
        if (m > 0) printf(" %12.1f %12.1f\n", m, proc_fps / m);
        else printf(" %12s %12s\n", "-", "-");
        notes.push_back(std::string(lattice) + ": playback/read " + (ratio <= 1.5 ? "<= 1.5 (met)" : "> 1.5 (NOT met)") +
                        ", quadrel/matplotlib " + (m <= 0 ? "not measured" : proc_fps / m >= 100 ? ">= 100 (met)" : "< 100 (NOT met)") +
                        "; reading alone is " + (m > 0 ? std::to_string((int)(read_fps / m)) + "x matplotlib" : "-"));
    }
    printf("goals: playback within 1.5x of reading alone; quadrel >= 100x matplotlib\n");
    for (const std::string &n : notes) printf("  %s\n", n.c_str());
    closegraph();
    if (own_dir) {
        std::string rm = "rm -rf '" + dir + "'";
        if (system(rm.c_str()) != 0) fprintf(stderr, "playback_bench: could not remove %s\n", dir.c_str());
    }
    return 0;
}
