// follow_export_test.cpp: quadrel --follow --export=FILE as a process, ended while it waits for
// more of the drawlog: by q on the keys' input, by SIGINT and by SIGTERM. Each must finish the
// export (a whole file under its name, nothing temporary left), say how many frames it holds
// and end as a followed log ended by q does. A second signal while the export is being finished
// still interrupts: the export is discarded and the status is the signal's. GIFs are decoded
// with giflib, the pictures of a sequence with libpng.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gif_lib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "case_name.h"
#include "graphics.h"
#include "png_read.h"
#include "run_process.h"
#include "tiny_frame.h"

namespace {

const std::string examples = QUADREL_EXAMPLES;

const char *const values[] = {"2.75", "0.5", "1.5", "1"};
const int colours[] = {12, 1, 2, 4};

std::string frames_text(int n)
{
    std::string s;
    for (int k = 0; k < n; ++k) s += tiny_frame(values[k % 4]);
    return s;
}

// The GIF's frames as shown (each image drawn over the ones before it), every cell's palette
// index of each; with --crop and -e1 the box is the 4 x 3 cells. Empty when it cannot be read.
std::vector<std::vector<int>> gif_frames(const std::string &path)
{
    std::vector<std::vector<int>> out;
    int err = 0;
    GifFileType *g = DGifOpenFileName(path.c_str(), &err);
    if (!g) return out;
    if (DGifSlurp(g) != GIF_OK || g->SWidth != 4 || g->SHeight != 3) {
        DGifCloseFile(g, &err);
        return out;
    }
    std::vector<int> canvas(12, -1);
    for (int k = 0; k < g->ImageCount; ++k) {
        const SavedImage &im = g->SavedImages[k];
        const GifImageDesc &d = im.ImageDesc;
        for (int y = 0; y < d.Height; ++y)
            for (int x = 0; x < d.Width; ++x) {
                const int cx = d.Left + x, cy = d.Top + y;
                if (cx < 4 && cy < 3) canvas[(size_t)cy * 4 + cx] = im.RasterBits[(size_t)y * d.Width + x];
            }
        out.push_back(canvas);
    }
    DGifCloseFile(g, &err);
    return out;
}

// "" when the export holds exactly `frames` frames, frame k all colours[k % 4]; else why not.
std::string check_export(const std::string &dir, bool gif, int frames)
{
    if (gif) {
        std::vector<std::vector<int>> got = gif_frames(dir + "/run.gif");
        if ((int)got.size() != frames) return std::to_string(got.size()) + " GIF frames, not " + std::to_string(frames);
        for (int k = 0; k < frames; ++k)
            for (int v : got[(size_t)k])
                if (v != colours[k % 4]) return "GIF frame " + std::to_string(k + 1) + " shows colour " + std::to_string(v);
        return "";
    }
    for (int k = 1; k <= frames + 1; ++k) {
        char name[32];
        snprintf(name, sizeof name, "/seq/p%03d.png", k);
        const bool there = access((dir + name).c_str(), F_OK) == 0;
        if (k > frames) return there ? std::string(name) + " is one picture too many" : "";
        if (!there) return std::string(name) + " is missing";
        png_picture pic = png_read_rgb(dir + name);
        if (!pic.ok || pic.width != 4 || pic.height != 3) return std::string(name) + " is not a 4 x 3 picture";
        for (uint32_t rgb : pic.rgb)
            if (rgb != gfx_palette_rgb(colours[(k - 1) % 4])) return std::string(name) + " is not all one frame's colour";
    }
    return "";
}

enum end_kind { END_Q, END_SIGNAL };

struct stop_case {
    const char *name;
    bool gif;        // else a PNG sequence
    end_kind end;
    int signal;
};

void PrintTo(const stop_case &c, std::ostream *os) { *os << c.name; }

const stop_case stop_cases[] = {
    {"gif_q", true, END_Q, 0},
    {"gif_SIGINT", true, END_SIGNAL, SIGINT},
    {"gif_SIGTERM", true, END_SIGNAL, SIGTERM},
    {"png_sequence_q", false, END_Q, 0},
    {"png_sequence_SIGINT", false, END_SIGNAL, SIGINT},
    {"png_sequence_SIGTERM", false, END_SIGNAL, SIGTERM},
};

class FollowExport : public testing::TestWithParam<stop_case> {};

// The drawlog's five frames are there from the start: the run's first wait for more data
// comes after all of them, and q or the signal ends the log at that wait. The signal is sent
// once the first pause's snapshot is there (the export's pauses wait for no key and take no
// more snapshots), so it comes while the frames are drawn or once they are: either way every
// frame is recorded. Run a few times: it comes at different moments.
TEST_P(FollowExport, EndedWhileWaitingFinishesTheExport)
{
    const stop_case &c = GetParam();
    const int frames = 5;
    const std::string target = c.gif ? "run.gif" : "seq/p%03d.png";
    for (int run = 0; run < 3 && !HasFailure(); ++run) {
        std::string dir = proc_temp_dir("follow-export");
        proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
        proc_write_file(dir + "/run.drw", frames_text(frames));
        if (!c.gif) {
            ASSERT_EQ(mkdir((dir + "/seq").c_str(), 0755), 0);
        }
        proc_options o;
        o.cwd = dir;
        // Read at the first wait for more data, after every frame written so far: the export
        // turns the pauses' keys off, not the followed log's.
        o.input = c.end == END_Q ? "q" : "";
        o.keep_stdin_open = true;
        o.timeout_seconds = 60;
        if (c.end == END_SIGNAL) {
            o.signal = c.signal;
            o.signal_when = [&](const std::string &) { return proc_count_snapshots(dir + "/snap") >= 1; };
        }
        proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4", "-s1", "--follow", "--driver=headless", "--snapshots=snap",
                                  "--crop", "-frun.drw", "-ccolor.txt", "--export=" + target},
                                 o);
        EXPECT_FALSE(r.timed_out) << "run " << run;
        EXPECT_FALSE(r.signalled) << "run " << run;
        EXPECT_EQ(r.status, 0) << "run " << run;
        EXPECT_EQ(r.out, "") << "run " << run;
        EXPECT_EQ(r.err, "quadrel: " + target + ": the export holds 5 frames\n") << "run " << run;
        EXPECT_EQ(check_export(dir, c.gif, frames), "") << "run " << run;
        // Nothing temporary is left: only the inputs, the snapshots and the export.
        const std::vector<std::string> want = c.gif ? std::vector<std::string>{"color.txt", "run.drw", "run.gif", "snap"}
                                                    : std::vector<std::string>{"color.txt", "run.drw", "seq", "snap"};
        EXPECT_EQ(proc_list_dir(dir), want) << "run " << run;
        proc_remove_tree(dir);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FollowExport, testing::ValuesIn(stop_cases), case_name());

