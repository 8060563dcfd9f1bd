// terminal_test.cpp: quadrel playing in a terminal (--driver=terminal, or chosen by automatic
// detection without a display when standard output is a terminal).
//
// Half blocks: quadrel runs in a tmux pane; at each pause the pane (capture-pane -e) is parsed
// into character cells with their colours and compared with the headless snapshot of the same
// pause, shrunk here by the rule the terminal backend states (its own implementation, not the
// program's). Keys go on at each pause (send-keys); the terminal's modes (stty -g), its cursor and
// the alternate screen are checked after the end, also after Ctrl-C; a resize at a pause redraws
// the picture at the new size.
// Sixel: quadrel runs on a pseudo-terminal that answers the device-attributes query with sixel
// support; the whole image sent at each key wait is decoded here and compared with the headless
// snapshot's pixels (scaled down by the same whole number when the terminal is smaller).
#include "graphics.h"
#include "png_read.h"
#include "run_process.h"
#include "case_name.h"
#include "wait_until.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace {

const std::string examples = QUADREL_EXAMPLES;

// ---- pictures

// A snapshot as palette indices.
struct indexed {
    int width = 0, height = 0;
    std::vector<uint8_t> px;
};

indexed read_snapshot(const std::string &path)
{
    indexed p;
    png_picture pic = png_read_rgb(path);
    if (!pic.ok) return p;
    p.width = pic.width;
    p.height = pic.height;
    p.px.resize(pic.rgb.size());
    for (size_t i = 0; i < pic.rgb.size(); ++i) {
        int found = -1;
        for (int c = 0; c < 16; ++c)
            if (gfx_palette_rgb(c) == pic.rgb[i]) found = c;
        p.px[i] = (uint8_t)(found < 0 ? 255 : found);
    }
    return p;
}

// The most frequent index among the pixels [x0, x1) x [y0, y1); ties to the lowest index.
int majority(const indexed &p, int x0, int x1, int y0, int y1)
{
    std::array<int, 16> n{};
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) ++n[p.px[(size_t)y * p.width + x]];
    int best = 0;
    for (int c = 0; c < 16; ++c)
        if (n[c] > n[best]) best = c;
    return best;
}

// The half-block picture of a snapshot for a terminal of cols x rows: columns and half rows of
// the shape-keeping shrink, each cell the majority of its pixels.
struct halves {
    int cols = 0, rows = 0; // rows counts half rows (two a character row)
    std::vector<int> c;
    int at(int col, int half) const { return c[(size_t)half * cols + col]; }
};

halves shrink(const indexed &p, int term_cols, int term_rows)
{
    halves h;
    long long W = p.width, H = p.height, C = term_cols, R = 2LL * term_rows;
    long long cols = C, rows = R;
    if (W * R >= H * C) rows = H * C / W;
    else cols = W * R / H;
    if (cols > W) cols = W;
    if (rows > H) rows = H;
    rows -= rows % 2;
    h.cols = (int)std::max(1LL, cols);
    h.rows = (int)std::max(2LL, rows);
    for (int r = 0; r < h.rows; ++r)
        for (int c = 0; c < h.cols; ++c)
            h.c.push_back(majority(p, (int)(c * W / h.cols), (int)((c + 1) * W / h.cols), (int)(r * H / h.rows),
                                   (int)((r + 1) * H / h.rows)));
    return h;
}

