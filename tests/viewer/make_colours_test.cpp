// make_colours_test.cpp: quadrel --make-colours as a process (the exact table, the warning line
// and the statuses), the table read back by the colour-table reader (no warning, the intervals
// meeting bit for bit, every value of [LOW, HIGH] in exactly the entry it belongs to), and the
// shortest exact text of a float against a plain search.
#include "colour_table.h"
#include "fail.h"
#include "make_colours.h"
#include "colour_check.h"
#include "run_process.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

// One run of the program: the arguments after its name, the drawlog it may read, and the exact
// standard output, standard error and exit status expected. Each row runs in a new folder, so a
// relative name such as run.drw is looked up there.
struct make_case {
    const char *name;
    std::vector<std::string> args;
    // Since empty text means that no file is made, a row cannot use it to try an empty drawlog.
    std::string drawlog;   // written as run.drw in the run's folder when not empty
    std::string out, err;
    int status;
};

// The run using this path has a temporary folder as its working directory, so the path must hold
// from there too. It has to stay above make_cases, whose initialiser reads it.
const std::string tiny = std::string(QUADREL_EXAMPLES) + "/tiny.drw";

// Equal intervals have width (HIGH - LOW) / N: 0:1:4 gives 0.25, so the bounds are 0.25, 0.5 and
// 0.75. Only the first interval is closed on the left, which puts a shared bound in the lower one.
// The auto rows with fractions use fifteen intervals: -0.5 to 2 gives steps of 2.5/15, the first
// ending at -0.33333334. Up to fifteen distinct whole numbers get a closed interval each under
// plain auto; with sixteen, 0 to 30 falls back to steps of 2.
const std::vector<make_case> make_cases = {
    {"four intervals", {"--make-colours=0:1:4"}, "",
     "[ 0 , 0.25 ] 1\n( 0.25 , 0.5 ] 2\n( 0.5 , 0.75 ] 12\n( 0.75 , 1 ] 15\n", "", 0},
    {"one interval", {"--make-colours=-2.5:1e3:1"}, "", "[ -2.5 , 1000 ] 1\n", "", 0},
    {"shortest bounds", {"--make-colours=0:0.1:3"}, "",
     "[ 0 , 0.033333335 ] 1\n( 0.033333335 , 0.06666667 ] 14\n( 0.06666667 , 0.1 ] 15\n", "", 0},
    {"exponents and signs", {"--make-colours=-1E-3:+2e10:2"}, "", "[ -0.001 , 1e+10 ] 1\n( 1e+10 , 2e+10 ] 15\n", "", 0},
    {"fifteen", {"--make-colours=0:15:15"}, "",
     "[ 0 , 1 ] 8\n( 1 , 2 ] 1\n( 2 , 3 ] 9\n( 3 , 4 ] 3\n( 4 , 5 ] 11\n( 5 , 6 ] 2\n( 6 , 7 ] 10\n"
     "( 7 , 8 ] 14\n( 8 , 9 ] 6\n( 9 , 10 ] 12\n( 10 , 11 ] 4\n( 11 , 12 ] 5\n( 12 , 13 ] 13\n( 13 , 14 ] 7\n"
     "( 14 , 15 ] 15\n", "", 0},
    {"the leftmost of two", {"--make-colours=0:1:1", "--make-colours=0:2:1"}, "", "[ 0 , 1 ] 1\n", "", 0},
    {"auto on the first frame", {"--make-colours=auto:first", "-f" + tiny, "-x3", "-y4"}, "",
     "[ -1 , -0.73333335 ] 8\n( -0.73333335 , -0.46666667 ] 1\n( -0.46666667 , -0.2 ] 9\n"
     "( -0.2 , 0.06666667 ] 3\n( 0.06666667 , 0.33333334 ] 11\n( 0.33333334 , 0.6 ] 2\n( 0.6 , 0.8666667 ] 10\n"
     "( 0.8666667 , 1.1333333 ] 14\n( 1.1333333 , 1.4 ] 6\n( 1.4 , 1.6666666 ] 12\n( 1.6666666 , 1.9333333 ] 4\n"
     "( 1.9333333 , 2.2 ] 5\n( 2.2 , 2.4666667 ] 13\n( 2.4666667 , 2.7333333 ] 7\n( 2.7333333 , 3 ] 15\n", "", 0},
    {"auto with -f given on its left", {"-frun.drw", "-x1", "-y3", "--make-colours=auto:first"}, "2 -0.5 1\n9 9 9\n",
     "[ -0.5 , -0.33333334 ] 8\n( -0.33333334 , -0.16666667 ] 1\n( -0.16666667 , 0 ] 9\n( 0 , 0.16666667 ] 3\n"
     "( 0.16666667 , 0.33333334 ] 11\n( 0.33333334 , 0.5 ] 2\n( 0.5 , 0.6666667 ] 10\n( 0.6666667 , 0.8333333 ] 14\n"
     "( 0.8333333 , 1 ] 6\n( 1 , 1.1666666 ] 12\n( 1.1666666 , 1.3333334 ] 4\n( 1.3333334 , 1.5 ] 5\n"
     "( 1.5 , 1.6666666 ] 13\n( 1.6666666 , 1.8333334 ] 7\n( 1.8333334 , 2 ] 15\n", "", 0},
    {"auto leaves out NaN and infinities", {"--make-colours=auto", "-frun.drw", "-x2", "-y2"}, "+NAN -INF\n0.5 +INF\n",
     "[ 0.5 , 0.5 ] 1\n", "", 0},
    {"auto of a constant frame", {"--make-colours=auto:first", "-frun.drw", "-x2", "-y2"}, "7 7\n7 7\n1 2 3 4\n",
     "[ 7 , 7 ] 1\n", "", 0},
    {"auto of two neighbouring floats", {"--make-colours=auto", "-frun.drw", "-x1", "-y2"}, "1.0000001 1\n",
     "[ 1 , 1.0000001 ] 1\n", "", 0},
    {"auto, lenient numbers", {"--make-colours=auto", "-frun.drw", "-x1", "-y2", "--lenient"}, "nan, 1.5D0\n",
     "[ 1.5 , 1.5 ] 1\n", "", 0},
    {"auto, no finite value", {"--make-colours=auto:first", "-frun.drw", "-x1", "-y2"}, "+NAN -INF\n1 2\n", "",
     "quadrel: run.drw: --make-colours=auto: the first frame holds no finite value\n", 255},
    // Every frame: the range of all of them, whole numbers one interval each.
    {"auto, cell states of every frame", {"--make-colours=auto", "-frun.drw", "-x2", "-y2"}, "0 0\n0 0\n0 1\n1 0\n2 1\n0 0\n",
     "[ 0 , 0 ] 1\n[ 1 , 1 ] 14\n[ 2 , 2 ] 15\n", "", 0},
    {"auto, later frames beyond the first's range", {"--make-colours=auto", "-frun.drw", "-x1", "-y2"},
     "0.5 1.5\n-2.5 0.75\n1 7.5\n",
     "[ -2.5 , -1.8333334 ] 8\n( -1.8333334 , -1.1666666 ] 1\n( -1.1666666 , -0.5 ] 9\n( -0.5 , 0.16666667 ] 3\n"
     "( 0.16666667 , 0.8333333 ] 11\n( 0.8333333 , 1.5 ] 2\n( 1.5 , 2.1666667 ] 10\n( 2.1666667 , 2.8333333 ] 14\n"
     "( 2.8333333 , 3.5 ] 6\n( 3.5 , 4.1666665 ] 12\n( 4.1666665 , 4.8333335 ] 4\n( 4.8333335 , 5.5 ] 5\n"
     "( 5.5 , 6.1666665 ] 13\n( 6.1666665 , 6.8333335 ] 7\n( 6.8333335 , 7.5 ] 15\n", "", 0},
    {"auto, constant frames", {"--make-colours=auto", "-frun.drw", "-x2", "-y2"}, "0.25 0.25 0.25 0.25\n0.25 0.25 0.25 0.25\n",
     "[ 0.25 , 0.25 ] 1\n", "", 0},
    {"auto, a constant whole frame and then others", {"--make-colours=auto", "-frun.drw", "-x2", "-y2"},
     "7 7\n7 7\n1 2 3 4\n", "[ 1 , 1 ] 1\n[ 2 , 2 ] 11\n[ 3 , 3 ] 14\n[ 4 , 4 ] 4\n[ 7 , 7 ] 15\n", "", 0},
    {"auto, -0 and 0 are one value", {"--make-colours=auto", "-frun.drw", "-x1", "-y3"}, "-0 0 3\n", "[ 0 , 0 ] 1\n[ 3 , 3 ] 15\n",
     "", 0},
    {"auto, fifteen whole numbers", {"--make-colours=auto", "-frun.drw", "-x1", "-y15"}, "14 13 12 11 10 9 8 7 6 5 4 3 2 1 0\n",
     "[ 0 , 0 ] 8\n[ 1 , 1 ] 1\n[ 2 , 2 ] 9\n[ 3 , 3 ] 3\n[ 4 , 4 ] 11\n[ 5 , 5 ] 2\n[ 6 , 6 ] 10\n[ 7 , 7 ] 14\n"
     "[ 8 , 8 ] 6\n[ 9 , 9 ] 12\n[ 10 , 10 ] 4\n[ 11 , 11 ] 5\n[ 12 , 12 ] 13\n[ 13 , 13 ] 7\n[ 14 , 14 ] 15\n", "", 0},
    {"auto, sixteen whole numbers are equal intervals", {"--make-colours=auto", "-frun.drw", "-x1", "-y16"},
     "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 30\n",
     "[ 0 , 2 ] 8\n( 2 , 4 ] 1\n( 4 , 6 ] 9\n( 6 , 8 ] 3\n( 8 , 10 ] 11\n( 10 , 12 ] 2\n( 12 , 14 ] 10\n( 14 , 16 ] 14\n"
     "( 16 , 18 ] 6\n( 18 , 20 ] 12\n( 20 , 22 ] 4\n( 22 , 24 ] 5\n( 24 , 26 ] 13\n( 26 , 28 ] 7\n( 28 , 30 ] 15\n", "", 0},
    {"auto, whole numbers and one that is not", {"--make-colours=auto", "-frun.drw", "-x1", "-y2"}, "0 1\n0.5 1\n",
     "[ 0 , 0.06666667 ] 8\n( 0.06666667 , 0.13333334 ] 1\n( 0.13333334 , 0.2 ] 9\n( 0.2 , 0.26666668 ] 3\n"
     "( 0.26666668 , 0.33333334 ] 11\n( 0.33333334 , 0.4 ] 2\n( 0.4 , 0.46666667 ] 10\n( 0.46666667 , 0.53333336 ] 14\n"
     "( 0.53333336 , 0.6 ] 6\n( 0.6 , 0.6666667 ] 12\n( 0.6666667 , 0.73333335 ] 4\n( 0.73333335 , 0.8 ] 5\n"
     "( 0.8 , 0.8666667 ] 13\n( 0.8666667 , 0.93333334 ] 7\n( 0.93333334 , 1 ] 15\n", "", 0},
    {"auto, a finite value in a later frame only", {"--make-colours=auto", "-frun.drw", "-x1", "-y2"}, "+NAN -INF\n2 +INF\n",
     "[ 2 , 2 ] 1\n", "", 0},
    {"auto, no finite value in any frame", {"--make-colours=auto", "-frun.drw", "-x1", "-y2"}, "+NAN -INF\n+INF +NAN\n", "",
     "quadrel: run.drw: --make-colours=auto: no frame holds a finite value\n", 255},
    {"auto:first, no whole frame", {"--make-colours=auto:first", "-frun.drw", "-x2", "-y2"}, "1 2 3\n", "",
     "quadrel: run.drw: --make-colours=auto: the drawlog holds no whole frame of 2 rows x 2 columns\n", 255},
    {"auto, no whole frame", {"--make-colours=auto", "-frun.drw", "-x2", "-y2"}, "1 2 3\n", "",
     "quadrel: run.drw: --make-colours=auto: the drawlog holds no whole frame of 2 rows x 2 columns\n", 255},
    {"auto, no drawlog", {"--make-colours=auto", "-fmissing.drw"}, "",
     "Error en lectura de archivo - Se espera el archivo missing.drw\n", "", 255},
    {"a bad argument on its left", {"-q", "--make-colours=0:1:2"}, "", "Warning... invalid parameter -q! \n", "", 255},
    {"a bad argument on its right", {"--make-colours=0:1:2", "-q"}, "", "Warning... invalid parameter -q! \n", "", 255},
};

