// export_options_test.cpp: the options of recorded and paced runs (--export, --crop, --zoom,
// --fps, --frames): what the pass over the arguments makes of good values (in process), and, run
// as a process, the warning line for every malformed value, the error line and status of every
// combination refused before anything is read, the refusal of an export that cannot be written,
// and the line that names the way out when no display can be opened.
#include "command_line.h"
#include "grilla.h"
#include "case_name.h"
#include "run_process.h"

#include <cstdint>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const std::string examples = QUADREL_EXAMPLES;

// ---- strict numbers ----

struct count_case {
    // `text` is the digits as typed, lo and hi are the ends of the range, both allowed, and `want`
    // counts only when `ok` is true.
    const char *text;
    int64_t lo, hi;
    bool ok;
    int64_t want;
};

// Leading zeros are decimal, so 007 is 7 and not octal. Signs, blanks on either side, hex and
// fractions are refused outright instead of being read up to the first odd character.
// 9223372036854775807 is INT64_MAX and passes; one more must be refused, not wrapped to a negative
// number.
const count_case count_cases[] = {
    {"1", 1, 16, true, 1},       {"16", 1, 16, true, 16},     {"007", 1, 16, true, 7},
    {"0", 1, 16, false, 0},      {"17", 1, 16, false, 0},     {"", 1, 16, false, 0},
    {"+3", 1, 16, false, 0},     {"-3", 1, 16, false, 0},     {" 3", 1, 16, false, 0},
    {"3 ", 1, 16, false, 0},     {"3x", 1, 16, false, 0},     {"0x3", 1, 16, false, 0},
    {"3.0", 1, 16, false, 0},    {"1000", 1, 1000, true, 1000}, {"1001", 1, 1000, false, 0},
    {"9223372036854775807", 1, INT64_MAX, true, INT64_MAX},
    {"9223372036854775808", 1, INT64_MAX, false, 0},
    {"99999999999999999999999", 1, INT64_MAX, false, 0},
};

TEST(CommandLineCount, DigitsOnlyWithinTheRange)
{
    for (const count_case &c : count_cases) {
        std::string t = c.text;
        // -77 lies outside every range in the table, so a write to the result on a refused value
        // would show.
        int64_t got = -77;
        // The text is passed as a half-open range, its end one past the last character. The empty
        // text therefore gives two equal pointers and has to be refused without reading a digit.
        bool ok = cmd_count(t.data(), t.data() + t.size(), c.lo, c.hi, &got);
        EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
        EXPECT_EQ(got, c.ok ? c.want : -77) << '"' << c.text << "\": a refused value leaves the result alone";
    }
}

struct frames_case {
    const char *text;
    bool ok;
    int64_t first, last;
};

// A missing first number becomes 1 and a missing last one becomes 0, so ":6" is 1 to 6 and "4:" is
// 4 to the end. Because 0 stands for an open end, a typed 0 must be refused: "1:0" would otherwise
// look the same as "1:". A colon alone and a number without a colon are refused too.
const frames_case frames_cases[] = {
    {"2:5", true, 2, 5},  {"3:3", true, 3, 3},  {"4:", true, 4, 0},   {":6", true, 1, 6},
    {"1:", true, 1, 0},   {"0010:012", true, 10, 12},
    {"9223372036854775807:", true, INT64_MAX, 0},
    {"5:2", false, 0, 0}, {"0:3", false, 0, 0}, {"1:0", false, 0, 0}, {":0", false, 0, 0},
    {"x", false, 0, 0},   {"", false, 0, 0},    {":", false, 0, 0},   {"3", false, 0, 0},
    {"1:2:3", false, 0, 0}, {"::2", false, 0, 0}, {"-1:2", false, 0, 0}, {"1:+2", false, 0, 0},
    {" 1:2", false, 0, 0}, {"1:2 ", false, 0, 0}, {"a:", false, 0, 0},  {"9223372036854775808:", false, 0, 0},
};

