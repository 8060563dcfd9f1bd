// make_colours.h: a colour table of N equal intervals made for the user (--make-colours), and the
// shortest text of a float that reads back to the same float.
//
//     mkc_request s;
//     if (!mkc_parse("0:1:4", &s)) ...malformed...;
//     mkc_print(stdout, s.low, s.high, s.count);
// prints, in the colour table's own syntax,
//     [ 0 , 0.25 ] 1
//     ( 0.25 , 0.5 ] 2
//     ( 0.5 , 0.75 ] 14
//     ( 0.75 , 1 ] 15
// The first interval holds both its bounds, every later one its upper bound only, so the N
// entries cover [LOW, HIGH] once each. The colours are taken evenly along the ramp blue, light
// blue, cyan, light cyan, green, light green, yellow, brown, light red, red, magenta, light
// magenta, white (from blue to white; one interval is blue); 14 intervals put dark grey before
// blue, 15 also light grey before white, so that every colour but black is used once.
// --make-colours=auto takes LOW and HIGH from every frame of the drawlog (mkc_scan), and
// --make-colours=auto:first from its first frame alone; up to 15 distinct whole numbers get one
// interval each, [ v , v ] (mkc_print_values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "make_colours_request.h"
#include "text_stream.h"

// Writes the shortest decimal text that reads back as exactly v (C's "%g"-like: "0.1", "-0",
// "1e-45", "3.4028235e+38"); non-finite values as the drawlog reads them ("+INF", "-INF",
// "+NAN"). Returns the length; buf must hold 32 bytes.
size_t mkc_shortest(float v, char *buf);

// Bound k (0..n) of n equal intervals from low to high, as a float: low, then the intervals'
// ends in double rounded once, high last.
float mkc_bound(float low, float high, int k, int n);
// Whether every one of the n intervals holds a float beyond its lower bound.
bool mkc_distinct(float low, float high, int n);

// The palette colour of interval k (0-based) of n.
int16_t mkc_colour(int k, int n);

// Prints the table of n intervals from low to high (low == high with n == 1: one interval that
// holds that value alone).
void mkc_print(FILE *out, float low, float high, int n);

// The least and greatest finite value of the first frame of rows x columns read from f.
enum mkc_range_result { MKC_RANGE_OK = 0, MKC_RANGE_NO_FRAME, MKC_RANGE_NO_FINITE };
mkc_range_result mkc_frame_range(txt_stream *f, int16_t rows, int16_t columns, float *low, float *high);

// The finite values of frames: their least and greatest, whether all are whole numbers, and the
// distinct ones while there are at most 15 (sorted; -0 counted as 0).
struct mkc_values {
    bool any;                              // a finite value was seen
    float low, high;
    bool whole;                            // every finite value is a whole number
    int distinct;                          // 0..15, or 16 for more than 15
    float value[MKC_MAX_INTERVALS + 1];    // the first `distinct` (up to 15) of them
};
void mkc_values_begin(mkc_values *v);
void mkc_values_add(mkc_values *v, float x);

// The values of the frames of rows x columns read from f: every frame to the end, or with
// first_only the first alone. on_frame (may be null) is told each frame's number once it is
// read. MKC_RANGE_NO_FRAME when there is no whole frame, MKC_RANGE_NO_FINITE when none of those
// read holds a finite value.
mkc_range_result mkc_scan(txt_stream *f, int16_t rows, int16_t columns, bool first_only, void (*on_frame)(int64_t),
                          mkc_values *out);

// The table for v (v->any): one interval [ x , x ] a value, in the order of the values and with
// the colours of that many intervals, when all are whole and there are at most 15; otherwise as
// many equal intervals from low to high, up to 15, as leave none empty as floats (one when
// low == high).
void mkc_print_values(FILE *out, const mkc_values *v);

// --make-colours=auto (first_only: auto:first) on the drawlog open in log: prints the table on
// standard output and ends with 0, or ends with 255 after a warning line naming the drawlog when
// it holds no whole frame or no finite value. A drawlog that is not a regular file (a pipe) is
// read to its first frame only, as auto:first reads it, after a warning line that says so. Every
// frame is read with the progress line on a terminal (progress.h). log is closed.
[[noreturn]] void mkc_print_auto(txt_stream *log, int16_t rows, int16_t columns, bool first_only);
