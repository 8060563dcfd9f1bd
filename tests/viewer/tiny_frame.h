// tiny_frame.h: a frame of the 3 x 4 example lattice with one value in every cell, for the tests
// that play it with the tiny colour table: 2.75 -> 12, 0.5 -> 1, 1.5 -> 2, 1 -> 4 (read in
// halves, "2." "75" would give 2, colour 2).
#pragma once

#include <string>

inline std::string tiny_frame(const std::string &v)
{
    std::string s;
    for (int i = 0; i < 3; ++i) s += v + " " + v + " " + v + " " + v + "\n";
    return s;
}
