// colour_check.h: whether a colour table that a tool of ours wrote loads with no warning, asked
// twice: the program plays the small example with it headless (standard error empty, status 0),
// and the test's own process loads it into COLORES with the warnings kept instead of printed,
// so that the test can look at the entries after.
//     std::vector<std::string> w = cc_load_table(table, examples + "/tiny.drw");
//     EXPECT_TRUE(w.empty());   // the run's result is checked inside
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "colour_table.h"
#include "fail.h"
#include "run_process.h"

inline std::vector<std::string> &cc_warnings()
{
    static std::vector<std::string> kept;
    return kept;
}

inline void cc_keep_warning(const char *, long, long, const char *message) { cc_warnings().push_back(message); }

// Plays `drawlog` (3 x 4 values) with `table`, then loads `table` here; the warnings of the load.
inline std::vector<std::string> cc_load_table(const std::string &table, const std::string &drawlog)
{
    proc_options o;
    o.close_stdin = true;
    proc_result run = proc_run({QUADREL_BIN, "-c" + table, "-f" + drawlog, "-x3", "-y4", "--driver=headless"}, o);
    // The line on the drawlog's values outside the table's range, at the end of the run, is about
    // the drawlog, not the table: it is the one line allowed.
    const size_t miss = run.err.find(" matched no entry and w");
    if (miss != std::string::npos && run.err.find('\n', miss) == run.err.size() - 1)
        run.err.erase(run.err.rfind('\n', miss) == std::string::npos ? 0 : run.err.rfind('\n', miss) + 1);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);

    cc_warnings().clear();
    fail_warn_fn before = fail_set_warn(cc_keep_warning);
    clr_reset();
    clr_load(table.c_str(), false);
    fail_set_warn(before);
    return cc_warnings();
}
