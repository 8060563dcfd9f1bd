// terminal_bench.cpp: quadrel --driver=terminal on a pseudo-terminal, in sixel (the terminal
// answers the device-attributes query with sixel support; 80 x 48 characters of 16 x 20 pixels,
// so the screen fits at scale 1) and in half blocks (the terminal does not answer; 80 x 24).
// For each drawlog it prints frames a second unpaced (from the first picture to the whole
// picture at the closing key wait; the terminal side reads as fast as it can, so a frame the
// terminal could not take may have been dropped), beside the headless screen's frames a second
// on the same drawlog (the peer: the same playback with nothing sent anywhere); then, paced at
// --fps=60 (where the pseudo-terminal keeps up and no frame is dropped), the frames a second
// reached, the bytes a frame, and those against the bytes of one whole picture (the one sent at
// the closing wait).
//   - the example, the sandpile at -e4 (its 60 frames played twice over);
//   - a 200 x 200 lattice at -e2 in which 1% of the cells (400) change each frame: one 20 x 20
//     patch a frame, and 400 cells scattered over the lattice.
//
//     bench/run-terminal-bench
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void write_file(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        perror(path.c_str());
        exit(1);
    }
    fclose(f);
}

std::string read_file(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// FRAMES frames of a 200 x 200 lattice of values 0..3, the first all 0, each next one with 400
// cells one more (mod 4): a 20 x 20 patch at a random place, or 400 cells anywhere.
std::string one_percent_log(bool patch, int frames)
{
    enum { SIDE = 200, PATCH = 20 };
    std::vector<int> v(SIDE * SIDE, 0);
    std::mt19937 rng(13);
    std::string s;
    s.reserve((size_t)frames * SIDE * SIDE * 2);
    for (int f = 0; f < frames; ++f) {
        if (f > 0) {
            if (patch) {
                const int i0 = (int)(rng() % (SIDE - PATCH)), j0 = (int)(rng() % (SIDE - PATCH));
                for (int i = i0; i < i0 + PATCH; ++i)
                    for (int j = j0; j < j0 + PATCH; ++j) v[i * SIDE + j] = (v[i * SIDE + j] + 1) % 4;
            } else {
                for (int k = 0; k < PATCH * PATCH; ++k) {
                    const int at = (int)(rng() % (SIDE * SIDE));
                    v[at] = (v[at] + 1) % 4;
                }
            }
        }
        for (int i = 0; i < SIDE; ++i)
            for (int j = 0; j < SIDE; ++j) {
                s += (char)('0' + v[i * SIDE + j]);
                s += j + 1 < SIDE ? ' ' : '\n';
            }
    }
    return s;
}

struct figures {
    double fps = 0;
    double bytes_per_frame = 0;
    double full_bytes = 0;
    bool ok = false;
};

// One run on a pseudo-terminal; the closing wait is answered with a key once its whole picture
// has come.
figures run_on_pty(const std::vector<std::string> &args, bool sixel, int frames)
{
    figures fig;
    winsize ws = {};
    ws.ws_col = 80;
    ws.ws_row = sixel ? 48 : 24;
    if (sixel) ws.ws_xpixel = 1280, ws.ws_ypixel = 960;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) {
        perror("forkpty");
        exit(1);
    }
    if (pid == 0) {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("COLORTERM");
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string out;
    double t_first = 0, t_closing = 0;
    size_t first_end = std::string::npos, closing_at = std::string::npos;
    bool answered = false, keyed = false;
    const std::string full = "\x1b[H", leave = "\x1b[0m\x1b[?25h\x1b[?1049l";
    for (;;) {
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) break;
            continue;
        }
        char buf[1 << 16];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        const double t = now_s();
        const size_t before = out.size();
        out.append(buf, (size_t)n);
        if (sixel && !answered && out.size() < 65536 && out.find("\x1b[c") != std::string::npos)
            answered = write(master, "\x1b[?62;4;22c", 11) == 11;
        const size_t from = before > 3 ? before - 3 : 0;
        if (first_end == std::string::npos) {
            size_t at = out.find(full, from);
            if (at != std::string::npos) {
                t_first = t;
                first_end = out.size(); // the first picture comes in one write
            }
        } else if (closing_at == std::string::npos) {
            size_t at = out.find(full, std::max(from, first_end));
            if (at != std::string::npos) {
                t_closing = t;
                closing_at = at;
            }
        }
        // The closing picture is whole when the output has been quiet for a while after it.
        if (closing_at != std::string::npos && !keyed) {
            pollfd q = {master, POLLIN, 0};
            if (poll(&q, 1, 300) == 0) keyed = write(master, "x", 1) == 1;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    const size_t leave_at = out.rfind(leave);
    if (closing_at == std::string::npos || leave_at == std::string::npos || leave_at < closing_at) return fig;
    fig.fps = frames / (t_closing - t_first);
    fig.bytes_per_frame = (double)(closing_at - first_end) / frames;
    fig.full_bytes = (double)(leave_at - closing_at);
    fig.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return fig;
}

double headless_fps(const std::vector<std::string> &args, int frames)
{
    std::string cmd = "printf x |";
    for (const std::string &a : args) cmd += " '" + a + "'";
    cmd += " --driver=headless";
    const double t0 = now_s();
    if (system(cmd.c_str()) != 0) return 0;
    return frames / (now_s() - t0);
}

} // namespace