TEST(CommandLineFrames, TheThreeFormsAndNothingElse)
{
    for (const frames_case &c : frames_cases) {
        // On a refusal both results must still be -5, even when one half was good, as in "1:+2",
        // so that a caller never gets half a range.
        int64_t first = -5, last = -5;
        EXPECT_EQ(cmd_frames(c.text, &first, &last), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(first, c.first) << '"' << c.text << '"';
            EXPECT_EQ(last, c.last) << '"' << c.text << '"';
        } else {
            EXPECT_EQ(first, -5) << '"' << c.text << '"';
            EXPECT_EQ(last, -5) << '"' << c.text << '"';
        }
    }
}

// ---- the pass over good values ----

struct apply_case {
    // The arguments after the program's name, then what cmd_apply must leave in the options. A
    // null pointer or a 0 means the option was not given.
    std::vector<std::string> args;
    const char *export_path;
    bool crop;
    int32_t zoom;
    const char *zoom_text;
    int32_t fps;
    int64_t first_frame, last_frame;
    const char *backend;
};

// When an option is repeated the leftmost one wins, since the arguments are taken from the right
// and the last one handled stays. --zoom=007 before --zoom=3 gives 7, with the text kept as typed
// for later messages. --frames is replaced whole: ":5" before "7:" gives 1 to 5, not 7 to 5. An
// export or snapshots turn the automatic driver into headless, but a driver named by the user is
// kept, even a window that a later check refuses.
const apply_case apply_cases[] = {
    {{}, nullptr, false, 0, nullptr, 0, 0, 0, "auto"},
    {{"--export=a.gif"}, "a.gif", false, 0, nullptr, 0, 0, 0, "headless"},
    {{"--export=a.gif", "--driver=window"}, "a.gif", false, 0, nullptr, 0, 0, 0, "window"},
    {{"--export=a.gif", "--export=b.mkv"}, "a.gif", false, 0, nullptr, 0, 0, 0, "headless"},
    {{"--crop", "--zoom=16", "--fps=1000"}, nullptr, true, 16, "16", 1000, 0, 0, "auto"},
    {{"--zoom=007", "--zoom=3"}, nullptr, false, 7, "007", 0, 0, 0, "auto"},
    {{"--fps=1", "--fps=30"}, nullptr, false, 0, nullptr, 1, 0, 0, "auto"},
    {{"--frames=2:5"}, nullptr, false, 0, nullptr, 0, 2, 5, "auto"},
    {{"--frames=:5", "--frames=7:"}, nullptr, false, 0, nullptr, 0, 1, 5, "auto"},
    {{"--frames=7:", "-x3"}, nullptr, false, 0, nullptr, 0, 7, 0, "auto"},
    {{"--export=out/f%04d.png", "--crop", "--crop"}, "out/f%04d.png", true, 0, nullptr, 0, 0, 0, "headless"},
    {{"--snapshots=s", "--fps=5"}, nullptr, false, 0, nullptr, 5, 0, 0, "headless"},
    {{"--snapshots=s", "--driver=terminal"}, nullptr, false, 0, nullptr, 0, 0, 0, "terminal"},
};

