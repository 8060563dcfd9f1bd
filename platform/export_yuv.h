// export_yuv.h: a recorded box of palette indices, zoomed and padded with colour 0, as yuv420p
// planes (BT.601, studio range; each chroma sample the mean of its 2 x 2 pixels), for the video
// export. xy_*_rows are the quick forms, xy_*_rows_plain the per-pixel definition they equal.
//     static xy_table t;  xy_make_table(gfx_palette, &t);   // once
//     xy_picture p = {box, width, height, zoom, out_w, out_h};
//     xy_luma_rows(&p, &t, 0, out_h, luma, rows);
//     xy_chroma_rows(&p, &t, 0, 0, out_h / 2, u, rows);  // then plane 1 into v
#pragma once

#include <cstdint>

// The box (width x height indices, rows one after another), shown zoom times as large and
// padded with colour 0 at the right and the bottom to out_w x out_h (both even, at most one more
// than the zoomed side).
struct xy_picture {
    const uint8_t *box;
    int width, height, zoom;
    int out_w, out_h;
};

// The palette's colours as video samples: luma, chroma times 256 (four are summed, then rounded),
// and the rounded chroma of every 2 x 2 block of indices (a | b << 4 | c << 8 | d << 12: a b on
// the upper row, c d below), one table for each chroma plane; and each chroma times 256 split
// into its high and low bytes (u256 = 256 * high + low), for sums of 16 at a time.
struct xy_table {
    uint8_t y[16];
    int32_t u256[16], v256[16];
    uint8_t block[2][1 << 16];
    uint8_t high[2][16], low[2][16];
};

void xy_make_table(const uint32_t palette[16], xy_table *t);

// Luma rows y0 .. y1 - 1 of the picture into out (out_w bytes each). rows: room for out_w + 16
// bytes, the quick form's scratch.
void xy_luma_rows(const xy_picture *p, const xy_table *t, int y0, int y1, uint8_t *out, uint8_t *rows);
// Chroma rows c0 .. c1 - 1 (each of picture rows 2c and 2c + 1) of plane 0 (U) or 1 (V) into out
// (out_w / 2 bytes each). rows: room for 2 * out_w + 32 bytes.
void xy_chroma_rows(const xy_picture *p, const xy_table *t, int plane, int c0, int c1, uint8_t *out,
                    uint8_t *rows);

// The same, a pixel at a time from the zoomed rows: the definition the quick forms are held to.
void xy_luma_rows_plain(const xy_picture *p, const xy_table *t, int y0, int y1, uint8_t *out);
void xy_chroma_rows_plain(const xy_picture *p, const xy_table *t, int plane, int c0, int c1, uint8_t *out);