// All rows share this one test body. The checks on a row are EXPECTs, so a failing row neither
// stops the later ones nor skips the removal of its folder.
TEST(MakeColours, TablesWarningsAndStatuses)
{
    for (const make_case &c : make_cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row keeps one row's run.drw out of the next, and ensures that
        // missing.drw really is absent.
        std::string dir = proc_temp_dir("make_colours");
        if (!c.drawlog.empty()) proc_write_file(dir + "/run.drw", c.drawlog);
        std::vector<std::string> argv = {QUADREL_BIN};
        // The order of the arguments is part of the case: some rows depend on which of two
        // --make-colours comes first, or on which side of it a bad argument stands.
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        proc_options o;
        o.cwd = dir;
        proc_result r = proc_run(argv, o);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        proc_remove_tree(dir);
    }
}

// Counts must lie in 1 to 15 and carry no sign, LOW must be below HIGH, and both must be finite as
// floats, which 1e39 is not. Two rows fail only after rounding: 1.00000001 becomes 1, leaving an
// empty range, and 100.00002 is just three float steps above 100, too few for fourteen intervals
// with distinct bounds. The words auto and auto:first must match exactly, in case and in spaces.
const std::vector<std::string> malformed = {
    "0:1:0",   "0:1:16",  "1:1:3",     "2:1:3",   "a:1:2",     "0:b:2",    "0:1:",     ":1:2",      "0::2",
    "0:1",     "0:1:2:3", "0:1:+2",    "0:1:-2",  " 0:1:2",    "0 :1:2",   "0x1:2:3",  "1e39:1e40:2", "-1e39:0:3",
    "+INF:0:2", "0:+NAN:2", "inf:1:2", "1e:2:3",   "1.2.3:4:5", "-:1:2",    ".:1:2",    "1:1.00000001:2", "100:100.00002:14", "",
    "AUTO",    "auto:3",  "auto ",  "auto:", "auto:First", "auto:first ", "first", ":first", "auto:last",
};