TEST(CommandLineApply, OurRecordingOptions)
{
    for (const apply_case &c : apply_cases) {
        std::string joined;
        for (const std::string &a : c.args) joined += "[" + a + "] ";
        SCOPED_TRACE(joined);
        const char *filecolor = "color.txt", *filelog = "salidaF.drw";
        int16_t stepbystep = -1, tstep = -1;
        cmd_options opt = {nullptr, nullptr};
        std::vector<char *> argv = {(char *)"quadrel"};
        // The pointers lead into the strings of the table, which outlive `opt`, so its path and
        // zoom text stay readable whether they were copied or point into argv.
        for (const std::string &a : c.args) argv.push_back((char *)a.c_str());
        cmd_apply((int)argv.size(), argv.data(), &filecolor, &filelog, &stepbystep, &tstep, &opt);
        // A null pointer cannot be made into a std::string, so it is compared as "(none)". That
        // also keeps an option not given apart from one with empty text.
        EXPECT_EQ(std::string(opt.export_path ? opt.export_path : "(none)"), c.export_path ? c.export_path : "(none)");
        EXPECT_EQ(opt.crop, c.crop);
        EXPECT_EQ(opt.zoom, c.zoom);
        EXPECT_EQ(std::string(opt.zoom_text ? opt.zoom_text : "(none)"), c.zoom_text ? c.zoom_text : "(none)");
        EXPECT_EQ(opt.fps, c.fps);
        EXPECT_EQ(opt.first_frame, c.first_frame);
        EXPECT_EQ(opt.last_frame, c.last_frame);
        EXPECT_STREQ(cmd_backend(&opt), c.backend);
    }
    // The lattice's settings are globals, which an argument such as -x3 changes. They are set to
    // fixed values here so that later tests in this process do not inherit a case's lattice.
    LIMX = 100, LIMY = 100, ESCALA = 1, VERGRILLA = 0;
}

// ---- refused as a process ----

struct refusal_case {
    // Both streams are compared whole, so a case holds every byte the program writes before it
    // ends.
    const char *name;
    std::vector<std::string> args;
    std::string out, err;
    int status;
    bool tiny = false;   // the tiny example as color.txt and salidaF.drw (else an empty folder)
};

// This line belongs to standard output and keeps its blank before the newline. The hint that may
// go with it belongs to standard error.
std::string warning(const std::string &arg)
{
    return "Warning... invalid parameter " + arg + "! \n";
}

// For a bad argument that gets no hint about its form: standard error must stay empty.
refusal_case malformed(const char *name, const std::string &arg)
{
    return {name, {arg}, warning(arg), "", 255};
}

// A malformed value of an option with a form: the warning line, then the form on standard error.
const std::string zoom_form = "the form is --zoom=N, N in digits from 1 to 16";
const std::string fps_form = "the form is --fps=N, N in digits from 1 to 1000";
const std::string frames_form = "the form is --frames=A:B with 1 <= A <= B (A: or :B for an open end)";
// The pass itself takes 0 to 63, the wider of the two ranges, as it does not yet know the export.
// So 64 gets this hint, while 52 for an .mp4 gets past it and is refused later with a line about
// x264.
const std::string quality_form =
    "the form is --quality=N, N in digits from 0 to 51 for .mp4 (x264's CRF) or 0 to 63 for .webm (VP9's)";

// The argument appears on both streams. For --zoom=0, standard output has "Warning... invalid
// parameter --zoom=0! " and standard error has "quadrel: --zoom=0: " followed by the form.
refusal_case hinted(const char *name, const std::string &arg, const std::string &form)
{
    return {name, {arg}, warning(arg), "quadrel: " + arg + ": " + form + "\n", 255};
}

// These endings begin with a colon because each case puts "quadrel: " and the argument as typed in
// front. Like the forms above, they must be defined before the table that joins them.
const std::string format_text = ": unknown format (use .gif, .mkv, .mp4, .webm or a %d pattern ending in .png)\n";
const std::string quality_only = ": only with --export=FILE.mp4 or FILE.webm (.mkv is lossless, .gif and .png exact)\n";
const std::string window_text = ": the export comes from the headless screen; leave out --driver=window or use --driver=headless\n";

