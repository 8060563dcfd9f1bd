// backend_terminal.cpp: the terminal backend: the screen drawn in the terminal itself, for a
// run over SSH or on a machine without a display ("terminal", driver name "terminal").
//
// At open the terminal is taken (terminal_io.cpp: raw mode, the alternate screen, the cursor
// hidden, messages parked; every way out gives it back as it was), and one of two ways to draw
// is chosen (terminal_encode.h has the encodings):
// - Sixel, when the terminal's answer to the primary device-attributes query (CSI c, answered
//   within 200 ms) lists 4: the screen's exact pixels, the palette as the image's 16 colour
//   registers, scaled down by the smallest whole number k that makes the picture fit the
//   terminal's pixel size (TIOCGWINSZ, else the answer to CSI 14 t; unknown: k = 1) less one
//   character row; each pixel of the smaller picture takes the most frequent palette index of
//   its k x k block (ties: the lowest index).
// - Elsewhere, Unicode upper half blocks (U+2580): each character cell shows two cells of a
//   shrunken screen, the upper as its foreground colour, the lower as its background. The screen
//   is shrunk with its shape kept to the largest picture of C columns and R half rows that fits
//   the terminal (never larger than the screen, R even); cell (c, r) covers the pixels x in
//   [c * W / C, (c + 1) * W / C) and y in [r * H / R, (r + 1) * H / R) (whole-number division)
//   and takes their most frequent palette index, ties going to the lowest index, so that a
//   feature one cell wide survives wherever it fills the most of a cell. Colours are the 16
//   ANSI colours (palette 0..7 black, blue, green, cyan, red, magenta, brown, light grey as
//   ANSI 0, 4, 2, 6, 1, 5, 3, 7; palette 8..15 as the bright ones in the same order), or the
//   palette's own 24-bit colours when COLORTERM is "truecolor" or "24bit". The texts outtextxy
//   drew and that still stand are shown as text, one character a cell from the cell where the
//   middle of its first character falls, on the character row of its middle (or the first row
//   below where no earlier text stands), in its colour over the most frequent other colour of
//   each cell; its spaces show as spaces, a character drawn over since shows the pixels.
//
// Only what changed since the last picture the terminal received is sent: changed character
// cells, or, in sixel, one image for each run of character rows where pixels changed, painting
// only the changed pixels (the others transparent; from the top when the cell size is unknown). A picture is dropped, never queued, when the
// terminal cannot take more output now (poll); the next one is sent against what the terminal
// shows. At every key wait (and after a resize) the whole picture is sent in full, starting
// with CSI H: one sixel image, or every character cell.
#include "gfx_internal.h"
#include "graphics.h"
#include "terminal_encode.h"
#include "terminal_io.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool sixel = false, truecolor = false;
bool full_next = true;              // the next picture is sent whole
bool clear_next = true;             // ... on a cleared screen (after a resize)

tio_size term = {TIO_DEFAULT_COLS, TIO_DEFAULT_ROWS, 0, 0};

// Half-block mode: the picture's size in cells and what each character cell holds.
int pic_cols = 0, pic_halves = 0;
std::vector<tenc_cell> want_cells, shown_cells;
std::vector<uint8_t> halves;        // pic_halves rows of pic_cols palette indices

// Sixel mode: the picture (the screen scaled by 1 / scale) and what the terminal shows of it.
tenc_sixel_geometry geometry = {1, 0, 0, 0};
std::vector<uint8_t> pic, shown_pic;
bool shown_valid = false;

std::string outbuf;

// ---- half blocks and their texts

// The character row and column a screen pixel falls in, in the half-block picture.
int column_of(int x) { return (int)(((int64_t)x * pic_cols + pic_cols - 1) / gfx_width); }
int half_of(int y) { return (int)(((int64_t)y * pic_halves + pic_halves - 1) / gfx_height); }
int col_at(int x)
{
    // The largest c with c * W / C <= x.
    int c = column_of(x);
    while (c > 0 && (int64_t)c * gfx_width / pic_cols > x) --c;
    while (c + 1 < pic_cols && (int64_t)(c + 1) * gfx_width / pic_cols <= x) ++c;
    return c;
}
int half_at(int y)
{
    int r = half_of(y);
    while (r > 0 && (int64_t)r * gfx_height / pic_halves > y) --r;
    while (r + 1 < pic_halves && (int64_t)(r + 1) * gfx_height / pic_halves <= y) ++r;
    return r;
}

// The most frequent colour other than `ink` in character cell (c, row); 0 when there is none.
uint8_t ground_of(int c, int row, uint8_t ink)
{
    uint32_t counts[16] = {};
    const int x0 = (int)((int64_t)c * gfx_width / pic_cols), x1 = (int)((int64_t)(c + 1) * gfx_width / pic_cols);
    const int y0 = (int)((int64_t)row * 2 * gfx_height / pic_halves);
    const int y1 = (int)((int64_t)(row * 2 + 2) * gfx_height / pic_halves);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) ++counts[gfx_screen[y][x]];
    counts[ink] = 0;
    uint8_t best = tenc_most_frequent(counts);
    return counts[best] ? best : 0;
}

