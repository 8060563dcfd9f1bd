// player_bench.cpp: the player's figures on a large drawlog of 100 x 100 frames (2 GB unless
// --size-mb says otherwise), written to a temporary folder and removed after:
//   - a step forward and a step back: the frame read (on, or again from its start in the index)
//     and drawn, against reading and drawing the next frame of a plain sequential reading;
//   - End once indexed: the last frame read from its start and drawn;
//   - a cold seek: a frame not kept read again from its start, by the stream that goes back with
//     the default block (its recorded place) and by one whose block is about a frame's text (its
//     offset, fix_seek_offset): the bytes each reads from the file, and its time;
//   - the background index: its time, and the bytes it takes a frame;
//   - playback: frames a second of quadrel --player on the headless screen (no pacing there),
//     against the sequential playback of the same frames, runs taken in turn; at --fps=1000 the
//     player keeps its rate when this is above 1000;
//   - gzip: a frame beyond what memory holds in a gzip file of the drawlog's first 64 MiB
//     (--gzip-mb), decoded again from the data's start (a stream without restart points) and
//     from the last restart point before it (a stream that keeps them, read through once as
//     the player reads it), each against the other and against a step back in the plain file;
//     and the memory the points take.
//
//     bench/run-player-bench [--size-mb=N] [--gzip-mb=N]
#include "colour_table.h"
#include "frame_index.h"
#include "graphics.h"
#include "grilla.h"
#include "renderer.h"
#include "text_stream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

enum { SIDE = 100 };
const char *const colour_table = "[0,3)1\n[3,6)14\n[6,9)10\n[9,10]12\n";

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double worst(const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); }

// Frames of single digits, 20 000 bytes each, 16 different ones repeated up to `bytes`.
int64_t write_drawlog(const std::string &path, uint64_t bytes)
{
    std::string block;
    std::mt19937 rng(3);
    for (int f = 0; f < 16; ++f)
        for (int k = 0; k < SIDE * SIDE; ++k) {
            block += (char)('0' + rng() % 10);
            block += k % SIDE == SIDE - 1 ? '\n' : ' ';
        }
    const uint64_t frame = block.size() / 16;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return -1;
    int64_t frames = 0;
    for (uint64_t done = 0; done + block.size() <= bytes; done += block.size()) {
        if (write(fd, block.data(), block.size()) != (ssize_t)block.size()) {
            close(fd);
            return -1;
        }
        frames += 16;
    }
    close(fd);
    (void)frame;
    return frames;
}

// Reads the next frame and draws it; false at the end.
bool read_and_draw(txt_stream *s)
{
    matrix *m = mtx_read_datos(s, SIDE, SIDE);
    if (!m) return false;
    VerGrilla(m);
    gfx_frame_done();
    mtx_drop(m);
    return true;
}

double run_quadrel(const std::vector<std::string> &args)
{
    const double t0 = now_s();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fprintf(stderr, "player_bench: %s failed\n", args[0].c_str());
    return now_s() - t0;
}

} // namespace

