// keyboard.h: waiting for one key press.
//
// With graphics open, keys come from the backend (window events, or standard input bytes for
// the headless screen). Without graphics, from the terminal (raw, no echo, restored on every
// way out) or, when standard input is no terminal, its bytes. At the end of standard input
// getch returns 27 (Escape), so a run with no input plays straight through.
// A function or cursor key gives 0, then its PC scan code at the next call.
#pragma once

int getch(void);