// Cases with two faults fix the order of the checks, so moving a check in the program changes
// which line is expected. With -e500 the blocks need 50500 pixels, which is 101 blocks a side; 101
// x 81 = 8181 fits in 8192 and 101 x 82 = 8282 does not, hence the advice of -e81. 65536 wraps to
// 0 in 16 bits, so the message says -x0. In the last case the missing colour table is reported
// before the missing export folder.
const std::vector<refusal_case> refusal_cases = {
    // Every malformed value gets the warning line, as any bad argument.
    hinted("zoom 0", "--zoom=0", zoom_form),
    hinted("zoom 17", "--zoom=17", zoom_form),
    hinted("zoom empty", "--zoom=", zoom_form),
    hinted("zoom without value", "--zoom", zoom_form),
    hinted("zoom plus sign", "--zoom=+2", zoom_form),
    hinted("zoom minus sign", "--zoom=-2", zoom_form),
    hinted("zoom blank", "--zoom= 2", zoom_form),
    hinted("zoom trailing letter", "--zoom=2x", zoom_form),
    hinted("fps 0", "--fps=0", fps_form),
    hinted("fps 1001", "--fps=1001", fps_form),
    hinted("fps empty", "--fps=", fps_form),
    hinted("fps decimal", "--fps=25.0", fps_form),
    hinted("fps hex", "--fps=0x19", fps_form),
    hinted("fps huge", "--fps=99999999999999999999", fps_form),
    hinted("frames reversed", "--frames=5:2", frames_form),
    hinted("frames from 0", "--frames=0:3", frames_form),
    hinted("frames to 0", "--frames=:0", frames_form),
    hinted("frames letter", "--frames=x", frames_form),
    hinted("frames empty", "--frames=", frames_form),
    hinted("frames colon alone", "--frames=:", frames_form),
    hinted("frames one number", "--frames=3", frames_form),
    hinted("frames three parts", "--frames=1:2:3", frames_form),
    hinted("frames negative", "--frames=-1:2", frames_form),
    hinted("frames beyond 64 bits", "--frames=9223372036854775808:", frames_form),
    hinted("frames without value", "--frames", frames_form),
    malformed("crop with a value", "--crop=yes"),
    malformed("export empty", "--export="),
    malformed("export without value", "--export"),
    malformed("exports misspelt", "--exports=a.gif"),
    // The pass from the right: the rightmost bad argument is named, an earlier end wins.
    {"the rightmost of two is named", {"--zoom=0", "--fps=0"}, warning("--fps=0"), "quadrel: --fps=0: " + fps_form + "\n", 255},
    {"help to the right ends first", {"--fps=0", "-h"}, proc_read_file(QUADREL_HELP_FILE), "", 255},
    {"a bad value to the right ends first", {"-h", "--frames=2:1"}, warning("--frames=2:1"),
     "quadrel: --frames=2:1: " + frames_form + "\n", 255},
    {"frames with a dash", {"--frames=1-10"}, warning("--frames=1-10"), "quadrel: --frames=1-10: " + frames_form + "\n", 255},
    {"frames with two dots", {"--frames=1..10"}, warning("--frames=1..10"), "quadrel: --frames=1..10: " + frames_form + "\n", 255},
    {"frames with a comma", {"--frames=1,10"}, warning("--frames=1,10"), "quadrel: --frames=1,10: " + frames_form + "\n", 255},
    // --quality: digits from 0 to 63 in the pass; the encoder's range once the export is known.
    hinted("quality 64", "--quality=64", quality_form),
    hinted("quality empty", "--quality=", quality_form),
    hinted("quality without value", "--quality", quality_form),
    hinted("quality minus sign", "--quality=-1", quality_form),
    hinted("quality decimal", "--quality=18.5", quality_form),
    malformed("quality misspelt", "--qualities=18"),
    // Refused after the pass, before the colour table or the drawlog is looked at.
    {"unknown export format", {"--export=run.txt"}, "", "quadrel: --export=run.txt" + format_text, 255},
    {"export without extension", {"--export=run"}, "", "quadrel: --export=run" + format_text, 255},
    {"export png without a field", {"--export=run.png"}, "", "quadrel: --export=run.png" + format_text, 255},
    {"export png with two fields", {"--export=f%d_%d.png"}, "", "quadrel: --export=f%d_%d.png" + format_text, 255},
    {"export named by extension only", {"--export=.gif"}, "", "quadrel: --export=.gif" + format_text, 255},
    {"export in a window", {"--export=run.gif", "--driver=window"}, "", "quadrel: --export=run.gif" + window_text, 255},
    {"unknown format is told before the window", {"--driver=window", "--export=run.avi"}, "",
     "quadrel: --export=run.avi" + format_text, 255},
    {"crop without export", {"--crop", "-x3"}, "", "quadrel: --crop: only with --export=FILE\n", 255},
    {"zoom without export", {"--zoom=4"}, "", "quadrel: --zoom=4: only with --export=FILE\n", 255},
    {"zoom as written", {"--zoom=016"}, "", "quadrel: --zoom=016: only with --export=FILE\n", 255},
    {"crop is told before zoom", {"--zoom=2", "--crop"}, "", "quadrel: --crop: only with --export=FILE\n", 255},
    {"snapshots in a window are told first", {"--driver=window", "--snapshots=s", "--export=a.txt"}, "",
     "quadrel: --snapshots=s: snapshots come from the headless screen; leave out --driver=window or use --driver=headless\n", 255},
    {"crop of a lattice drawn nowhere", {"--export=a.gif", "--crop", "-e0"}, "",
     "quadrel: --crop: no cell of the lattice lies on the screen\n", 255},
    {"crop of a lattice on the screen is recorded", {"--export=a.gif", "--crop", "-e10", "-v", "-x3", "-y4"}, "", "", 0, true},
    {"crop of a lattice larger than the largest screen", {"--export=a.gif", "--crop", "-e500"}, "",
     "quadrel: --crop: the lattice's blocks need a screen of 50500 x 50500 pixels, more than the largest (8192 x 8192); "
     "use -e81 or less\n", 255},
    {"crop of no rows", {"--export=a.gif", "--crop", "-x0"}, "", "quadrel: --crop: no cell of the lattice lies on the screen\n", 255},
    {"quality without export", {"--quality=20"}, "", "quadrel: --quality=20" + quality_only, 255},
    {"quality as written", {"--quality=007", "-x3"}, "", "quadrel: --quality=007" + quality_only, 255},
    {"quality of a GIF", {"--export=a.gif", "--quality=20"}, "", "quadrel: --quality=20" + quality_only, 255},
    {"quality of a lossless mkv", {"--export=a.mkv", "--quality=0"}, "", "quadrel: --quality=0" + quality_only, 255},
    {"quality of pictures", {"--export=f%03d.png", "--quality=5"}, "", "quadrel: --quality=5" + quality_only, 255},
    {"quality above x264's range", {"--export=a.mp4", "--quality=52"}, "",
     "quadrel: --quality=52: x264's CRF for .mp4 is 0 to 51 (0 to 63 is for .webm)\n", 255},
    {"the export's format is told before the quality", {"--export=a.avi", "--quality=20"}, "",
     "quadrel: --export=a.avi" + format_text, 255},
    {"zoom is told before the quality", {"--zoom=2", "--quality=20"}, "", "quadrel: --zoom=2: only with --export=FILE\n", 255},
    // A lattice of no rows or columns, as given or wrapped to 0, and not saved by one to its right.
    {"no rows", {"-x0"}, "", "quadrel: -x0: a lattice needs at least one row; -x1 is the smallest\n", 255},
    {"no columns", {"-y0", "-x5"}, "", "quadrel: -y0: a lattice needs at least one column; -y1 is the smallest\n", 255},
    {"rows wrapped to 0", {"-x65536"}, "", "quadrel: -x0: a lattice needs at least one row; -x1 is the smallest\n", 255},
    {"the leftmost no rows wins", {"-x0", "-x5"}, "", "quadrel: -x0: a lattice needs at least one row; -x1 is the smallest\n", 255},
    {"rows are told before columns", {"-y0", "-x0"}, "", "quadrel: -x0: a lattice needs at least one row; -x1 is the smallest\n", 255},
    {"the export's options are told before the lattice", {"--zoom=2", "-x0"}, "", "quadrel: --zoom=2: only with --export=FILE\n", 255},
    // After the drawlog is opened: the export that cannot be written.
    {"the drawlog is opened first", {"--export=nowhere/run.gif"}, "Error en lectura de archivo - Se espera el archivo color.txt\n",
     "quadrel: color.txt: no such file; give the colour table with -cFILE\n", 255},
};