// The ANSI colour number (0..15) the terminal shows for each palette index.
const int ansi_of_palette[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

// ---- the pane

// A character cell as capture-pane shows it: the character (UTF-8) and its colours, each as
// ANSI 0..15, or 0x1000000 | 0xRRGGBB for a 24-bit colour, or -1 for the default.
struct pane_cell {
    std::string ch;
    int fg = -1, bg = -1;
};
using pane = std::vector<std::vector<pane_cell>>;

void apply_sgr(const std::string &params, int &fg, int &bg)
{
    std::vector<int> v;
    int n = 0;
    bool any = false;
    for (char c : params + ";") {
        if (c >= '0' && c <= '9') {
            n = n * 10 + (c - '0');
            any = true;
        } else {
            v.push_back(any ? n : 0);
            n = 0;
            any = false;
        }
    }
    for (size_t i = 0; i < v.size(); ++i) {
        int p = v[i];
        if (p == 0) fg = bg = -1;
        else if (p >= 30 && p <= 37) fg = p - 30;
        else if (p >= 90 && p <= 97) fg = p - 90 + 8;
        else if (p >= 40 && p <= 47) bg = p - 40;
        else if (p >= 100 && p <= 107) bg = p - 100 + 8;
        else if (p == 39) fg = -1;
        else if (p == 49) bg = -1;
        else if ((p == 38 || p == 48) && i + 1 < v.size()) {
            int &to = p == 38 ? fg : bg;
            if (v[i + 1] == 5 && i + 2 < v.size()) {
                to = v[i + 2] < 16 ? v[i + 2] : 0x2000000 | v[i + 2];
                i += 2;
            } else if (v[i + 1] == 2 && i + 4 < v.size()) {
                to = 0x1000000 | v[i + 2] << 16 | v[i + 3] << 8 | v[i + 4];
                i += 4;
            }
        }
    }
}

pane parse_pane(const std::string &text)
{
    pane rows(1);
    int fg = -1, bg = -1;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = (unsigned char)text[i];
        if (c == '\n') {
            rows.emplace_back();
            ++i;
        } else if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
            size_t j = i + 2;
            while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
            if (j < text.size() && text[j] == 'm') apply_sgr(text.substr(i + 2, j - i - 2), fg, bg);
            i = j + 1;
        } else {
            size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
            rows.back().push_back({text.substr(i, len), fg, bg});
            i += len;
        }
    }
    return rows;
}

std::string run_command(const std::string &cmd)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

