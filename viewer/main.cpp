// main.cpp: quadrel, the playback driver: start-up (colour table, command line, colour-table
// file, drawlog, graphics, banner), then the player or the frame loop (playback.h), then the
// closing message and the exit status.
//
//     quadrel -fsalidaF.drw -ccolor.txt -x100 -y100 -e4 -v -s10      (quadrel --help for all)
//     quadrel -fsalidaF.drw -e4 --export=run.gif --crop --frames=100:  (recorded, no key waits)
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "backends.h"
#include "colour_table.h"
#include "command_line.h"
#include "export.h"
#include "export_names.h"
#include "fail.h"
#include "graphics.h"
#include "grilla.h"
#include "keyboard.h"
#include "make_colours.h"
#include "playback.h"
#include "player.h"
#include "progress.h"
#include "renderer.h"
#include "screen_texts.h"
#include "text_stream.h"

namespace {

// The exit status of a run whose drawlog was not read to its end: no whole frame, or reading
// stopped at text that cannot begin a number, a read error or a decoding error.
const int QDL_NOT_READ_TO_END = 2;

// The part of the screen the export records: the whole screen, or with --crop the lattice's
// blocks from the first cell's to the last cell's, as the renderer places them (cell (i, j) of
// 1-based indices at x = j * p, y = i * p, p = ESCALA + VERGRILLA), clipped to the screen.
// False when that leaves nothing.
bool qdl_export_box(const cmd_options &opt, gfx_export_request *req)
{
    req->left = 0, req->top = 0, req->width = gfx_width, req->height = gfx_height;
    if (!opt.crop) return true;
    const int64_t e = ESCALA, p = (int64_t)ESCALA + VERGRILLA;
    if (e < 1 || LIMX < 1 || LIMY < 1) return false;   // nothing is ever drawn
    const int64_t left = p, top = p;
    int64_t right = (int64_t)LIMY * p + e - 1, bottom = (int64_t)LIMX * p + e - 1;
    if (right > gfx_width - 1) right = gfx_width - 1;
    if (bottom > gfx_height - 1) bottom = gfx_height - 1;
    if (left > right || top > bottom) return false;
    req->left = (int)left, req->top = (int)top;
    req->width = (int)(right - left + 1), req->height = (int)(bottom - top + 1);
    return true;
}

// The drawlog: a file, or standard input for "-" (opened through /dev/stdin, so that it reads
// as any file does; a file named "-" is given as ./-). NULL, errno set, when it cannot be opened.
txt_stream *qdl_open_drawlog(const char *filelog)
{
    if (strcmp(filelog, "-") != 0) return txt_open(filelog);
    txt_stream *log = txt_open("/dev/stdin");
    if (!log && errno == ENXIO) {
        // A socket cannot be opened by name: read the descriptor itself.
        int fd = fcntl(0, F_DUPFD_CLOEXEC, 3);
        if (fd >= 0) log = txt_open_fd(fd, "<stdin>", 0);
    }
    if (log && !txt_set_name(log, "<stdin>")) {
        txt_close(log);
        errno = ENOMEM;
        return nullptr;
    }
    return log;
}

// Whether the drawlog is the very file standard input is (by -f-, /dev/stdin, or any other name
// of it): then keys cannot come from standard input without taking the drawlog's bytes.
bool qdl_drawlog_is_stdin(const txt_stream *log)
{
    struct stat in, drw;
    if (txt_fd(log) < 0 || fstat(0, &in) != 0 || fstat(txt_fd(log), &drw) != 0) return false;
    return in.st_dev == drw.st_dev && in.st_ino == drw.st_ino;
}

// The drawlog cannot be opened: the message on standard output, and for a file that is not there
// one line on standard error that says how a drawlog is given.
[[noreturn]] void qdl_no_drawlog(const char *filelog)
{
    const int err = errno;
    printf("Error en lectura de archivo - Se espera el archivo %s\n", filelog);
    fflush(stdout);
    if (err == ENOENT && strcmp(filelog, "-") != 0)
        fail_warn(filelog, 0, 0, "no such file; give the drawlog with -fFILE, or with -f- to read it from standard input");
    fail_quit(-1);
}

// --follow of a drawlog that its simulation has not made yet: a stand-in read as the followed
// file until a file of that name appears. NULL, errno ENOENT as the open found, when none can
// be made.
txt_stream *qdl_await_drawlog(const char *filelog)
{
    const int fd = txs_absent_stand_in();
    txt_stream *log = fd >= 0 ? txt_open_fd(fd, filelog, 0) : nullptr;
    if (!log) {
        errno = ENOENT;
        return nullptr;
    }
    if (isatty(2)) fail_warn(filelog, 0, 0, "waiting for the file to appear (q or Ctrl-C to stop)");
    return log;
}

[[noreturn]] void qdl_option_error(const std::string &option, const char *message)
{
    fail_warn(option.c_str(), 0, 0, "%s", message);
    fail_quit(-1);
}

// The pixels n cells of pitch p and side e take from the screen's edge: the last one's block
// ends at n * p + e - 1 (cells are 1-based, cell k's block begins at k * p).
int64_t qdl_cells_span(int64_t n, int64_t p, int64_t e)
{
    return n * p + e;
}

// The screen of at least 640 x 480 that holds the whole lattice at side e, as --screen gives
// it; false when that is larger than the largest screen.
bool qdl_screen_for(int64_t e, int64_t *width, int64_t *height)
{
    const int64_t p = e + VERGRILLA;
    *width = std::max<int64_t>(GFX_WIDTH, qdl_cells_span(LIMY, p, e));
    *height = std::max<int64_t>(GFX_HEIGHT, qdl_cells_span(LIMX, p, e));
    return *width <= GFX_MAX_SIDE && *height <= GFX_MAX_SIDE;
}

// Whether the driver named on the command line is one that snapshots and the export are refused
// with (its row does not record); without --driver they come from the in-memory screen.
bool qdl_driver_refuses_records(const cmd_options &opt)
{
    return opt.driver && !opt.driver->records;
}

// What a refusal of snapshots or the export with such a driver advises instead.
std::string qdl_records_advice(const cmd_options &opt)
{
    return std::string("leave out --driver=") + opt.driver->name + " or use --driver=" + gfx_backend_in_memory();
}

// With --crop the export records the lattice's whole box whatever the screen: the screen grows
// to hold it (each side at least what the blocks need, a larger --screen kept), up to the
// largest screen; a lattice too large even for that is refused before anything is read.
void qdl_fit_screen_to_crop(const cmd_options &opt)
{
    if (!opt.export_path || !opt.crop || qdl_driver_refuses_records(opt)) return;
    const int64_t e = ESCALA;
    if (e < 1 || LIMX < 1 || LIMY < 1) return;   // nothing is ever drawn: the crop check says so
    int64_t w = 0, h = 0;
    if (!qdl_screen_for(e, &w, &h)) {
        std::string advice = "it is too large to be recorded whole even at -e1";
        for (int64_t s = e - 1; s >= 1; --s)
            if (qdl_screen_for(s, &w, &h)) {
                advice = "use -e" + std::to_string(s) + " or less";
                break;
            }
        qdl_screen_for(e, &w, &h);
        qdl_option_error("--crop", ("the lattice's blocks need a screen of " + std::to_string(w) + " x " + std::to_string(h) +
                                    " pixels, more than the largest (" + std::to_string(GFX_MAX_SIDE) + " x " +
                                    std::to_string(GFX_MAX_SIDE) + "); " + advice)
                                       .c_str());
    }
    w = std::max<int64_t>(w, gfx_width), h = std::max<int64_t>(h, gfx_height);
    if (w == gfx_width && h == gfx_height) return;
    if (int err = gfx_set_screen_size((int)w, (int)h))
        qdl_option_error("--crop", (std::string("cannot hold a screen of ") + std::to_string(w) + " x " + std::to_string(h) +
                                    ": " + strerror(err))
                                       .c_str());
}

// When the lattice's blocks reach past the screen, one line that says how many of its rows and
// columns are not wholly on it and what would show it whole: a screen that holds it (at this
// -e, else at the largest smaller one that fits), and the largest -e that fits this screen.
void qdl_hint_screen(const txt_stream *log)
{
    const int64_t e = ESCALA, v = VERGRILLA, p = e + v;
    if (e < 1 || LIMX < 1 || LIMY < 1) return;   // nothing is ever drawn
    // Cells wholly on a side of `side` pixels.
    auto seen = [&](int64_t cells, int64_t side) { return std::min<int64_t>(cells, side < p + e ? 0 : (side - e) / p); };
    const int64_t rows_cut = LIMX - seen(LIMX, gfx_height), columns_cut = LIMY - seen(LIMY, gfx_width);
    if (rows_cut == 0 && columns_cut == 0) return;
    std::string cut;
    if (rows_cut) cut = "rows cut: " + std::to_string(rows_cut) + " of " + std::to_string(LIMX);
    if (rows_cut && columns_cut) cut += ", ";
    if (columns_cut) cut += "columns cut: " + std::to_string(columns_cut) + " of " + std::to_string(LIMY);
    // The largest side that fits this screen: n * (s + v) + s <= side for both sides.
    const int64_t fit = std::min((gfx_width - LIMY * v) / (LIMY + 1), (gfx_height - LIMX * v) / (LIMX + 1));
    // A larger screen, at this side or at the largest side above `fit` that it can hold.
    std::string ways;
    int64_t w = 0, h = 0;
    for (int64_t s = e; s >= 1 && s > fit; --s) {
        if (!qdl_screen_for(s, &w, &h)) continue;
        ways = "--screen=" + std::to_string(w) + "x" + std::to_string(h);
        if (s != e) ways += " -e" + std::to_string(s);
        break;
    }
    if (fit >= 1 && fit < e) ways += (ways.empty() ? "-e" : " or -e") + std::to_string(fit);
    const std::string advice = ways.empty() ? "it is too large to be seen whole even on --screen=8192x8192 at -e1"
                                            : "to see it whole use " + ways;
    fail_warn(txt_name(log), 0, 0, "the lattice's blocks reach past the %d x %d screen (%s); %s", gfx_width,
              gfx_height, cut.c_str(), advice.c_str());
}

// --driver, --snapshots, the export's options and the lattice's size, checked once the whole
// command line is known and before anything is read.
void qdl_check_options(const cmd_options &opt)
{
    if (opt.snapshots && qdl_driver_refuses_records(opt))
        qdl_option_error(std::string("--snapshots=") + opt.snapshots,
                         ("snapshots come from the headless screen; " + qdl_records_advice(opt)).c_str());
    if (opt.export_path) {
        const std::string option = std::string("--export=") + opt.export_path;
        if (!gfx_export_find(opt.export_path))
            qdl_option_error(option, ("unknown format (use " + gfx_export_names("") + ")").c_str());
        if (qdl_driver_refuses_records(opt))
            qdl_option_error(option, ("the export comes from the headless screen; " + qdl_records_advice(opt)).c_str());
        gfx_export_request box = {};
        if (!qdl_export_box(opt, &box)) qdl_option_error("--crop", "no cell of the lattice lies on the screen");
    } else {
        if (opt.crop) qdl_option_error("--crop", "only with --export=FILE");
        if (opt.zoom_text) qdl_option_error(std::string("--zoom=") + opt.zoom_text, "only with --export=FILE");
    }
    // --quality is the CRF of the two lossy encoders; FFV1 (.mkv) is lossless and has none.
    if (opt.quality_text) {
        const std::string option = std::string("--quality=") + opt.quality_text;
        const gfx_export_kind *kind = opt.export_path ? gfx_export_find(opt.export_path) : nullptr;
        if (!kind || kind->quality_max < 0)
            qdl_option_error(option, "only with --export=FILE.mp4 or FILE.webm (.mkv is lossless, .gif and .png exact)");
        if (opt.quality > kind->quality_max) qdl_option_error(option, kind->quality_span);
    }
    // A lattice of no rows or columns cannot be allocated: said here, before anything is read.
    if (LIMX == 0) qdl_option_error("-x0", "a lattice needs at least one row; -x1 is the smallest");
    if (LIMY == 0) qdl_option_error("-y0", "a lattice needs at least one column; -y1 is the smallest");
    // Cells of side 0 are drawn as nothing; the run goes on as ever (the frames are read, the
    // pauses and the closing message come), only this line says so.
    if (ESCALA == 0) fail_warn("-e0", 0, 0, "cells of side 0 draw nothing; -e1 is the smallest");
}

// An export is renamed over its final names when it is finished: one that is the drawlog or
// the colour table (or a sequence with a picture's name that is) would replace the file the
// run reads, so it is refused before anything is read.
void qdl_check_export_names(const cmd_options &opt, const char *filecolor, const char *filelog)
{
    if (!opt.export_path) return;
    const struct {
        const char *file, *what;
    } inputs[] = {{strcmp(filelog, "-") ? filelog : "/dev/stdin", "the drawlog"}, {filecolor, "the colour table"}};
    for (const auto &input : inputs) {
        std::string hit;
        if (!gfx_export_replaces(opt.export_path, input.file, &hit)) continue;
        const gfx_export_kind *kind = gfx_export_find(opt.export_path);
        const bool sequence = kind && kind->sequence;
        qdl_option_error(std::string("--export=") + opt.export_path,
                         ((sequence ? "its picture " + hit : std::string("the export")) + " would replace " + input.what +
                          " (" + (strcmp(input.file, "/dev/stdin") ? input.file : "<stdin>") + "); give the export another name")
                             .c_str());
    }
}

// Chooses the screen and prepares the snapshot folder; an unusable folder ends the run before
// graphics start.
void qdl_prepare_screen(const cmd_options &opt, const char *filelog)
{
    gfx_use_backend(cmd_backend(&opt));
    if (opt.snapshots) {
        if (int err = gfx_set_snapshots(opt.snapshots)) {
            fail_warn(opt.snapshots, 0, 0, "cannot write snapshots in this folder: %s", strerror(err));
            fail_quit(-1);
        }
    }
    if (opt.export_path) {
        // Begun last: an earlier refusal leaves no temporary export file behind.
        gfx_export_request req = {opt.export_path, 0, 0, 0, 0, opt.zoom ? opt.zoom : 1, opt.fps ? opt.fps : 25};
        req.quality = opt.quality;
        qdl_export_box(opt, &req);
        // The renderer stores into the screen only within the lattice's blocks; the rest is
        // drawn with bar and outtextxy.
        cmd_options lattice = opt;
        lattice.crop = true;
        gfx_export_request drawn = {};
        if (qdl_export_box(lattice, &drawn))
            req.drawn_left = drawn.left, req.drawn_top = drawn.top, req.drawn_width = drawn.width,
            req.drawn_height = drawn.height;
        char reason[256];
        if (gfx_export_begin(&req, reason, sizeof reason) != 0) {
            fail_warn(opt.export_path, 0, 0, "cannot write the export: %s", reason);
            fail_quit(-1);
        }
        // A recorded run goes through by itself: every wait passes as if Escape were pressed.
        gfx_keys_off();
    } else if (opt.fps) {
        gfx_set_pace(opt.fps);
    }
    std::string title = std::string("Quadrel - ") + (strcmp(filelog, "-") ? filelog : "<stdin>");
    gfx_set_title(title.c_str());
}

// --make-colours: prints the table and ends with 0. For auto the bounds are the least and the
// greatest finite value of the drawlog's frames, read as playback reads them (mkc_print_auto).
[[noreturn]] void qdl_make_colours(const cmd_options &opt, const char *filelog)
{
    mkc_request req = opt.colours;
    if (req.automatic) {
        txt_stream *log = qdl_open_drawlog(filelog);
        if (!log) fail_exit(-1, "Error en lectura de archivo - Se espera el archivo %s\n", filelog);
        if (opt.lenient) txt_set_lenient(log, TXT_LENIENT_NUMBERS | TXT_LENIENT_SEPARATORS);
        mkc_print_auto(log, LIMX, LIMY, req.first_only);   // the table or why there is none; ends
    }
    mkc_print(stdout, req.low, req.high, req.count);
    fail_quit(0);
}

// What a run is given on its command line, and the drawlog it opened.
struct qdl_run {
    const char *filecolor = "color.txt";
    const char *filelog = "salidaF.drw";
    int16_t stepbystep = -1, tstep = -1;
    cmd_options opt = {nullptr, nullptr};
    txt_stream *log = nullptr;
};

// The name that opens the drawlog again: standard input's for "-".
const char *qdl_reopen_name(const qdl_run &run)
{
    return strcmp(run.filelog, "-") ? run.filelog : "/dev/stdin";
}

// The command line applied and checked, the screen's size set, the colour table loaded; ends the
// run for --make-colours, a refused option or an unusable colour table.
void qdl_start(int argc, char **argv, qdl_run *run)
{
    // Unbuffered on a terminal, so that a message stands on the screen before a key wait.
    if (isatty(1)) setvbuf(stdout, nullptr, _IONBF, 0);

    // A read of the drawlog interrupted by a signal acts on it at once, even while the
    // simulation writing the drawlog is silent.
    txt_on_interrupt = gfx_check_interrupt;

    cmd_options &opt = run->opt;
    clr_reset();
    cmd_apply(argc, argv, &run->filecolor, &run->filelog, &run->stepbystep, &run->tstep, &opt);
    if (opt.make_colours) qdl_make_colours(opt, run->filelog);
    // The screen's size comes first: the export's box and everything drawn follow it.
    if (opt.screen_width) {
        if (int err = gfx_set_screen_size(opt.screen_width, opt.screen_height)) {
            const std::string option = "--screen=" + std::to_string(opt.screen_width) + "x" + std::to_string(opt.screen_height);
            qdl_option_error(option, (std::string("cannot hold a screen of this size: ") + strerror(err)).c_str());
        }
    }
    qdl_fit_screen_to_crop(opt);
    qdl_check_options(opt);
    qdl_check_export_names(opt, run->filecolor, run->filelog);
    ply_check_options(opt);
    clr_load(run->filecolor, opt.lenient, run->filelog);
}

// The drawlog opened (or, followed, awaited), with the keys, leniency and following it asks for;
// ends the run when it cannot be opened or the player cannot follow it.
void qdl_open_log(qdl_run *run)
{
    const cmd_options &opt = run->opt;
    const char *filelog = run->filelog;
    txt_stream *log = qdl_open_drawlog(filelog);
    if (!log && errno == ENOENT && opt.follow && strcmp(filelog, "-") != 0) log = qdl_await_drawlog(filelog);
    if (!log) qdl_no_drawlog(filelog);
    if (qdl_drawlog_is_stdin(log)) gfx_keys_from_terminal();
    if (opt.lenient) txt_set_lenient(log, TXT_LENIENT_NUMBERS | TXT_LENIENT_SEPARATORS);
    // A followed drawlog waits at its end for the simulation that writes it; meanwhile the window
    // stays alive and q or Escape ends the log there. A pipe is read as always.
    if (opt.follow && txt_follow(log)) {
        txt_on_wait = gfx_wait_for_stop_key;
        // A recorded one ends by q or by a first Ctrl-C alike: the export is finished.
        if (opt.export_path) gfx_stop_log_on_signals();
    }
    // The player follows a plain drawlog only.
    ply_check_drawlog(opt, log, qdl_reopen_name(*run));
    run->log = log;
}

// The screen prepared (snapshots, export), graphics started, the screen hint and the banner
// shown; a failure to start graphics ends the run with status 1 after a key.
void qdl_start_graphics(const qdl_run &run)
{
    const cmd_options &opt = run.opt;
    qdl_prepare_screen(opt, run.filelog);
    if (opt.export_path) prg_begin(run.log);
    int gdriver = GFX_DETECT, gmode = 0;
    initgraph(&gdriver, &gmode, "");
    int errorcode = graphresult();
    if (errorcode != GFX_OK) {
        printf("Graphics error: %s\n", grapherrormsg(errorcode));
        fflush(stdout);
        // Detection found no display: the one line that says how to play without one (a hint,
        // not about any file, so not in fail_warn's "FILE: message" form). It comes before the
        // prompt, which has no line end: on a terminal the two would otherwise share a line.
        if (!strcmp(cmd_backend(&opt), GFX_BACKEND_AUTO))
            fputs("quadrel: no display could be opened; to play without one use --driver=headless "
                  "with --snapshots=DIR or --export=FILE\n", stderr);
        printf("Press any key to halt");
        fflush(stdout);
        getch();
        fail_quit(1);
    }

    qdl_hint_screen(run.log);
    stx_show_banner();
}

// The closing message and its key, the drawlog and graphics closed, the export's frames told
// when its drawlog was stopped. Returns the exit status: 0 when the drawlog was read to its end
// (or to --frames' last frame), else QDL_NOT_READ_TO_END.
int qdl_finish(const qdl_run &run, const pbk_playback &pb)
{
    stx_show_closing_and_wait();
    const bool log_stopped = txt_stopped(run.log);   // by q, Escape or a signal, while followed
    txt_close(run.log);
    closegraph();
    if (run.opt.export_path && log_stopped)
        fail_warn(run.opt.export_path, 0, 0, "the export holds %ld frame%s", gfx_export_frames(),
                  gfx_export_frames() == 1 ? "" : "s");
    fflush(stdout);
    return pb.ended_by_frames || (pb.any_frame && !pb.shape.stopped) ? 0 : QDL_NOT_READ_TO_END;
}

} // namespace

int main(int argc, char **argv)
{
    qdl_run run;
    qdl_start(argc, argv, &run);
    qdl_open_log(&run);
    qdl_start_graphics(run);
    if (run.opt.player)
        return ply_run(run.log, txt_name(run.log), qdl_reopen_name(run), run.opt, run.stepbystep, run.tstep);

    pbk_playback pb = {};
    pb.log = run.log;
    pbk_choose_reader(&pb, run.opt);
    pbk_play_frames(&pb, run.opt, run.stepbystep, run.tstep);
    return qdl_finish(run, pb);
}
