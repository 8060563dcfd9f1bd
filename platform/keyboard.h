// keyboard.h: waiting for one key press.
//
// With graphics open, keys come from the backend: window key presses (kept in order while the
// program draws, as a keyboard buffer keeps them), or standard input for the headless screen.
// Without graphics, from the console: a terminal is read raw (no echo, no line buffering, and
// restored after every key and on every way out), any other standard input byte by byte.
// At the end of standard input getch returns 27 (Escape), then again at every call, so a run
// with no input plays straight through.
//
// Codes: Escape 27, printable keys their character (with Shift; Latin-1 letters their code),
// Enter 13, Backspace 8 (also a terminal's DEL, 127), Tab 9, Ctrl+letter 1..26 in the window.
// A function, cursor or editing key gives 0, then its PC scan code at the next call: F1..F10
// 59..68, F11 133, F12 134, Home 71, Up 72, PgUp 73, Left 75, Right 77, End 79, Down 80,
// PgDn 81, Ins 82, Del 83 (from a terminal, its escape sequences are decoded to the same codes;
// a sequence of an unknown key is skipped). getch flushes standard output before it waits.
// After gfx_keys_off() (graphics.h) getch reads nothing and answers 27 at once. After
// gfx_keys_from_terminal() (graphics.h: standard input carries the drawlog) the console is the
// controlling terminal instead of standard input, or, without one, answers 27 at once.
#pragma once

int getch(void);

// A recorded run (gfx_keys_off) of a followed drawlog: the followed log's waits look at the
// console's keys all the same (q or Escape ends the log there, as without the recording), and
// the first SIGINT or SIGTERM ends the log there too instead of the program, so that the export
// is finished; a second one interrupts as ever (128 + the signal, the export discarded). Call
// before initgraph. Other runs' signals are untouched.
void gfx_stop_log_on_signals(void);