// Each case is a process of its own, so the globals that the arguments change cannot pass from one
// case to the next.
class ExportOptionRefusal : public testing::TestWithParam<refusal_case> {};

void PrintTo(const refusal_case &c, std::ostream *os) { *os << c.name; }

TEST_P(ExportOptionRefusal, LineAndStatus)
{
    const refusal_case &c = GetParam();
    std::string dir = proc_temp_dir("viewer-export-options");
    // The examples are copied under the names the program looks for when no -c or -f is given. In
    // the other cases the folder is empty, so a run that slipped past its refusal would stop at
    // the missing color.txt and show a different line.
    if (c.tiny) {
        proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
        proc_write_file(dir + "/salidaF.drw", proc_read_file(examples + "/tiny.drw"));
    }
    std::vector<std::string> argv = {QUADREL_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    proc_options o;
    o.cwd = dir;
    // Without these variables a desktop session and a build machine give the same result, and a
    // case that asks for a window has no display to open it on.
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    proc_result r = proc_run(argv, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    // Nothing was made: no export, no temporary file.
    std::vector<std::string> left = proc_list_dir(dir);
    if (c.tiny) {
        // The one case that records must leave its export next to its two inputs and no temporary
        // file.
        EXPECT_EQ(left, (std::vector<std::string>{"a.gif", "color.txt", "salidaF.drw"}));
    } else {
        // GoogleTest evaluates the streamed message only when the check fails, so left[0] is read
        // only when there is a file.
        EXPECT_TRUE(left.empty()) << left.size() << " files left, the first " << left[0];
    }
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportOptionRefusal, testing::ValuesIn(refusal_cases), case_name());

// An export whose folder is missing or is a file: one line naming it and the reason, status
// 255, and nothing written (the drawlog was opened; the graphics never started).
TEST(ExportCannotBegin, NamesTheFileAndTheReason)
{
    std::string dir = proc_temp_dir("viewer-export-begin");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_write_file(dir + "/salidaF.drw", proc_read_file(examples + "/tiny.drw"));
    // As a folder in a path, an ordinary file fails for another reason than a missing folder does;
    // both must end in the same kind of line.
    proc_write_file(dir + "/plain", "a file, not a folder");
    // One folder serves all three names, since a refused export must leave it unchanged. The last
    // name checks that a picture sequence is refused up front as well, not at its first picture.
    for (const std::string name : {"nowhere/run.gif", "plain/run.gif", "nowhere/f%03d.png"}) {
        proc_options o;
        o.cwd = dir;
        proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4", "--export=" + name}, o);
        // Only the start of the line is fixed. The reason after it is not spelled out here, just
        // required to be there.
        const std::string head = "quadrel: " + name + ": cannot write the export: ";
        EXPECT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
        // The 1 is for the newline, so at least one character of reason must follow the head.
        EXPECT_GT(r.err.size(), head.size() + 1) << "a reason is given: " << r.err;
        // The first newline must also be the last character, which rules out a second line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(proc_list_dir(dir), (std::vector<std::string>{"color.txt", "plain", "salidaF.drw"}));
    }
    proc_remove_tree(dir);
}

// An export whose final name (or a picture's name of its sequence) is the drawlog or the colour
// table, under any name of it, is refused before anything is read: one line, status 255, both
// files as they were and nothing written. A name that only shares the file's bytes (a hard
// link, which the export's rename leaves alone) or a picture number the input's name is not, is
// recorded as any export.
struct own_input_case {
    const char *name;
    // In a case that records, the first argument must be -fNAME, because the test takes the
    // drawlog's name from it afterwards.
    std::vector<std::string> args;   // after -x3 -y4
    std::string err;                 // "" for a run that records
    // The link's own name comes first and its target second: "l.drw=run.gif" makes l.drw point to
    // run.gif.
    std::vector<std::string> links = {}; // "link=target": symbolic links made first
    // When true, `args` is not used: the test builds the whole command itself, with the shell
    // opening run.gif as standard input.
    bool stdin_drawlog = false;      // standard input the file run.gif
};

const std::string another = "; give the export another name\n";
// An input is recognised by the file it leads to, not by its spelling, so sub/../run.gif and a
// drawlog read through a link are both refused. A link in the export's own place is different: the
// finished export replaces the link and leaves its target alone. For sequences the number must be
// one the field can write: %04d gives f0003.png and %3d gives "f  3.png", but %03d gives f003.png,
// which does not touch f0003.png. Pictures count from 1, so g0000.png is never written.
const std::vector<own_input_case> own_input_cases = {
    {"the drawlog's name", {"-frun.gif", "--export=run.gif"},
     "quadrel: --export=run.gif: the export would replace the drawlog (run.gif)" + another},
    {"the colour table's name", {"-frun.gif", "-cc.gif", "--export=c.gif"},
     "quadrel: --export=c.gif: the export would replace the colour table (c.gif)" + another},
    {"a link to the colour table in the export's place", {"-frun.gif", "--export=t.gif"}, "", {"t.gif=color.txt"}},
    {"another path to the drawlog", {"-frun.gif", "--export=sub/../run.gif"},
     "quadrel: --export=sub/../run.gif: the export would replace the drawlog (run.gif)" + another},
    {"the drawlog through a link", {"-fl.drw", "--export=run.gif"},
     "quadrel: --export=run.gif: the export would replace the drawlog (l.drw)" + another, {"l.drw=run.gif"}},
    {"a link in the export's place is replaced, not its file", {"-frun.gif", "--export=l.gif"}, "", {"l.gif=run.gif"}},
    {"a picture of the sequence", {"-ff0003.png", "--export=f%04d.png"},
     "quadrel: --export=f%04d.png: its picture f0003.png would replace the drawlog (f0003.png)" + another},
    {"a picture padded with blanks", {"-ff  3.png", "--export=f%3d.png"},
     "quadrel: --export=f%3d.png: its picture f  3.png would replace the drawlog (f  3.png)" + another},
    {"a number the field does not write", {"-ff0003.png", "--export=f%03d.png"}, ""},
    {"picture 0 is never written", {"-fg0000.png", "--export=g%04d.png"}, ""},
    {"the drawlog as standard input", {},
     "quadrel: --export=run.gif: the export would replace the drawlog (<stdin>)" + another, {}, true},
};

class ExportOwnInput : public testing::TestWithParam<own_input_case> {};

void PrintTo(const own_input_case &c, std::ostream *os) { *os << c.name; }

TEST_P(ExportOwnInput, RefusedBeforeAnythingIsRead)
{
    const own_input_case &c = GetParam();
    const std::string dir = proc_temp_dir("viewer-export-own-input");
    const std::string drawlog = proc_read_file(examples + "/tiny.drw"), colours = proc_read_file(examples + "/tiny_color.txt");
    // The folder has to exist for sub/../run.gif to lead back to the drawlog.
    mkdir((dir + "/sub").c_str(), 0755);
    // Every input name the cases use holds the drawlog or the colour table.
    const char *const drawlogs[] = {"run.gif", "f0003.png", "f  3.png", "g0000.png"}, *const tables[] = {"color.txt", "c.gif"};
    for (const char *n : drawlogs) proc_write_file(dir + "/" + n, drawlog);
    for (const char *n : tables) proc_write_file(dir + "/" + n, colours);
    for (const std::string &l : c.links) {
        // The text after the equals sign is stored in the link as it stands. Being relative, it is
        // looked up from the link's own folder, so it works wherever the temporary folder lies.
        const size_t eq = l.find('=');
        ASSERT_EQ(symlink(l.substr(eq + 1).c_str(), (dir + "/" + l.substr(0, eq)).c_str()), 0) << l;
    }
    // Listed after the links are made, so that they count as part of the folder a refusal must
    // leave unchanged.
    const std::vector<std::string> before = proc_list_dir(dir);
    std::vector<std::string> argv = {QUADREL_BIN, "-x3", "-y4"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The shell takes QUADREL_BIN as $0 and the rest as "$@". The redirection makes standard input
    // the file itself and not a pipe, so it can be recognised as the export's target, and exec
    // lets the program's own status come back in place of the shell's.
    if (c.stdin_drawlog) argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < run.gif", QUADREL_BIN, "-x3", "-y4", "-f-", "--export=run.gif"};
    proc_options o;
    o.cwd = dir;
    proc_result r = proc_run(argv, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // A case with no expected line must record to the end with status 0; every other one is
    // refused with 255.
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 255);
    if (!c.err.empty()) {
        EXPECT_EQ(proc_list_dir(dir), before) << "nothing written";
        // The same list of names does not prove that the contents were kept, so each drawlog is
        // compared byte for byte as well.
        for (const char *n : drawlogs) EXPECT_EQ(proc_read_file(dir + "/" + n), drawlog) << n;
    } else if (!c.stdin_drawlog) {
        // The drawlog the run read is there, whole; the export took its own name only.
        EXPECT_EQ(proc_read_file(dir + "/" + c.args[0].substr(2)), drawlog);
    }
    // Checked after every case, recorded or refused. For t.gif, a link to color.txt, an export
    // that wrote through the link would be caught here.
    for (const char *n : tables) EXPECT_EQ(proc_read_file(dir + "/" + n), colours) << n;
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportOwnInput, testing::ValuesIn(own_input_cases), case_name());

// Automatic detection finding no display: after the graphics error (unchanged on standard
// output), one line on standard error names the ways to play without a display. A driver asked
// for by name gets no such advice.
TEST(NoDisplay, TheWayOutIsNamed)
{
    std::string dir = proc_temp_dir("viewer-no-display");
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_write_file(dir + "/salidaF.drw", proc_read_file(examples + "/tiny.drw"));
    proc_options o;
    o.cwd = dir;
    // The graphics error waits for a key before the program ends, so one is supplied. The same
    // options, key included, serve the second run below.
    o.input = "k";
    // With no display variable set, automatic detection has nothing to find, even when the tests
    // are run from a desktop.
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    // --fps and --frames are accepted without an export, unlike --crop, --zoom and --quality, so
    // this run gets as far as opening the display.
    proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4", "--fps=10", "--frames=2:"}, o);
    EXPECT_EQ(r.out, "Graphics error: Graphics hardware not detected\nPress any key to halt");
    // The advice goes to standard error, which leaves the text on standard output exactly as it is
    // without it.
    EXPECT_EQ(r.err, "quadrel: no display could be opened; to play without one use --driver=headless "
                     "with --snapshots=DIR or --export=FILE\n");
    EXPECT_EQ(r.status, 1);

    r = proc_run({QUADREL_BIN, "-x3", "-y4", "--driver=window"}, o);
    EXPECT_EQ(r.out, "Graphics error: Graphics hardware not detected\nPress any key to halt");
    // Only the absence of the advice is checked here, so other text on standard error does not
    // fail the test. The graphics error and the status are the same as in the automatic run.
    EXPECT_EQ(r.err.find("no display could be opened"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);
    proc_remove_tree(dir);
}

} // namespace
