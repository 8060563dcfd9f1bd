// main.cpp: quadrel, the playback driver. Start-up (colour table, command line, colour-table
// file, drawlog, graphics, banner), the frame loop with its pause rule, the closing message.
//
//     quadrel -fsalidaF.drw -ccolor.txt -x100 -y100 -e4 -v -s10      (quadrel --help for all)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "colour_table.h"
#include "command_line.h"
#include "fail.h"
#include "graphics.h"
#include "grilla.h"
#include "keyboard.h"
#include "renderer.h"
#include "text_stream.h"

namespace {

const char *const qdl_banner_1 = "  Quadrel v3.0 by";
const char *const qdl_banner_2 = "  a lattice playback viewer";
const char *const qdl_prompt = " Pulse una tecla para continuar...";
const char *const qdl_closing = "Grafico concluido - Pulse una tecla";

// One key press. A function or cursor key delivers 0 and then its scan code: both are taken
// here, so such a key counts as one press at a pause (and reads as 0).
int qdl_key(void)
{
    int c = getch();
    if (c == 0) getch();
    return c;
}

// --driver and --snapshots, checked once the whole command line is known.
void qdl_check_options(const cmd_options &opt)
{
    if (opt.snapshots && opt.driver == CMD_DRIVER_WINDOW) {
        std::string option = std::string("--snapshots=") + opt.snapshots;
        fail_warn(option.c_str(), 0, 0, "snapshots come from the headless screen; "
                                        "leave out --driver=window or use --driver=headless");
        fail_quit(-1);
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
    std::string title = std::string("Quadrel - ") + filelog;
    gfx_set_title(title.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    // Unbuffered on a terminal, so that a message stands on the screen before a key wait.
    if (isatty(1)) setvbuf(stdout, nullptr, _IONBF, 0);

    const char *filecolor = "color.txt";
    const char *filelog = "salidaF.drw";
    int16_t stepbystep = -1, tstep = -1;
    int64_t step = 1;   // wide: the pause rhythm holds for drawlogs of any length
    int car = 0;
    matrix *grilla = nullptr;
    cmd_options opt = {CMD_DRIVER_AUTO, nullptr};

    // A read of the drawlog interrupted by a signal acts on it at once, even while the
    // simulation writing the drawlog is silent.
    txt_on_interrupt = gfx_check_interrupt;

    clr_reset();
    cmd_apply(argc, argv, &filecolor, &filelog, &stepbystep, &tstep, &opt);
    qdl_check_options(opt);
    clr_load(filecolor);

    txt_stream *log = txt_open(filelog);
    if (!log) fail_exit(-1, "Error en lectura de archivo - Se espera el archivo %s\n", filelog);

    qdl_prepare_screen(opt, filelog);
    int gdriver = GFX_DETECT, gmode = 0;
    initgraph(&gdriver, &gmode, "");
    int errorcode = graphresult();
    if (errorcode != GFX_OK) {
        printf("Graphics error: %s\n", grapherrormsg(errorcode));
        printf("Press any key to halt");
        fflush(stdout);
        getch();
        fail_quit(1);
    }

    outtextxy(230, 420, qdl_banner_1);
    outtextxy(170, 435, qdl_banner_2);

    if (stepbystep == 0) stepbystep = 1;
    grilla = mtx_read_datos(log, LIMX, LIMY);
    while (grilla) {
        VerGrilla(grilla);
        gfx_frame_done();
        mtx_drop(grilla);
        if (stepbystep > 0 && step % stepbystep == 0) {
            setcolor(10);
            outtextxy(165, 450, qdl_prompt);
            if (car != 27) car = qdl_key();
            setfillstyle(GFX_SOLID_FILL, 0);
            bar(160, 445, 500, 460);
            if (tstep == 1) stepbystep = 1;
        }
        grilla = mtx_read_datos(log, LIMX, LIMY);
        ++step;
    }

    setcolor(12);
    outtextxy(165, 450, qdl_closing);
    getch();
    txt_close(log);
    closegraph();
    fflush(stdout);
    return 0;
}