std::string sh_quoted(const std::string &s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// One tmux server of this test's own (its own socket), killed when the test ends.
struct tmux_server {
    std::string socket;
    explicit tmux_server(const std::string &name) : socket(name + "-" + std::to_string(getpid())) {}
    ~tmux_server() { run("kill-server 2>/dev/null"); }
    std::string run(const std::string &args) const { return run_command("tmux -u -f /dev/null -L " + socket + " " + args); }
};

const std::string half_block = "\xe2\x96\x80";

// How the pane's picture differs from the snapshot shrunk for a terminal of cols x rows; "" when
// every half-block cell has the colours of its two cells, and every other cell of the picture
// is a character of a text.
std::string compare_pane(const pane &p, const indexed &snap, int cols, int rows, bool truecolor, int *blocks)
{
    halves h = shrink(snap, cols, rows);
    *blocks = 0;
    int wrong = 0;
    std::string first;
    auto colour = [&](int palette) { return truecolor ? (int)(0x1000000 | gfx_palette_rgb(palette)) : ansi_of_palette[palette]; };
    for (int r = 0; r < h.rows / 2; ++r)
        for (int c = 0; c < h.cols; ++c) {
            if (r >= (int)p.size() || c >= (int)p[r].size()) {
                ++wrong;
                if (first.empty()) first = "cell " + std::to_string(c) + "," + std::to_string(r) + " missing";
                continue;
            }
            const pane_cell &k = p[r][c];
            if (k.ch != half_block) continue; // a text's character
            ++*blocks;
            const int up = colour(h.at(c, 2 * r)), down = colour(h.at(c, 2 * r + 1));
            if (k.fg != up || k.bg != down) {
                if (first.empty())
                    first = "cell " + std::to_string(c) + "," + std::to_string(r) + ": " + std::to_string(k.fg) + "/" +
                            std::to_string(k.bg) + " instead of " + std::to_string(up) + "/" + std::to_string(down);
                ++wrong;
            }
        }
    if (!wrong) return "";
    return std::to_string(wrong) + " cells differ, first " + first;
}

std::string pane_text(const pane &p)
{
    std::string s;
    for (const auto &row : p) {
        for (const pane_cell &c : row) s += c.ch == half_block ? "#" : c.ch;
        s += '\n';
    }
    return s;
}

enum ending { END_KEYS, END_CTRL_C };

struct tmux_case {
    const char *name;
    std::vector<std::string> args;  // before the drawlog, the colour table, -e4 and -s20
    int cols, rows;
    bool truecolor;
    int resize_cols, resize_rows;   // at the first pause; 0: no resize
    ending end;
    int status;
    bool all_colours = false;       // a 16 x 16 lattice of every palette colour instead of the example
    bool stopped = false;           // Ctrl-Z at the first pause, then continued
};

// 60 frames of a 16 x 16 lattice in which every palette colour shows, and its colour table.
std::string all_colours_log()
{
    std::string s;
    for (int f = 0; f < 60; ++f)
        for (int i = 0; i < 16; ++i)
            for (int j = 0; j < 16; ++j) s += std::to_string((i + j + f) % 16) + (j < 15 ? " " : "\n");
    return s;
}

std::string all_colours_table()
{
    std::string s;
    for (int k = 0; k < 16; ++k) s += "[ " + std::to_string(k) + " , " + std::to_string(k) + " ] " + std::to_string(k) + "\n";
    return s;
}

const tmux_case tmux_cases[] = {
    {"detected_16_colours", {}, 80, 24, false, 0, 0, END_KEYS, 0},
    {"named_24_bit", {"--driver=terminal"}, 100, 30, true, 0, 0, END_KEYS, 0},
    {"grid_resized_at_a_pause", {"--driver=terminal", "-v", "-e3"}, 80, 24, false, 132, 43, END_KEYS, 0},
    {"ctrl_c_at_a_pause", {"--driver=terminal"}, 90, 28, false, 0, 0, END_CTRL_C, 130},
    {"every_colour_16", {"-x16", "-y16", "-e20"}, 80, 24, false, 0, 0, END_KEYS, 0, true},
    {"every_colour_24_bit", {"-x16", "-y16", "-e20"}, 72, 30, true, 0, 0, END_KEYS, 0, true},
    {"stopped_and_continued", {"--driver=terminal"}, 80, 24, false, 0, 0, END_KEYS, 0, false, true},
};

void PrintTo(const tmux_case &c, std::ostream *os) { *os << c.name; }

class TerminalHalfBlocks : public testing::TestWithParam<tmux_case> {};

TEST_P(TerminalHalfBlocks, CellsMatchTheShrunkSnapshotAtEachPause)
{
    const tmux_case &c = GetParam();
    const std::string dir = proc_temp_dir(std::string("terminal-") + c.name);
    if (c.all_colours) {
        proc_write_file(dir + "/log.drw", all_colours_log());
        proc_write_file(dir + "/color.txt", all_colours_table());
    } else {
        ASSERT_EQ(system((std::string(SANDPILE_BIN) + " " + dir + "/log.drw >/dev/null").c_str()), 0);
        proc_write_file(dir + "/color.txt", proc_read_file(examples + "/sandpile_color.txt"));
    }
    // The case's own arguments first: of two settings the leftmost wins.
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-flog.drw", "-ccolor.txt", "-e4", "-s20"});

    // The reference: the headless screen at the same pauses.
    proc_options ho;
    ho.cwd = dir;
    ho.input = "xxxx";
    std::vector<std::string> hargs = {QUADREL_BIN, "--driver=headless", "--snapshots=snap"};
    for (const std::string &a : args)
        if (a.rfind("--driver", 0) != 0) hargs.push_back(a);
    proc_result h = proc_run(hargs, ho);
    ASSERT_EQ(h.status, 0) << h.out << h.err;
    const std::vector<std::string> snaps = {"0001.png", "0002.png", "0003.png", "0004.png"};

    std::string cmd = "cd " + sh_quoted(dir) + " && echo $BASHPID > job && trap : INT && stty -g > before && env -u DISPLAY -u WAYLAND_DISPLAY " +
                      std::string(c.truecolor ? "COLORTERM=truecolor " : "-u COLORTERM ") + sh_quoted(QUADREL_BIN);
    for (const std::string &a : args) cmd += " " + sh_quoted(a);
    cmd += "; echo $? > status; stty -g > after";
    if (!c.stopped) cmd += "; sleep 600";
    tmux_server t(c.name);
    const std::string size = " -x " + std::to_string(c.cols) + " -y " + std::to_string(c.rows) + " ";
    if (c.stopped) {
        // Ctrl-Z stops only a job of a shell with job control (an orphaned process group's
        // terminal stop is discarded): the command is typed into an interactive shell.
        t.run("new-session -d -s q" + size + sh_quoted("bash --norc --noprofile -i"));
        t.run("send-keys -t q -l " + sh_quoted("(" + cmd + ")")); // one job: the status comes at its end
        t.run("send-keys -t q Enter");
    } else {
        t.run("new-session -d -s q" + size + sh_quoted("sh -c " + sh_quoted(cmd)));
    }

    int cols = c.cols, rows = c.rows;
    bool resize_pending = c.resize_cols != 0, stop_pending = c.stopped;
    const int pauses = c.end == END_CTRL_C ? 1 : 4;
    for (int k = 0; k < pauses; ++k) {
        indexed snap = read_snapshot(dir + "/snap/" + snaps[(size_t)k]);
        ASSERT_GT(snap.width, 0);
        const char *prompt = k < 3 ? " Pulse una tecla para continuar..." : "Grafico concluido - Pulse una tecla";
        std::string why = "never captured";
        std::string text;
        int blocks = 0;
        // The pane is looked at until it shows this pause (it may still show the last one).
        wait_for([&] {
            pane p = parse_pane(t.run("capture-pane -p -e -t q"));
            text = pane_text(p);
            why = compare_pane(p, snap, cols, rows, c.truecolor, &blocks);
            if (why.empty() && text.find(prompt) == std::string::npos) why = "no prompt";
            return why.empty();
        }, wait_deadline_s, 0.1);
        ASSERT_EQ(why, "") << "pause " << k + 1 << " at " << cols << "x" << rows << ":\n" << text;
        halves shape = shrink(snap, cols, rows);
        EXPECT_GT(blocks, shape.cols * shape.rows / 2 * 9 / 10) << "pause " << k + 1 << ": the picture is mostly text\n" << text;
        EXPECT_NE(text.find("  Quadrel v3.0 by"), std::string::npos) << text;
        EXPECT_NE(text.find("  a lattice playback viewer"), std::string::npos) << text;
        if (stop_pending) {
            stop_pending = false;
            // Stopped: the terminal as it was (normal screen, cursor shown, modes back) until the
            // program is continued; then the picture again.
            t.run("send-keys -t q C-z");
            std::string state;
            wait_for([&] {
                state = t.run("display -p -t q '#{alternate_on} #{cursor_flag}'");
                return state == "0 1\n";
            }, wait_deadline_s, 0.1);
            EXPECT_EQ(state, "0 1\n") << "the terminal is given back while the program is stopped";
            // fg once the shell has seen the stop and reads its terminal again (typed before,
            // the shell's own terminal set-up may throw it away). The job is the subshell around
            // the program: it stops at once on Ctrl-Z, so the shell's "Stopped" line can come
            // while the program is still leaving its alternate screen, and go with it. The job's
            // own state, and then the shell's, are what count.
            std::string job = proc_read_file(dir + "/job");
            while (!job.empty() && isspace((unsigned char)job.back())) job.pop_back();
            ASSERT_FALSE(job.empty());
            char job_state = '?';
            wait_for([&] { return (job_state = wait_proc_state((pid_t)atol(job.c_str()))) == 'T'; }, wait_deadline_s);
            ASSERT_EQ(job_state, 'T') << "the job was not stopped";
            const pid_t shell_pid = (pid_t)atol(t.run("display -p -t q '#{pane_pid}'").c_str());
            ASSERT_TRUE(wait_until([&] { return wait_proc_sleeps_in(shell_pid, "do_select"); }, wait_deadline_s,
                                   "the shell reads its terminal after the stop"));
            t.run("send-keys -t q fg Enter");
            --k; // the same pause again, drawn anew
            continue;
        }
        if (resize_pending) {
            resize_pending = false;
            cols = c.resize_cols, rows = c.resize_rows;
            t.run("resize-window -t q -x " + std::to_string(cols) + " -y " + std::to_string(rows));
            --k; // the same pause again, at the new size
            continue;
        }
        if (c.end == END_CTRL_C) t.run("send-keys -t q C-c");
        else t.run("send-keys -t q x");
    }
    std::string status;
    wait_for([&] {
        status = proc_read_some(dir + "/status"); // the files may not be there yet
        if (proc_read_some(dir + "/after").empty()) status.clear();
        return !status.empty();
    }, wait_deadline_s, 0.1);
    EXPECT_EQ(status, std::to_string(c.status) + "\n");
    EXPECT_EQ(proc_read_file(dir + "/after"), proc_read_file(dir + "/before")) << "the terminal's modes were not given back";
    EXPECT_FALSE(proc_read_file(dir + "/before").empty());
    EXPECT_EQ(t.run("display -p -t q '#{alternate_on} #{cursor_flag}'"), "0 1\n") << "alternate screen left, cursor shown";
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, TerminalHalfBlocks, testing::ValuesIn(tmux_cases), case_name());

// ---- sixel

// A decoded sixel image: the colour of each pixel as 0..100 percentages (R, G, B), -1 where
// nothing was painted.
struct sixel_image {
    int width = 0, height = 0;
    std::vector<int> px;
};

int percent_rgb(int r, int g, int b) { return r << 16 | g << 8 | b; }

// Decodes one sixel image: `data` from the character after "ESC P" up to "ESC \".
sixel_image decode_sixel(const std::string &data)
{
    sixel_image img;
    size_t i = data.find('q');
    if (i == std::string::npos) return img;
    ++i;
    std::vector<int> reg(256, -1);
    int colour = 0, x = 0, band = 0;
    auto number = [&](int &n) {
        n = 0;
        bool any = false;
        while (i < data.size() && data[i] >= '0' && data[i] <= '9') n = n * 10 + (data[i++] - '0'), any = true;
        return any;
    };
    auto paint = [&](int bits, int count) {
        for (int k = 0; k < count; ++k, ++x)
            for (int d = 0; d < 6; ++d) {
                if (!(bits >> d & 1)) continue;
                const int y = band * 6 + d;
                if (x >= img.width || y >= img.height) {
                    img.width = -1; // painted outside the raster: no image of the size it said
                    return;
                }
                img.px[(size_t)y * img.width + x] = reg[(size_t)colour];
            }
    };
    while (i < data.size() && img.width >= 0) {
        char ch = data[i];
        if (ch == '"') {
            ++i;
            int a, b, w, h;
            number(a), ++i, number(b), ++i, number(w), ++i, number(h);
            img.width = w, img.height = h;
            img.px.assign((size_t)w * h, -1);
        } else if (ch == '#') {
            ++i;
            int n;
            number(n);
            if (i < data.size() && data[i] == ';') {
                int kind, r, g, b;
                ++i, number(kind), ++i, number(r), ++i, number(g), ++i, number(b);
                if (kind == 2 && n < 256) reg[(size_t)n] = percent_rgb(r, g, b);
            }
            colour = n & 255;
        } else if (ch == '!') {
            ++i;
            int n;
            number(n);
            paint(data[i] - 63, n);
            ++i;
        } else if (ch == '$') {
            x = 0, ++i;
        } else if (ch == '-') {
            x = 0, ++band, ++i;
        } else if (ch >= 63 && ch <= 126) {
            paint(ch - 63, 1);
            ++i;
        } else {
            ++i;
        }
    }
    return img;
}

int percent_of(int palette)
{
    const uint32_t rgb = gfx_palette_rgb(palette);
    auto p = [](uint32_t v) { return (int)((v * 100 + 127) / 255); };
    return percent_rgb(p(rgb >> 16), p(rgb >> 8 & 255), p(rgb & 255));
}

// The whole images, in order: those sent at the top-left corner (CSI H, then the image).
std::vector<std::string> whole_images(const std::string &out)
{
    std::vector<std::string> v;
    const std::string start = "\x1b[H\x1bP";
    for (size_t at = out.find(start); at != std::string::npos; at = out.find(start, at + 1)) {
        size_t end = out.find("\x1b\\", at);
        if (end == std::string::npos) break;
        v.push_back(out.substr(at + start.size(), end - at - start.size()));
    }
    return v;
}

struct sixel_case {
    const char *name;
    unsigned short cols, rows, xpixel, ypixel;
    const char *size_answer; // to CSI 14 t, when the pixel size is not in the window size
    int scale;
};

const sixel_case sixel_cases[] = {
    {"fits_exactly", 80, 48, 1280, 960, "", 1},
    {"halved_to_fit", 80, 24, 640, 384, "", 2},
    {"size_from_the_query", 100, 40, 0, 0, "\x1b[4;600;800t", 1},
    {"thirds_from_the_query", 80, 30, 0, 0, "\x1b[4;200;240t", 3},
};

void PrintTo(const sixel_case &c, std::ostream *os) { *os << c.name; }

class TerminalSixel : public testing::TestWithParam<sixel_case> {};

TEST_P(TerminalSixel, WholeImageAtEachWaitIsTheSnapshot)
{
    const sixel_case &c = GetParam();
    const std::string dir = proc_temp_dir(std::string("terminal-sixel-") + c.name);
    ASSERT_EQ(system((std::string(SANDPILE_BIN) + " " + dir + "/log.drw >/dev/null").c_str()), 0);
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/sandpile_color.txt"));
    const std::vector<std::string> args = {"-flog.drw", "-ccolor.txt", "-e3", "-s25", "-v"};
    proc_options ho;
    ho.cwd = dir;
    ho.input = "xxx";
    std::vector<std::string> hargs = {QUADREL_BIN, "--driver=headless", "--snapshots=snap"};
    hargs.insert(hargs.end(), args.begin(), args.end());
    ASSERT_EQ(proc_run(hargs, ho).status, 0);

    proc_options o;
    o.cwd = dir;
    o.pty = true;
    o.pty_cols = c.cols, o.pty_rows = c.rows, o.pty_xpixel = c.xpixel, o.pty_ypixel = c.ypixel;
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    o.timeout_seconds = 60;
    bool answered = false, sized = false;
    std::vector<size_t> key_at; // the output's length when each key was typed
    o.on_tick = [&](int master, const std::string &out) {
        if (!answered && out.find("\x1b[c") != std::string::npos) answered = write(master, "\x1b[?62;4;22c", 11) == 11;
        if (!sized && *c.size_answer && out.find("\x1b[14t") != std::string::npos)
            sized = write(master, c.size_answer, strlen(c.size_answer)) > 0;
        // A key once the whole image of the next wait has come (the first one is the start).
        if (whole_images(out).size() >= key_at.size() + 2 && key_at.size() < 3 && write(master, "x", 1) == 1)
            key_at.push_back(out.size());
    };
    proc_result r = proc_run({QUADREL_BIN, "--driver=terminal", "-flog.drw", "-ccolor.txt", "-e3", "-s25", "-v"}, o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(answered);
    EXPECT_EQ(sized, *c.size_answer != 0);
    ASSERT_EQ(key_at.size(), 3u);
    std::vector<std::string> images = whole_images(r.out);
    ASSERT_EQ(images.size(), 4u) << "the start and one at each of the three waits";
    EXPECT_EQ(r.out.find("\x1b[?1049h"), r.out.find("\x1b[c") + 3) << "the alternate screen is taken after the query";
    const std::string leave = "\x1b[0m\x1b[?25h\x1b[?1049l";
    ASSERT_GE(r.out.size(), leave.size());
    EXPECT_EQ(r.out.substr(r.out.size() - leave.size()), leave) << "the terminal is given back at the end";
    for (int k = 0; k < 3; ++k) {
        indexed snap = read_snapshot(dir + "/snap/000" + std::to_string(k + 1) + ".png");
        ASSERT_GT(snap.width, 0);
        sixel_image img = decode_sixel(images[(size_t)k + 1]);
        const int s = c.scale, w = (snap.width + s - 1) / s, h = (snap.height + s - 1) / s;
        ASSERT_EQ(img.width, w) << "wait " << k + 1;
        ASSERT_EQ(img.height, h) << "wait " << k + 1;
        int wrong = 0;
        std::string first;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int want = percent_of(majority(snap, x * s, std::min(snap.width, (x + 1) * s), y * s,
                                                     std::min(snap.height, (y + 1) * s)));
                if (img.px[(size_t)y * w + x] != want && !wrong++)
                    first = std::to_string(x) + "," + std::to_string(y);
            }
        EXPECT_EQ(wrong, 0) << "wait " << k + 1 << ": first wrong pixel at " << first;
    }
    // The terminal's modes as they were.
    ASSERT_TRUE(r.have_termios);
    EXPECT_EQ(r.term_after.c_lflag, r.term_before.c_lflag);
    EXPECT_EQ(r.term_after.c_iflag, r.term_before.c_iflag);
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, TerminalSixel, testing::ValuesIn(sixel_cases), case_name());

// A terminal that does not keep up: while nothing is read from it, the frames are dropped and the
// run goes on to its closing wait (where the snapshot is taken); there the whole last picture is
// sent once the terminal reads again.
struct slow_case {
    const char *name;
    bool sixel;
};

const slow_case slow_cases[] = {{"sixel", true}, {"half_blocks", false}};

void PrintTo(const slow_case &c, std::ostream *os) { *os << c.name; }

bool ends_with(const std::string &s, const std::string &end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

class TerminalSlow : public testing::TestWithParam<slow_case> {};

TEST_P(TerminalSlow, FramesAreDroppedAndTheLastOneDrawn)
{
    const slow_case &c = GetParam();
    const std::string dir = proc_temp_dir(std::string("terminal-slow-") + c.name);
    ASSERT_EQ(system((std::string(SANDPILE_BIN) + " " + dir + "/one.drw >/dev/null").c_str()), 0);
    const std::string once = proc_read_file(dir + "/one.drw");
    proc_write_file(dir + "/log.drw", once + once + once + once + once);
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/sandpile_color.txt"));
    const std::string snapshot = dir + "/snap/0001.png";
    proc_options o;
    o.cwd = dir;
    o.pty = true;
    o.pty_cols = 80, o.pty_rows = 48, o.pty_xpixel = 1280, o.pty_ypixel = 960;
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "COLORTERM"};
    o.timeout_seconds = 60;
    bool asked = false, keyed = false;
    double held_since = 0;
    bool held_long = false; // the hold ended by the time limit, not by the closing wait
    o.pty_hold = [&] {
        if (!asked || access(snapshot.c_str(), F_OK) == 0) return false;
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const double now = ts.tv_sec + ts.tv_nsec / 1e9;
        if (held_since == 0) held_since = now;
        if (now - held_since > 20) held_long = true;
        return !held_long;
    };
    o.on_tick = [&](int master, const std::string &out) {
        if (!asked && out.find("\x1b[c") != std::string::npos)
            asked = !c.sixel || write(master, "\x1b[?62;4;22c", 11) == 11;
        // The closing wait's whole picture has come: the key that ends the run.
        size_t wholes = 0;
        for (size_t at = out.find("\x1b[H"); at != std::string::npos; at = out.find("\x1b[H", at + 1)) ++wholes;
        if (!keyed && access(snapshot.c_str(), F_OK) == 0 && wholes >= 2 &&
            ends_with(out, c.sixel ? "\x1b\\" : "\x1b[0m"))
            keyed = write(master, "x", 1) == 1;
    };
    proc_result r = proc_run({QUADREL_BIN, "--driver=terminal", "--snapshots=snap", "-flog.drw", "-ccolor.txt", "-e4"}, o);
    size_t homes = 0;
    for (size_t at = r.out.find("\x1b[H"); at != std::string::npos; at = r.out.find("\x1b[H", at + 1)) ++homes;
    ASSERT_FALSE(r.timed_out) << "homes " << homes << " snapshot " << access(snapshot.c_str(), F_OK) << " keyed " << keyed << " held_long " << held_long << ", the output ends with "
                              << testing::PrintToString(r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(asked);
    EXPECT_FALSE(held_long) << "the run never reached its closing wait while the terminal was not read";
    indexed snap = read_snapshot(snapshot);
    ASSERT_GT(snap.width, 0);
    if (c.sixel) {
        std::vector<std::string> images = whole_images(r.out);
        ASSERT_GE(images.size(), 2u);
        sixel_image img = decode_sixel(images.back());
        ASSERT_EQ(img.width, snap.width);
        ASSERT_EQ(img.height, snap.height);
        int wrong = 0;
        for (size_t i = 0; i < snap.px.size(); ++i) wrong += img.px[i] != percent_of(snap.px[i]);
        EXPECT_EQ(wrong, 0) << "the closing wait's picture is not the last frame";
    } else {
        // The whole picture at the closing wait: every cell from CSI H on, the colours of the
        // shrunk last frame.
        const size_t at = r.out.rfind("\x1b[H");
        ASSERT_NE(at, std::string::npos);
        const std::string leave = "\x1b[0m\x1b[?25h\x1b[?1049l";
        std::string picture = r.out.substr(at + 3, r.out.rfind(leave) - at - 3);
        // Cursor moves to the start of each row become line ends, as capture-pane gives them.
        std::string rows;
        for (size_t i = 0; i < picture.size();) {
            if (picture.compare(i, 2, "\x1b[") == 0) {
                size_t j = i + 2;
                while (j < picture.size() && !(picture[j] >= 0x40 && picture[j] <= 0x7e)) ++j;
                if (picture[j] == 'H') {
                    rows += '\n';
                    i = j + 1;
                    continue;
                }
                rows.append(picture, i, j + 1 - i);
                i = j + 1;
                continue;
            }
            rows += picture[i++];
        }
        int blocks = 0;
        EXPECT_EQ(compare_pane(parse_pane(rows), snap, 80, 48, false, &blocks), "");
        EXPECT_GT(blocks, 1000);
    }
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, TerminalSlow, testing::ValuesIn(slow_cases), case_name());

// ---- process level

// What the program writes on the terminal while the picture is there comes after it is gone.
TEST(TerminalMessages, WarningsComeAfterThePicture)
{
    const std::string dir = proc_temp_dir("terminal-warning");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_write_file(dir + "/salidaF.drw", proc_read_file(examples + "/tiny.drw") + "1 2 x\n");
    proc_options o;
    o.cwd = dir;
    o.pty = true;
    o.pty_cols = 80, o.pty_rows = 24;
    o.input = "x";
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4"}, o);
    EXPECT_EQ(r.status, 2) << r.out; // the drawlog stops at the 'x'
    const std::string leave = "\x1b[0m\x1b[?25h\x1b[?1049l";
    const size_t at = r.out.rfind(leave);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(at + leave.size()),
              "quadrel: salidaF.drw:10:5: reading stopped: 'x' cannot begin a number\r\n");
    EXPECT_EQ(r.out.find("quadrel:"), at + leave.size()) << "nothing written over the picture";
    proc_remove_tree(dir);
}

// Keys are taken between frames too: the player ends at q long before its 300 frames at 30 a
// second are played.
TEST(TerminalPlayer, KeysActBetweenFrames)
{
    const std::string dir = proc_temp_dir("terminal-player");
    ASSERT_EQ(system((std::string(SANDPILE_BIN) + " " + dir + "/one.drw >/dev/null").c_str()), 0);
    const std::string once = proc_read_file(dir + "/one.drw");
    proc_write_file(dir + "/log.drw", once + once + once + once + once);
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/sandpile_color.txt"));
    proc_options o;
    o.cwd = dir;
    o.pty = true;
    o.pty_cols = 80, o.pty_rows = 24;
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    o.timeout_seconds = 60;
    double started = -1, quit_at = -1, closing_at = -1;
    auto now = [] {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec + ts.tv_nsec / 1e9;
    };
    o.on_tick = [&](int master, const std::string &out) {
        const double t = now();
        if (started < 0 && out.find("\x1b[?1049h") != std::string::npos) started = t;
        if (started >= 0 && quit_at < 0 && t - started >= 0.5 && write(master, "q", 1) == 1) quit_at = t;
        if (quit_at >= 0 && closing_at < 0 && out.find("Grafico concluido - Pulse una tecla") != std::string::npos &&
            write(master, "x", 1) == 1)
            closing_at = t;
    };
    proc_result r = proc_run({QUADREL_BIN, "--driver=terminal", "--player", "-flog.drw", "-ccolor.txt", "-e4"}, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    ASSERT_GE(quit_at, 0);
    ASSERT_GE(closing_at, 0);
    // The closing message within 3 s of the q, where the frames would take 10 s.
    EXPECT_LT(closing_at - quit_at, 3.0) << "q was not taken while the player played";
    proc_remove_tree(dir);
}

// No terminal to draw on: the graphics error, as for a window without a display.
TEST(TerminalMissing, NamedWithoutATerminalIsAGraphicsError)
{
    const std::string dir = proc_temp_dir("terminal-missing");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_write_file(dir + "/salidaF.drw", proc_read_file(examples + "/tiny.drw"));
    proc_options o;
    o.cwd = dir;
    o.new_session = true;
    o.input = "x";
    proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4", "--driver=terminal"}, o);
    EXPECT_EQ(r.out, "Graphics error: Graphics hardware not detected\nPress any key to halt");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    proc_remove_tree(dir);
}

} // namespace
