// terminal_io.h: the terminal backend's terminal: its descriptors, raw mode and giving it back on
// every way out, the messages parked meanwhile, its size, non-blocking writes, its answers to
// queries, and the keys typed while an answer was awaited. One terminal at a time.
//
//     if (tio_open() != GFX_OK) return GFX_NOT_DETECTED;
//     tio_take();  bool sixel = tio_answers_sixel();  tio_enter();
//     tio_size sz;  tio_read_size(sixel, &sz);
//     ... tio_queue(bytes); tio_send_all(); ...
//     tio_forget_signals();  gfx_terminal_restore();  tio_leave();
#pragma once

#include <string>

// A terminal that reports no size is taken as the usual 80 x 24.
enum { TIO_DEFAULT_COLS = 80, TIO_DEFAULT_ROWS = 24 };

// The terminal's size, in characters and (0 when unknown) pixels.
struct tio_size {
    int cols, rows, xpixel, ypixel;
};

// Opens the terminal: standard output's, else /dev/tty (only when asked for by name: automatic
// detection takes it only when standard output is a terminal), with its answers and keys read
// from standard input when that is the same terminal. GFX_OK, or GFX_NOT_DETECTED with nothing
// left open.
int tio_open(void);
// Raw mode (no echo, no line buffering; Ctrl-C still interrupts); the terminal counts as taken.
void tio_take(void);
// Whether the terminal's answer to the primary device-attributes query lists sixel (4).
bool tio_answers_sixel(void);
// Parks the messages of standard output and error written on this terminal, enters the
// alternate screen with the cursor hidden, and catches resizes, Ctrl-Z and continues.
void tio_enter(void);
// The terminal's size now; with sixel, its pixel size asked for (CSI 14 t) where the kernel does
// not know it.
void tio_read_size(bool sixel, tio_size *size);
// The console reads its keys from the terminal when standard input is not that terminal.
void tio_console_keys(void);

// Whether the terminal is taken now (a Ctrl-Z gives it back until the continue).
bool tio_taken(void);
// Whether a resize or a continue came since the last tio_take_resized; tio_take_resized also
// forgets it.
bool tio_resized(void);
bool tio_take_resized(void);

// Bytes for the terminal, after whatever is still pending.
void tio_queue(const std::string &bytes);
// Writes what the terminal takes now; true when nothing is left pending.
bool tio_send_some(void);
// Writes everything pending, waiting for the terminal as long as it takes.
void tio_send_all(void);
// Whether the terminal can take more output now.
bool tio_writable(void);
// Whether bytes are pending (the terminal holds part of a picture).
bool tio_pending(void);
// Notes whether the terminal now holds only part of a picture (bytes pending), so that giving
// it back cancels that picture first.
void tio_note_cut_short(void);

// Pushes the keys typed while an answer was awaited to the key queue (Delete as Backspace).
void tio_take_typed_ahead(void);

// The signal handlers of before tio_enter back.
void tio_forget_signals(void);
// Sends the rest of a picture, gives the terminal back as it was, writes the parked messages on
// it, and closes the picture's descriptor (the one the console may read keys from stays open).
void tio_leave(void);
