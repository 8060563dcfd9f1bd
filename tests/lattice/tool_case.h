// tool_case.h: one run of mtx_tool as a table row: its arguments, the exact standard output and
// the exit status. The test that runs a row (MatrixTool.StdoutAndStatus) is in matrix_test.cpp;
// each file with a table of such runs instantiates it with its own.
#pragma once

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

struct tool_case {
    const char *name;
    std::vector<std::string> args; // after mtx_tool's name
    std::string out;
    int status;
};

// Test names in listings: the case's name, not its bytes.
inline void PrintTo(const tool_case &c, std::ostream *os) { *os << c.name; }

class MatrixTool : public ::testing::TestWithParam<tool_case> {};
