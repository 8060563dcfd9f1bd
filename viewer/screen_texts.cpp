// screen_texts.cpp: the banner, the pause's prompt and the closing message (see screen_texts.h),
// each written in one place so that the playback and the player show the same pixels.
#include "screen_texts.h"

#include "graphics.h"
#include "keyboard.h"

namespace {

const char *const stx_banner_1 = "  Quadrel v3.0 by";
const char *const stx_banner_2 = "  a lattice playback viewer";
const char *const stx_prompt = " Pulse una tecla para continuar...";
const char *const stx_closing = "Grafico concluido - Pulse una tecla";

} // namespace

void stx_show_banner(void)
{
    outtextxy(230, 420, stx_banner_1);
    outtextxy(170, 435, stx_banner_2);
}

void stx_show_prompt(void)
{
    setcolor(10);
    outtextxy(165, 450, stx_prompt);
}

void stx_erase_prompt(void)
{
    setfillstyle(GFX_SOLID_FILL, 0);
    bar(160, 445, 500, 460);
}

void stx_show_closing_and_wait(void)
{
    setcolor(12);
    outtextxy(165, 450, stx_closing);
    getch();
}
