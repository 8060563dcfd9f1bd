// colour_misses_test.cpp: the end-of-run line on cells that matched no entry of the colour table
// (counts, the first cell, NaN with and without --nan-colour, an entry of colour 15), the lines on
// the colour table's own faults, the hint for a missing table and --make-colours=auto on a pipe,
// as processes: standard error and the status exactly, standard output where it matters.
#include "run_process.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// One run of the viewer and what it must leave behind. Standard output has no field because the
// loop expects it empty for every row.
struct miss_case {
    const char *name;
    std::vector<std::string> args;   // after -frun.drw -crun_color.txt --driver=headless
    // Both hold file contents, not names: they are written as run.drw and run_color.txt in the
    // run's own folder.
    std::string drawlog, table;
    // Compared whole, so an empty string demands silence, and an extra or reordered line fails the
    // case.
    std::string err;
    int status;
};

// The share and the frame count cover only frames that had a miss. In "a table missing a range",
// -x1 -y4 makes each line a frame: frames 1 and 3 miss two cells each and frame 2 none, so 4 of 8
// cells give "50 % of the cells of 2 frames", not 4 of 12. Frame, row and column count from 1, and
// --frames=2: keeps the drawlog's own numbering, so the first miss there is still in frame 2.
const std::vector<miss_case> miss_cases = {
    {"a table that covers every value says nothing", {"-x1", "-y3"}, "0 1 2\n2 1 0\n", "[0,2]3\n", "", 0},
    {"a table missing a range", {"-x1", "-y4"}, "0 1 2 3\n0 0 0 0\n3 3 0 0\n", "[0,1]3\n",
     "quadrel: run_color.txt: 50 % of the cells of 2 frames matched no entry and were drawn white "
     "(first: frame 1 row 1 col 3 = 2); see --make-colours=auto\n", 0},
    {"every cell", {"-x1", "-y2"}, "5 6\n7 8\n", "[0,1]3\n",
     "quadrel: run_color.txt: every cell of 2 frames matched no entry and was drawn white "
     "(first: frame 1 row 1 col 1 = 5); see --make-colours=auto\n", 0},
    {"an entry of colour 15 that matches is no miss", {"-x1", "-y3"}, "0 1 9\n", "[0,1]3\n[9,9]15\n", "", 0},
    {"NaN without --nan-colour", {"-x1", "-y2"}, "0.5 +NAN\n", "[0,1]3\n",
     "quadrel: run_color.txt: 50 % of the cells of 1 frame matched no entry and were drawn white "
     "(first: frame 1 row 1 col 2 = +NAN); see --make-colours=auto\n", 0},
    {"NaN with --nan-colour", {"-x1", "-y2", "--nan-colour=4"}, "0.5 +NAN\n", "[0,1]3\n", "", 0},
    {"frames skipped by --frames are not counted", {"-x1", "-y2", "--frames=2:"}, "7 7\n0 1\n", "[0,1]3\n", "", 0},
    {"the first miss of a later frame", {"-x2", "-y2", "--frames=2:"}, "7 7\n7 7\n0 1\n1 4\n", "[0,1]3\n",
     "quadrel: run_color.txt: 25 % of the cells of 1 frame matched no entry and were drawn white "
     "(first: frame 2 row 2 col 2 = 4); see --make-colours=auto\n", 0},
    {"the colour table's faults", {"-x1", "-y1"}, "0\n", "[0,1]3\n[3,1]2\n( 1 , 1 ) 3\n[1,1)4\n[0,1]17\n{0,1}5\n",
     "quadrel: run_color.txt:2:1: entry 2: the lower bound 3 is above the upper bound 1: it never matches\n"
     "quadrel: run_color.txt:3:1: entry 3: ( 1 , 1 ) holds no value: it never matches\n"
     "quadrel: run_color.txt:4:1: entry 4: [ 1 , 1 ) holds no value: it never matches\n"
     "quadrel: run_color.txt:5:1: entry 5: colour 17 is outside 0 to 15; it is drawn as colour 1\n"
     "quadrel: run_color.txt:6:1: entry 6: the brackets are not [ ], ( ), [ ) or ( ]: it never matches\n", 0},
    {"a NaN bound, with --lenient", {"-x1", "-y1", "--lenient"}, "0\n", "[0,1]3\n[nan,1]2\n",
     "quadrel: run_color.txt:2:1: entry 2: a bound is NaN (+NAN , 1): it never matches\n", 0},
};