int main(int argc, char **argv)
{
    uint64_t size_mb = 2048, gzip_mb = 64;
    for (int k = 1; k < argc; ++k) {
        if (!strncmp(argv[k], "--size-mb=", 10)) size_mb = strtoull(argv[k] + 10, nullptr, 10);
        if (!strncmp(argv[k], "--gzip-mb=", 10)) gzip_mb = strtoull(argv[k] + 10, nullptr, 10);
    }
    char dir_template[] = "/tmp/quadrel-player-bench-XXXXXX";
    const char *dir = mkdtemp(dir_template);
    if (!dir) return 1;
    const std::string path = std::string(dir) + "/big.drw", colours = std::string(dir) + "/color.txt";
    FILE *c = fopen(colours.c_str(), "w");
    fputs(colour_table, c);
    fclose(c);
    const double t_write = now_s();
    const int64_t frames = write_drawlog(path, size_mb << 20);
    if (frames <= 0) {
        fprintf(stderr, "player_bench: cannot write %s\n", path.c_str());
        return 1;
    }
    printf("drawlog: %lld frames of %d x %d, %llu MiB (written in %.1f s)\n", (long long)frames, SIDE, SIDE,
           (unsigned long long)size_mb, now_s() - t_write);

    // The background index, alone.
    fix_index *ix = fix_new();
    const double t_index = now_s();
    fix_worker *w = fix_background(ix, path.c_str(), SIDE, SIDE, 0);
    fix_wait(w);
    const double index_s = now_s() - t_index;
    fix_stop(w);
    printf("index: %lld frames in %.2f s (%.0f MB/s); an entry is 16 bytes, the index as held %.2f bytes a frame\n",
           (long long)fix_total(ix), index_s, (double)(size_mb << 20) / 1e6 / index_s,
           (double)fix_bytes(ix) / (double)fix_total(ix));

    clr_reset();
    clr_load(colours.c_str());
    gfx_use_backend("headless");
    int driver = GFX_DETECT, mode = 0;
    initgraph(&driver, &mode, "");

    // Steps, each against the sequential reading's next frame, at places all over the file.
    txt_stream *seq = txt_open(path.c_str()), *s = txt_open(path.c_str());
    std::mt19937_64 rng(9);
    std::vector<double> next_seq, step_on, step_back, end_times;
    const int trials = 200;
    for (int t = 0; t < trials; ++t) {
        double t0 = now_s();
        read_and_draw(seq);
        next_seq.push_back(now_s() - t0);
        // A step back: frame k - 1 from its start, after frame k was shown.
        const int64_t k = 2 + (int64_t)(rng() % (uint64_t)(frames - 2));
        txt_resume at;
        fix_get(ix, k, &at);
        txt_seek(s, &at);
        read_and_draw(s);
        t0 = now_s();
        fix_get(ix, k - 1, &at);
        txt_seek(s, &at);
        read_and_draw(s);
        step_back.push_back(now_s() - t0);
        // A step forward from there: read on.
        read_and_draw(s);   // frame k again (the stream stood after k - 1)
        t0 = now_s();
        read_and_draw(s);
        step_on.push_back(now_s() - t0);
        // End: the last frame from its start.
        t0 = now_s();
        fix_get(ix, frames, &at);
        txt_seek(s, &at);
        read_and_draw(s);
        end_times.push_back(now_s() - t0);
    }
    txt_close(seq);
    txt_close(s);
    closegraph();
    const double seq_ms = median(next_seq) * 1e3;
    printf("sequential next frame (read + draw): median %.3f ms\n", seq_ms);
    printf("step forward: median %.3f ms, worst %.3f ms (%.2f x the sequential frame)\n", median(step_on) * 1e3,
           worst(step_on) * 1e3, median(step_on) * 1e3 / seq_ms);
    printf("step back:    median %.3f ms, worst %.3f ms (%.2f x the sequential frame)\n", median(step_back) * 1e3,
           worst(step_back) * 1e3, median(step_back) * 1e3 / seq_ms);
    printf("End once indexed: median %.3f ms, worst %.3f ms\n", median(end_times) * 1e3, worst(end_times) * 1e3);

    // A cold seek: a frame far from the last read, by the default block's place and by offset.
    {
        txt_stream *wide = txt_open(path.c_str());
        uint64_t offset = 0, bytes = 0;
        fix_get_offset(ix, 2, &offset, &bytes);
        txt_stream *narrow = txt_open_sized(path.c_str(), fix_frame_block(bytes));
        txt_peek(wide);
        txt_peek(narrow);
        std::vector<double> wide_s, narrow_s;
        uint64_t wide_bytes = 0, narrow_bytes = 0, frame_bytes = 0;
        initgraph(&driver, &mode, "");
        for (int t = 0; t < trials; ++t) {
            const int64_t k = 1 + (int64_t)(rng() % (uint64_t)(frames - 1));
            txt_resume at;
            fix_get(ix, k, &at);
            fix_get_offset(ix, k, &offset, &bytes);
            frame_bytes += bytes;
            double t0 = now_s();
            txt_seek(wide, &at);
            read_and_draw(wide);
            wide_s.push_back(now_s() - t0);
            wide_bytes += txt_source_of(wide)->file_offset - at.block;
            t0 = now_s();
            fix_seek_offset(ix, k, narrow);
            read_and_draw(narrow);
            narrow_s.push_back(now_s() - t0);
            narrow_bytes += txt_source_of(narrow)->file_offset - offset;
        }
        closegraph();
        txt_close(wide);
        txt_close(narrow);
        printf("cold seek (a frame of %.0f bytes of text): by its place, default block: %.0f bytes read, median "
               "%.3f ms; by its offset, block of %zu: %.0f bytes read (%.2f frames), median %.3f ms (%.2f x the "
               "default block's time)\n",
               (double)frame_bytes / trials, (double)wide_bytes / trials, median(wide_s) * 1e3, fix_frame_block(bytes),
               (double)narrow_bytes / trials, (double)narrow_bytes / (double)frame_bytes, median(narrow_s) * 1e3,
               median(narrow_s) / median(wide_s));
    }

    // Playback of the first frames through the program: the player (stopping at a -s pause,
    // then the end of its keys) against the sequential playback of the same frames.
    const int64_t played = std::min<int64_t>(frames, 20000);
    const std::string bin = QUADREL_BIN;
    const std::vector<std::string> common = {bin, "-f" + path, "-c" + colours, "-x100", "-y100", "--driver=headless"};
    std::vector<std::string> player = common, sequential = common;
    player.push_back("--player");
    player.push_back("--fps=1000");
    player.push_back("-s" + std::to_string(played));
    sequential.push_back("--frames=:" + std::to_string(played));
    std::vector<double> p_rate, s_rate;
    for (int r = 0; r < 5; ++r) {
        p_rate.push_back((double)played / run_quadrel(player));
        s_rate.push_back((double)played / run_quadrel(sequential));
    }
    const double pr = median(p_rate), sr = median(s_rate);
    printf("playback of %lld frames: player %.0f frames/s, sequential %.0f frames/s (%.2f x); "
           "at --fps=1000 the player %s 1000 frames/s\n",
           (long long)played, pr, sr, pr / sr, pr >= 1000 ? "keeps" : "does not keep");
    printf("player / sequential playback in the same run: %.2f x\n", pr / sr);
    // Compressed: a frame beyond what memory holds is reached by decoding again from the start,
    // here on the first --gzip-mb of the drawlog (64 MiB unless given), against reading the
    // plain file there.
    const uint64_t gz_bytes = std::min<uint64_t>(gzip_mb, size_mb) << 20;
    const std::string gz = std::string(dir) + "/part.drw.gz";
    {
        gzFile out = gzopen(gz.c_str(), "wb1");
        std::vector<char> buf(1 << 20);
        int in = open(path.c_str(), O_RDONLY);
        for (uint64_t done = 0; done < gz_bytes;) {
            ssize_t got = read(in, buf.data(), (size_t)std::min<uint64_t>(buf.size(), gz_bytes - done));
            if (got <= 0) break;
            gzwrite(out, buf.data(), (unsigned)got);
            done += (uint64_t)got;
        }
        close(in);
        gzclose(out);
    }
    const int64_t gz_frames = (int64_t)(gz_bytes / (SIDE * SIDE * 2));
    txt_stream *z = txt_open(gz.c_str()), *zp = txt_open(gz.c_str());
    txt_keep_restart_points(zp);
    // Both read through once, as the player reads the file before going back.
    double t_through = now_s();
    while (fix_skip_frame(z, SIDE, SIDE)) {
    }
    const double plain_through_s = now_s() - t_through;
    t_through = now_s();
    while (fix_skip_frame(zp, SIDE, SIDE)) {
    }
    const double through_s = now_s() - t_through;
    std::vector<double> back_gz, back_points;
    initgraph(&driver, &mode, "");
    for (int t = 0; t < 5; ++t) {
        const int64_t k = gz_frames / 2 + t;
        txt_resume at;
        fix_get(ix, k, &at);   // the same frame starts: the same bytes, decompressed
        double t0 = now_s();
        txt_seek(z, &at);
        read_and_draw(z);
        back_gz.push_back(now_s() - t0);
        t0 = now_s();
        txt_seek(zp, &at);
        read_and_draw(zp);
        back_points.push_back(now_s() - t0);
    }
    closegraph();
    const double from_start = median(back_gz), from_point = median(back_points);
    printf("gzip (%llu MiB of the drawlog, read through in %.2f s keeping restart points, %.2f s without: %.2f x): "
           "a frame beyond memory, %lld frames in:\n", (unsigned long long)(gz_bytes >> 20), through_s, plain_through_s,
           through_s / plain_through_s, (long long)(gz_frames / 2));
    printf("  from the data's start: %.1f ms (%.0f x a step back in the plain file)\n", from_start * 1e3,
           from_start / median(step_back));
    printf("  from a restart point:  %.1f ms (%.1f x a step back in the plain file; %.0f x faster than from the "
           "start)\n", from_point * 1e3, from_point / median(step_back), from_start / from_point);
    printf("  restart points: %zu, %.1f KiB (%.2f%% of the decompressed bytes)\n", txs_point_count(txt_source_of(zp)),
           (double)txs_points_bytes(txt_source_of(zp)) / 1024, 100.0 * (double)txs_points_bytes(txt_source_of(zp)) / (double)gz_bytes);
    txt_close(z);
    txt_close(zp);
    unlink(gz.c_str());
    fix_drop(ix);
    unlink(path.c_str());
    unlink(colours.c_str());
    rmdir(dir);
    return 0;
}