void build_cells()
{
    tenc_shrink(gfx_screen, gfx_width, gfx_height, pic_cols, pic_halves, &halves);
    tenc_cells_of(halves.data(), pic_cols, pic_halves, &want_cells);
    const int rows = pic_halves / 2;
    // Texts, oldest first, as text: one character a cell from the cell of the first character's
    // middle, on the character row of the text's middle or the first free one below it.
    std::vector<bool> lettered(want_cells.size(), false);
    for (int t = 0; t < gfx_text_count; ++t) {
        const gfx_text_run &run = gfx_texts[t];
        const int len = (int)strlen(run.text);
        std::vector<bool> shown((size_t)len);
        bool any = false;
        for (int k = 0; k < len; ++k) {
            shown[(size_t)k] = gfx_text_char_shown(run, k);
            any = any || shown[(size_t)k];
        }
        if (!any) continue;
        int64_t mx = (int64_t)run.x + GFX_FONT_SIZE / 2, my = (int64_t)run.y + GFX_FONT_SIZE / 2;
        int first = 0; // characters left of the screen are cut, as on the screen
        while (mx < 0 && first < len) mx += GFX_FONT_SIZE, ++first;
        if (mx >= gfx_width) continue;
        my = std::max<int64_t>(0, std::min<int64_t>(my, gfx_height - 1));
        const int col0 = col_at((int)mx);
        const int count = std::min(len - first, pic_cols - col0);
        int row = half_at((int)my) / 2;
        for (int down = row; down < rows; ++down) {
            bool free = true;
            for (int i = 0; i < count && free; ++i) free = !lettered[(size_t)down * pic_cols + col0 + i];
            if (free) {
                row = down;
                break;
            }
        }
        for (int i = 0; i < count; ++i) {
            const int k = first + i;
            const char ch = run.text[k];
            // A space stands between words of a text that shows; a character drawn over does not.
            if (!(ch == ' ' || shown[(size_t)k])) continue;
            const size_t at = (size_t)row * pic_cols + col0 + i;
            tenc_cell &c = want_cells[at];
            c.ch = (uint8_t)ch;
            c.fg = run.color;
            c.bg = ground_of(col0 + i, row, run.color);
            lettered[at] = true;
        }
    }
}

void draw_cells(bool full)
{
    if (shown_cells.size() != want_cells.size()) full = true;
    tenc_cells(want_cells.data(), full ? nullptr : shown_cells.data(), pic_cols, pic_halves / 2, gfx_palette, truecolor,
               &outbuf);
    shown_cells = want_cells;
}

// ---- sixel

void draw_sixel(bool full)
{
    if (!shown_valid || shown_pic.size() != pic.size()) full = true;
    tenc_sixel_changes(pic.data(), full ? nullptr : shown_pic.data(), geometry, gfx_palette, &outbuf);
    shown_pic = pic;
    shown_valid = true;
}

// ---- the backend

void take_geometry()
{
    tio_read_size(sixel, &term);
    if (sixel) tenc_sixel_size(gfx_width, gfx_height, term.xpixel, term.ypixel, term.rows, &geometry);
    else tenc_half_size(gfx_width, gfx_height, term.cols, term.rows, &pic_cols, &pic_halves);
}

void terminal_show(bool)
{
    if (!tio_taken()) return;
    bool full = full_next;
    if (tio_take_resized()) {
        take_geometry();
        full = clear_next = true;
    }
    // A picture is dropped while the terminal has not taken the last one or cannot take more
    // now; a whole one is never dropped.
    if (!full && (!tio_send_some() || !tio_writable())) {
        tio_note_cut_short();
        return;
    }
    if (clear_next) outbuf += "\x1b[0m\x1b[2J";
    clear_next = false;
    if (sixel) {
        tenc_sixel_scale(gfx_screen, gfx_width, gfx_height, geometry, &pic);
        draw_sixel(full);
    } else {
        build_cells();
        draw_cells(full);
    }
    full_next = false;
    tio_queue(outbuf);
    outbuf.clear();
    if (full) tio_send_all();
    else tio_send_some();
    tio_note_cut_short();
}

// A key wait: the whole picture once more.
void terminal_key_wait()
{
    full_next = true;
}

const gfx_sink terminal_sink = {"terminal", nullptr, terminal_key_wait, nullptr};

// A resize during a key wait: the picture at the new size at once.
void terminal_interrupted()
{
    if (tio_resized()) {
        full_next = true;
        terminal_show(false);
    }
}

int terminal_open(const char *)
{
    if (tio_open() != GFX_OK) return GFX_NOT_DETECTED;
    gfx_register_cleanup();
    gfx_signals_install();
    const char *ct = getenv("COLORTERM");
    truecolor = ct && (!strcmp(ct, "truecolor") || !strcmp(ct, "24bit"));
    tio_take();
    sixel = tio_answers_sixel();
    tio_enter();
    take_geometry();
    full_next = true;
    clear_next = false;
    shown_cells.clear();
    shown_valid = false;
    gfx_console_interrupted = terminal_interrupted;
    tio_console_keys();
    gfx_sink_attach(&terminal_sink);
    return GFX_OK;
}

void terminal_poll()
{
    // The rest of a picture goes out whenever the terminal takes it, not only at the next frame.
    if (tio_taken() && tio_pending()) {
        tio_send_some();
        tio_note_cut_short();
    }
    tio_take_typed_ahead();
    for (int n = 0; n < 64; ++n) {
        const int k = gfx_console_poll_key();
        if (k < 0) break;
        gfx_key_push(k);
    }
}

int terminal_wait_key()
{
    tio_take_typed_ahead();
    return gfx_console_key();
}

void terminal_set_title(const char *) {}

void terminal_close()
{
    gfx_sink_detach(&terminal_sink);
    gfx_console_interrupted = nullptr;
    tio_forget_signals();
    // The console's own raw mode first: it was taken on top of ours.
    gfx_terminal_restore();
    tio_leave();
}

} // namespace

// The operations of row "terminal" in backends.cpp.
const gfx_backend gfx_backend_terminal = {
    terminal_open, terminal_show, terminal_poll, terminal_wait_key, terminal_set_title, terminal_close,
};