// One frame: the line says "frame".
TEST(FollowExportLine, OneFrame)
{
    std::string dir = proc_temp_dir("follow-export-one");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_write_file(dir + "/run.drw", frames_text(1));
    proc_options o;
    o.cwd = dir;
    o.input = "q";
    o.keep_stdin_open = true;
    o.timeout_seconds = 60;
    proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4", "--follow", "--driver=headless", "--crop", "-frun.drw",
                              "-ccolor.txt", "--export=run.gif"},
                             o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "quadrel: run.gif: the export holds 1 frame\n");
    EXPECT_EQ(check_export(dir, true, 1), "");
    proc_remove_tree(dir);
}

struct second_case {
    const char *name;
    int first, second;
    int status;
};

void PrintTo(const second_case &c, std::ostream *os) { *os << c.name; }

const second_case second_cases[] = {
    {"SIGINT_then_SIGINT", SIGINT, SIGINT, 130},
    {"SIGTERM_then_SIGTERM", SIGTERM, SIGTERM, 143},
    {"SIGINT_then_SIGTERM", SIGINT, SIGTERM, 143},
};

class FollowExportSecondSignal : public testing::TestWithParam<second_case> {};

// The video export is finished by an ffmpeg of the test's own that reads the frames to their
// end, says so in a file and then keeps the export waiting for it: a second signal then comes
// while the export is being finished. The export is discarded (no file of its name, no
// temporary) and the status is the second signal's.
TEST_P(FollowExportSecondSignal, InterruptsTheFinishing)
{
    const second_case &c = GetParam();
    std::string dir = proc_temp_dir("follow-export-second");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_write_file(dir + "/run.drw", frames_text(3));
    ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0755), 0);
    proc_write_file(dir + "/bin/ffmpeg", "#!/bin/sh\necho $PPID > \"$QUADREL_TEST_DIR/viewer.pid\"\ncat > /dev/null\n"
                                         ": > \"$QUADREL_TEST_DIR/frames.read\"\nexec sleep 30\n");
    ASSERT_EQ(chmod((dir + "/bin/ffmpeg").c_str(), 0755), 0);
    const char *path = getenv("PATH");
    proc_options o;
    o.cwd = dir;
    o.keep_stdin_open = true;
    o.timeout_seconds = 60;
    o.set_env = {"PATH=" + dir + "/bin:" + (path ? path : "/usr/bin:/bin"), "QUADREL_TEST_DIR=" + dir};
    int sent = 0;
    o.on_tick = [&](int, const std::string &) {
        const std::string pid_text = proc_read_some(dir + "/viewer.pid");
        const pid_t pid = (pid_t)atoi(pid_text.c_str());
        if (pid <= 0) return;
        if (sent == 0 && proc_count_snapshots(dir + "/snap") >= 1) {
            ASSERT_EQ(kill(pid, c.first), 0);
            sent = 1;
        } else if (sent == 1 && access((dir + "/frames.read").c_str(), F_OK) == 0) {
            ASSERT_EQ(kill(pid, c.second), 0);
            sent = 2;
        }
    };
    proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4", "-s1", "--follow", "--driver=headless", "--snapshots=snap",
                              "--crop", "-frun.drw", "-ccolor.txt", "--export=run.mkv"},
                             o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(sent, 2);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    std::vector<std::string> left = proc_list_dir(dir);
    EXPECT_EQ(left, (std::vector<std::string>{"bin", "color.txt", "frames.read", "run.drw", "snap", "viewer.pid"}));
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, FollowExportSecondSignal, testing::ValuesIn(second_cases), case_name());

} // namespace
