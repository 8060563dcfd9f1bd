// export_quality_test.cpp: --quality as the video export hands it to ffmpeg. A fake ffmpeg first
// on PATH writes its arguments down: the CRF is the one asked for, and without the option the
// arguments are those of every export before it (18 for H.264, 30 for VP9, none for FFV1). With
// the real ffmpeg and libx264, a lower CRF makes a larger file, and the default is CRF 18 byte
// for byte.
#include "case_name.h"
#include "run_process.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const std::string examples = QUADREL_EXAMPLES;

// Writes its arguments one a line into $FAKE_ARGS, reads the frames and writes a few bytes of
// "video" to the descriptor it is told to write (file:/dev/fd/3).
const char *const fake_ffmpeg = "#!/bin/sh\n"
                                "printf '%s\\n' \"$@\" > \"$FAKE_ARGS\"\n"
                                "cat > /dev/null\n"
                                "printf 'video' >&3\n";

// The arguments of the export of a 640 x 480 screen at 25 frames a second; x264's thread count
// (which follows the processors) is written N.
std::vector<std::string> ffmpeg_args(const std::string &format, const char *crf)
{
    std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "rawvideo", "-pix_fmt",
                                  format == "mkv" ? "bgr0" : "yuv420p", "-s", "640x480", "-r", "25", "-i", "pipe:0", "-an"};
    if (format == "mp4")
        a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-x264-params", "cabac=1", "-threads", "N", "-pix_fmt",
                           "yuv420p", "-crf", crf, "-movflags", "+faststart", "-f", "mp4"});
    else if (format == "webm")
        a.insert(a.end(), {"-c:v", "libvpx-vp9", "-pix_fmt", "yuv420p", "-crf", crf, "-b:v", "0", "-deadline", "realtime",
                           "-cpu-used", "8", "-row-mt", "1", "-f", "webm"});
    else
        a.insert(a.end(), {"-c:v", "ffv1", "-level", "3", "-pix_fmt", "bgr0", "-slices", "16", "-f", "matroska"});
    a.push_back("file:/dev/fd/3");
    return a;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> v;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        v.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return v;
}

struct quality_case {
    const char *name;
    const char *format;    // the export's extension
    const char *option;    // --quality=N, or nullptr
    const char *crf;       // the -crf given to ffmpeg (unused for mkv)
};

const std::vector<quality_case> quality_cases = {
    {"mp4 default", "mp4", nullptr, "18"},
    {"mp4 0", "mp4", "--quality=0", "0"},
    {"mp4 as written", "mp4", "--quality=007", "7"},
    {"mp4 51", "mp4", "--quality=51", "51"},
    {"webm default", "webm", nullptr, "30"},
    {"webm 0", "webm", "--quality=0", "0"},
    {"webm 52", "webm", "--quality=52", "52"},
    {"webm 63", "webm", "--quality=63", "63"},
    {"mkv without it", "mkv", nullptr, ""},
};

class ExportQuality : public testing::TestWithParam<quality_case> {};

void PrintTo(const quality_case &c, std::ostream *os) { *os << c.name; }

TEST_P(ExportQuality, TheCrfGivenToFfmpeg)
{
    const quality_case &c = GetParam();
    const std::string dir = proc_temp_dir("viewer-export-quality");
    mkdir((dir + "/bin").c_str(), 0755);
    proc_write_file(dir + "/bin/ffmpeg", fake_ffmpeg);
    ASSERT_EQ(chmod((dir + "/bin/ffmpeg").c_str(), 0755), 0);
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_write_file(dir + "/salidaF.drw", proc_read_file(examples + "/tiny.drw"));
    const std::string name = std::string("run.") + c.format;
    std::vector<std::string> argv = {QUADREL_BIN, "-x3", "-y4", "--export=" + name};
    if (c.option) argv.push_back(c.option);
    proc_options o;
    o.cwd = dir;
    const char *path = getenv("PATH");
    o.set_env = {"PATH=" + dir + "/bin:" + (path ? path : "/usr/bin:/bin"), "FAKE_ARGS=" + dir + "/args"};
    proc_result r = proc_run(argv, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(proc_read_file(dir + "/" + name), "video");
    std::vector<std::string> got = lines_of(proc_read_file(dir + "/args"));
    for (size_t k = 0; k + 1 < got.size(); ++k)
        if (got[k] == "-threads") {
            EXPECT_NE(got[k + 1].find_first_of("0123456789"), std::string::npos) << got[k + 1];
            got[k + 1] = "N";
        }
    EXPECT_EQ(got, ffmpeg_args(c.format, c.crf));
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportQuality, testing::ValuesIn(quality_cases), case_name());

// Whether the ffmpeg on PATH encodes with libx264.
bool have_x264(void)
{
    proc_result r = proc_run({"/bin/sh", "-c", "command -v ffmpeg >/dev/null && ffmpeg -hide_banner -encoders 2>/dev/null"});
    return r.status == 0 && r.out.find(" libx264 ") != std::string::npos;
}

// A lattice of many values in many colours over many frames, so that the CRF shows in the size.
std::string busy_drawlog(int rows, int cols, int frames)
{
    std::string t;
    unsigned v = 12345;
    for (int f = 0; f < frames; ++f)
        for (int i = 0; i < rows; ++i) {
            for (int j = 0; j < cols; ++j) {
                v = v * 1103515245u + 12345u;
                t += std::to_string((v >> 16) % 4) + (j + 1 < cols ? " " : "\n");
            }
        }
    return t;
}

TEST(ExportQualityReal, LowerCrfIsLargerAndTheDefaultIs18)
{
    if (!have_x264()) GTEST_SKIP() << "no ffmpeg with libx264 on PATH";
    const std::string dir = proc_temp_dir("viewer-export-quality-real");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_write_file(dir + "/salidaF.drw", busy_drawlog(40, 60, 6));
    proc_options o;
    o.cwd = dir;
    auto record = [&](const std::string &name, const char *option) {
        std::vector<std::string> argv = {QUADREL_BIN, "-x40", "-y60", "-e4", "--crop", "--export=" + name};
        if (option) argv.push_back(option);
        proc_result r = proc_run(argv, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return proc_read_file(dir + "/" + name);
    };
    const std::string fine = record("q0.mp4", "--quality=0"), coarse = record("q40.mp4", "--quality=40");
    const std::string plain = record("plain.mp4", nullptr), eighteen = record("q18.mp4", "--quality=18");
    EXPECT_GT(coarse.size(), 0u);
    EXPECT_GT(fine.size(), coarse.size()) << "CRF 0 keeps more than CRF 40";
    EXPECT_GT(fine.size(), eighteen.size());
    EXPECT_GT(eighteen.size(), coarse.size());
    EXPECT_TRUE(plain == eighteen) << "without --quality the export is CRF 18's, byte for byte (" << plain.size()
                                   << " and " << eighteen.size() << " bytes)";
    proc_remove_tree(dir);
}

} // namespace