TEST(MakeColours, MalformedValuesGetTheWarningLine)
{
    for (const std::string &v : malformed) {
        const std::string arg = "--make-colours=" + v;
        SCOPED_TRACE(arg);
        proc_result r = proc_run({QUADREL_BIN, arg});
        // The warning repeats the whole argument, option name included, and goes to standard
        // output with a space before its line end; standard error stays empty.
        EXPECT_EQ(r.out, "Warning... invalid parameter " + arg + "! \n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 255);
    }
}

struct range_case {
    const char *value;
    // These are compared with == against the loaded bounds, so they must be the floats nearest to
    // the decimal texts in value, hence the f suffixes.
    float low, high;
    // Must equal the N in value, because the test uses it to index COLORES and to pick the
    // expected colours.
    int count;
};

// The ranges strain the arithmetic on the bounds. From -3.4e38 to 3.4e38 the width, 6.8e38, is
// beyond the largest float although both ends are finite. 1e-44 to 1e-43 lies among the
// subnormals, only 64 float steps wide. 100 to 100.001 has about 131 steps for fourteen intervals,
// so roughly nine each.
const std::vector<range_case> range_cases = {
    {"0:1:4", 0.0f, 1.0f, 4},
    {"-1:1e3:13", -1.0f, 1000.0f, 13},
    {"0:0.1:15", 0.0f, 0.1f, 15},
    {"-3.4e38:3.4e38:7", -3.4e38f, 3.4e38f, 7},
    {"1e-44:1e-43:3", 1e-44f, 1e-43f, 3},
    {"100:100.001:14", 100.0f, 100.001f, 14},
};

// Saved to a file, the table loads with no warning, as a run with it shows, and its entries
// cover [LOW, HIGH] once each: each bound belongs to the entry below it, the next float up to
// the entry above.
TEST(MakeColours, SavedTableLoadsAndCoversTheRange)
{
    for (const range_case &c : range_cases) {
        const std::string arg = std::string("--make-colours=") + c.value;
        SCOPED_TRACE(arg);
        proc_result made = proc_run({QUADREL_BIN, arg});
        // Without a table nothing below means anything, so a failure here leaves the whole test,
        // later ranges included. It comes before the folder is made, so none is left behind.
        ASSERT_EQ(made.status, 0);
        std::string dir = proc_temp_dir("make_colours_load");
        const std::string table = dir + "/colours.txt";
        proc_write_file(table, made.out);

        // The checks below read the global COLORES as this call leaves it, so the load has to come
        // before them in each round.
        const std::vector<std::string> warnings = cc_load_table(table, tiny);
        EXPECT_TRUE(warnings.empty()) << (warnings.empty() ? "" : warnings[0]);
        EXPECT_EQ(COLORES[0].valueinf, c.low);
        EXPECT_EQ(COLORES[c.count - 1].valuesup, c.high);
        // A cmp of 0 marks an unused slot. For the range with fifteen intervals this reads
        // COLORES[15], so the array needs a slot beyond the last entry.
        EXPECT_EQ(COLORES[c.count].cmp, 0);   // nothing after the last entry
        // One float outside either end must already get the default colour. Both arguments are
        // floats, so nextafter moves by one float; a step in double would be far smaller than the
        // gap between neighbouring floats.
        EXPECT_EQ(clr_match(std::nextafter(c.low, -INFINITY)), CLR_DEFAULT_COLOR);
        EXPECT_EQ(clr_match(std::nextafter(c.high, INFINITY)), CLR_DEFAULT_COLOR);
        std::vector<int> seen;
        for (int k = 0; k < c.count; ++k) {
            const colorcell &e = COLORES[k];
            // Kind 1 is the interval closed at both ends, written [ a , b ]; kind 4 is open on the
            // left, written ( a , b ].
            EXPECT_EQ(e.cmp, k == 0 ? 1 : 4) << "entry " << k;
            EXPECT_EQ(e.color, mkc_colour(k, c.count)) << "entry " << k;
            EXPECT_LT(e.valueinf, e.valuesup) << "entry " << k;
            // For 0:1:4, the value 0.25 must get the colour of entry 0, and the next float above
            // it that of entry 1, which the check on the lower bound covers in the next round.
            EXPECT_EQ(clr_match(e.valuesup), e.color) << "entry " << k;
            if (k > 0) {
                // Exact equality is meant: a gap of even one float would leave a value that no
                // entry matches, and an overlap would give it two.
                EXPECT_EQ(e.valueinf, COLORES[k - 1].valuesup) << "entry " << k;
                EXPECT_EQ(clr_match(std::nextafter(e.valueinf, INFINITY)), e.color) << "entry " << k;
            }
            seen.push_back(e.color);
        }
        // The lowest bound is closed and has no entry below it, so it is checked apart from the
        // loop.
        EXPECT_EQ(clr_match(c.low), COLORES[0].color);
        // The colours are distinct, none black.
        for (size_t a = 0; a < seen.size(); ++a) {
            EXPECT_NE(seen[a], 0);
            // clr_match returns a colour and not an entry number, so the checks above identify an
            // entry only if no two entries share a colour.
            for (size_t b = a + 1; b < seen.size(); ++b) EXPECT_NE(seen[a], seen[b]);
        }
        proc_remove_tree(dir);
    }
}

// The shortest of the texts "%.1g" to "%.9g" that reads back to v.
std::string shortest_g(float v)
{
    std::string best;
    char buf[64];
    // The search cannot stop at the first precision that reads back, since more digits can give a
    // shorter text: 10 is "1e+01" at one digit but "10" at two. Nine digits are enough to identify
    // any finite float, so best does not stay empty for one.
    for (int p = 1; p <= 9; ++p) {
        snprintf(buf, sizeof buf, "%.*g", p, (double)v);
        float back = strtof(buf, nullptr);
        // Comparing bytes tells -0 from 0, which == would not, so "0" is refused as the text of
        // -0. On equal lengths the text with fewer digits is kept.
        if (memcmp(&back, &v, sizeof v) == 0 && (best.empty() || strlen(buf) < best.size())) best = buf;
    }
    return best;
}

TEST(MakeColours, ShortestTextReadsBackExactly)
{
    // Edge values: both zeros, the smallest subnormals, the smallest normal number, the largest
    // floats, and 16777217, which has no float of its own and rounds to 16777216.
    std::vector<float> values = {0.0f, -0.0f, 0.1f, 1.0f / 3, 1e-45f, -1e-45f, 1.17549435e-38f, 3.4028235e38f,
                                 -3.4028235e38f, 16777216.0f, 16777217.0f, 1e10f, 123456.7f, 9.999999e-5f};
    // A fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937 rng(14);
    for (int k = 0; k < 20000; ++k) {
        // Random bits taken as a float reach all magnitudes and both signs, where random numbers
        // from a range would crowd near its top. About one pattern in 256 is an infinity or a NaN
        // and is dropped below.
        uint32_t bits = rng();
        float v;
        memcpy(&v, &bits, sizeof v);
        if (std::isfinite(v)) values.push_back(v);
    }
    for (float v : values) {
        char text[32];
        size_t n = mkc_shortest(v, text);
        SCOPED_TRACE(text);
        // The returned length leaves out the terminating zero byte.
        EXPECT_EQ(n, strlen(text));
        float back = strtof(text, nullptr);
        EXPECT_EQ(memcmp(&back, &v, sizeof v), 0);
        // At most, not equal: mkc_shortest may find a text shorter than any that %g writes, but
        // not a longer one.
        EXPECT_LE(n, shortest_g(v).size()) << shortest_g(v);
    }
    char text[32];
    // Infinities and NaN are left out of the loop and have fixed texts, spelled as the drawlogs in
    // this test spell them.
    mkc_shortest(INFINITY, text);
    EXPECT_STREQ(text, "+INF");
    mkc_shortest(-INFINITY, text);
    EXPECT_STREQ(text, "-INF");
    mkc_shortest(NAN, text);
    EXPECT_STREQ(text, "+NAN");
}

} // namespace