int main()
{
    char tmpl[] = "/tmp/quadrel-terminal-bench-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (!dir) {
        perror("mkdtemp");
        return 1;
    }
    const std::string d = dir;
    const std::string sandpile = d + "/sandpile.drw";
    if (system((std::string(SANDPILE_BIN) + " " + sandpile + " >/dev/null").c_str()) != 0) return 1;
    const std::string once = read_file(sandpile);
    write_file(sandpile, once + once);
    write_file(d + "/patch.drw", one_percent_log(true, 200));
    write_file(d + "/scattered.drw", one_percent_log(false, 200));
    write_file(d + "/four.txt", "[ 0 , 0 ] 0\n[ 1 , 1 ] 1\n[ 2 , 2 ] 14\n[ 3 , 3 ] 10\n");

    struct bench_case {
        const char *name;
        std::vector<std::string> args;
        int frames;
    };
    const bench_case cases[] = {
        {"sandpile -e4", {QUADREL_BIN, "-f" + sandpile, "-c" + std::string(QUADREL_EXAMPLES) + "/sandpile_color.txt", "-e4"}, 120},
        {"200x200, 1% a frame (one patch)", {QUADREL_BIN, "-f" + d + "/patch.drw", "-c" + d + "/four.txt", "-x200", "-y200", "-e2"}, 200},
        {"200x200, 1% a frame (scattered)", {QUADREL_BIN, "-f" + d + "/scattered.drw", "-c" + d + "/four.txt", "-x200", "-y200", "-e2"}, 200},
    };
    printf("%-34s %-11s %9s %11s | %-9s %11s %13s %7s\n", "drawlog", "mode", "frames/s", "vs headless", "at --fps=60",
           "bytes/frame", "whole picture", "ratio");
    for (const bench_case &c : cases) {
        const double peer = headless_fps(c.args, c.frames);
        for (int sixel = 1; sixel >= 0; --sixel) {
            std::vector<std::string> args = c.args;
            args.push_back("--driver=terminal");
            figures f = run_on_pty(args, sixel, c.frames);
            args.push_back("--fps=60");
            figures paced = run_on_pty(args, sixel, c.frames);
            if (!f.ok || !paced.ok) {
                printf("%-34s %-11s failed\n", c.name, sixel ? "sixel" : "half blocks");
                continue;
            }
            printf("%-34s %-11s %9.0f %10.2fx | %9.1f %11.0f %13.0f %6.1f%%\n", c.name, sixel ? "sixel" : "half blocks",
                   f.fps, peer > 0 ? f.fps / peer : 0.0, paced.fps, paced.bytes_per_frame, paced.full_bytes,
                   100.0 * paced.bytes_per_frame / paced.full_bytes);
        }
    }
    if (system(("rm -rf '" + d + "'").c_str()) != 0) return 1;
    return 0;
}
