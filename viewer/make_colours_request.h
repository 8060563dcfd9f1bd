// make_colours_request.h: what --make-colours asks for (mkc_request) and the option's value read
// into it (mkc_parse). Apart from make_colours.h so that the command line holds a request without
// taking the colour maker whole (make_colours.cpp reads the value's N with cmd_count).
//
//     mkc_request s;
//     if (!mkc_parse("0:1:4", &s)) ...malformed...;
#pragma once

#include <cstdint>

enum { MKC_MAX_INTERVALS = 15 };

struct mkc_request {
    bool automatic;   // "auto": the bounds come from the drawlog's frames
    float low, high;  // LOW < HIGH, both finite (not set for auto)
    int32_t count;    // 1..15 (not set for auto: one interval for a constant frame, else the most
                      // up to 15 that mkc_distinct allows)
    bool first_only;  // "auto:first": from the first frame alone
};

// The value of --make-colours (after the '='): "auto", "auto:first", or LOW:HIGH:N with LOW and HIGH decimal
// reals ([+|-] digits with at most one '.', at least one digit, [(e|E) [+|-] digits]) that are
// finite as 32-bit floats, and N digits only in 1..15, such that the N intervals are all
// non-empty as floats (so LOW < HIGH). False when malformed.
bool mkc_parse(const char *text, mkc_request *out);