// The rows share no state: each gets a fresh folder, its own two files and a new process.
TEST(ColourMisses, OneLineAtTheEndOfTheRun)
{
    for (const miss_case &c : miss_cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = proc_temp_dir("colour_misses");
        proc_write_file(dir + "/run.drw", c.drawlog);
        proc_write_file(dir + "/run_color.txt", c.table);
        // The names are relative, so the run needs cwd set to the folder, and its messages say
        // run_color.txt without the temporary path, which changes from run to run.
        std::vector<std::string> argv = {QUADREL_BIN, "-frun.drw", "-crun_color.txt", "--driver=headless"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        proc_options o;
        o.cwd = dir;
        o.close_stdin = true;
        proc_result r = proc_run(argv, o);
        // These are EXPECT and not ASSERT checks, so a mismatch still reaches the removal of the
        // folder.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        proc_remove_tree(dir);
    }
}

// Under 1 %: the count of cells, singular for one.
TEST(ColourMisses, ASmallShareIsGivenAsItsCount)
{
    const std::string dir = proc_temp_dir("colour_misses_count");
    std::string row;
    // Only index 7 lies outside [0,1], hence "col 8" in the expected line. With -y300 each written
    // row is one frame, so the misses are 2 of 600 cells, about 0.33 %.
    for (int k = 0; k < 300; ++k) row += k == 7 ? "5 " : "0.5 ";
    proc_write_file(dir + "/run.drw", row + "\n" + row + "\n");
    // The command line has no -c option, so this file must carry the name the viewer looks for by
    // default.
    proc_write_file(dir + "/color.txt", "[0,1]3\n");
    proc_options o;
    o.cwd = dir;
    o.close_stdin = true;
    proc_result r = proc_run({QUADREL_BIN, "-frun.drw", "-x1", "-y300", "--screen=640x480", "--driver=headless"}, o);
    EXPECT_EQ(r.err, "quadrel: color.txt: 2 cells of 2 frames matched no entry and were drawn white "
                     "(first: frame 1 row 1 col 8 = 5); see --make-colours=auto\n");
    EXPECT_EQ(r.status, 0);
    proc_remove_tree(dir);
}

// The message goes to standard output and the hint to standard error, so each is checked on its
// own stream.
TEST(ColourMisses, AMissingTableGetsTheHintAfterItsMessage)
{
    const std::string dir = proc_temp_dir("colour_misses_missing");
    proc_write_file(dir + "/run.drw", "1\n");
    proc_options o;
    o.cwd = dir;
    o.close_stdin = true;
    proc_result r = proc_run({QUADREL_BIN, "-frun.drw", "-cnone.txt", "-x1", "-y1", "--driver=headless"}, o);
    EXPECT_EQ(r.out, "Error en lectura de archivo - Se espera el archivo none.txt\n");
    // The suggested command repeats the -f and -c names of this run, so changing the arguments
    // above changes this text too.
    EXPECT_EQ(r.err, "quadrel: none.txt: no such file; give the colour table with -cFILE, or make one from the drawlog "
                     "with: quadrel --make-colours=auto -frun.drw > none.txt\n");
    EXPECT_EQ(r.status, 255);
    proc_remove_tree(dir);
}

// Without a drawlog either, making a table from it is not offered.
TEST(ColourMisses, AMissingTableAndDrawlogGetTheHintWithoutTheMaking)
{
    // The folder stays empty, so neither name given below exists in it.
    const std::string dir = proc_temp_dir("colour_misses_missing_both");
    proc_options o;
    o.cwd = dir;
    o.close_stdin = true;
    proc_result r = proc_run({QUADREL_BIN, "-fnone.drw", "-cnone.txt", "-x1", "-y1", "--driver=headless"}, o);
    EXPECT_EQ(r.out, "Error en lectura de archivo - Se espera el archivo none.txt\n");
    EXPECT_EQ(r.err, "quadrel: none.txt: no such file; give the colour table with -cFILE\n");
    EXPECT_EQ(r.status, 255);
    // With -f- the making is offered again, although standard input is closed here: the hint does
    // not depend on a drawlog that can be read.
    r = proc_run({QUADREL_BIN, "-f-", "-cnone.txt", "-x1", "-y1", "--driver=headless"}, o);
    EXPECT_EQ(r.err, "quadrel: none.txt: no such file; give the colour table with -cFILE, or make one from the drawlog "
                     "with: quadrel --make-colours=auto -f- > none.txt\n");
    proc_remove_tree(dir);
}

TEST(ColourMisses, AutoOnAPipeUsesTheFirstFrameAndSaysSo)
{
    proc_options o;
    // Two frames of one row and two columns. The values 5 and 9 occur only in the second, so their
    // absence from the table shows that just the first frame was used.
    o.input = "0 1\n5 9\n";
    proc_result r = proc_run({QUADREL_BIN, "--make-colours=auto", "-f-", "-x1", "-y2"}, o);
    EXPECT_EQ(r.out, "[ 0 , 0 ] 1\n[ 1 , 1 ] 15\n");
    EXPECT_EQ(r.err, "quadrel: <stdin>: --make-colours=auto: the drawlog is a pipe, not a file; the table is made from "
                     "its first frame alone, as --make-colours=auto:first makes it\n");
    EXPECT_EQ(r.status, 0);
    // The same options feed the same bytes again. Asking for the first frame outright must give an
    // identical table, but without the notice.
    proc_result first = proc_run({QUADREL_BIN, "--make-colours=auto:first", "-f-", "-x1", "-y2"}, o);
    EXPECT_EQ(first.out, "[ 0 , 0 ] 1\n[ 1 , 1 ] 15\n");
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.status, 0);
}

} // namespace
