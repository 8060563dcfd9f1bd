// window_library_test.cpp: the window library (SDL2) is loaded only when a window is asked for.
//
// Runs without a window (--help, headless, export, the terminal) are watched with the dynamic
// loader's own record (LD_DEBUG=files): SDL2 and libX11 never appear there. A window asked for
// where the library cannot be loaded (a file that is no library, or a library without SDL's
// functions, first on LD_LIBRARY_PATH under SDL2's name) gives one warning line and the window's
// usual failure: the graphics error when it was named, the next backend under detection.
#include "case_name.h"
#include "run_process.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const std::string examples = QUADREL_EXAMPLES;
const std::string sdl_name = "libSDL2-2.0.so.0";
const std::string graphics_error = "Graphics error: Graphics hardware not detected\nPress any key to halt";

// A folder with the tiny example's drawlog and colour table, and an empty drawlog.
std::string example_dir(const std::string &tag)
{
    const std::string dir = proc_temp_dir(tag);
    proc_write_file(dir + "/salidaF.drw", proc_read_file(examples + "/tiny.drw"));
    proc_write_file(dir + "/color.txt", proc_read_file(examples + "/tiny_color.txt"));
    proc_write_file(dir + "/empty.drw", "");
    return dir;
}

// Every line the dynamic loader wrote into the files LD_DEBUG_OUTPUT named (one a process).
std::string loader_record(const std::string &dir)
{
    std::string all;
    for (const std::string &name : proc_list_dir(dir))
        if (name.rfind("ld.", 0) == 0) all += proc_read_file(dir + "/" + name);
    return all;
}

struct load_case {
    const char *name;
    std::vector<std::string> args;
    bool pty;                // on a terminal (the terminal backend's runs)
    std::string out;         // standard output, when not on a terminal
    int status;
    bool loads_sdl;          // a window was asked for: the library is loaded
};

const std::string help_text = proc_read_file(QUADREL_HELP_FILE) + proc_read_file(QUADREL_HELP_OURS_FILE);

const load_case load_cases[] = {
    {"help", {"--help"}, false, help_text, 0, false},
    {"headless empty drawlog", {"--driver=headless", "-fempty.drw"}, false, "", 2, false},   // no whole frame: 2
    {"headless example", {"--driver=headless", "-x3", "-y4"}, false, "", 0, false},
    {"gif export", {"--export=out.gif", "-x3", "-y4"}, false, "", 0, false},
    {"terminal named", {"--driver=terminal", "-x3", "-y4"}, true, "", 0, false},
    // The record's own check: where the window is tried (no display here), SDL2 is seen.
    {"window named without a display", {"--driver=window", "-x3", "-y4"}, false, graphics_error, 1, true},
};

class LoadedLibraries : public testing::TestWithParam<load_case> {};

TEST_P(LoadedLibraries, SdlOnlyWhereAWindowIsTried)
{
    const load_case &c = GetParam();
    const std::string dir = example_dir("window-library-load");
    const std::string record = dir + "/record";
    proc_run({"/bin/mkdir", record});
    proc_options o;
    o.cwd = dir;
    o.input = "x";
    o.pty = c.pty;
    o.pty_cols = 80, o.pty_rows = 24;
    o.set_env = {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + record + "/ld"};
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    std::vector<std::string> argv = {QUADREL_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    proc_result r = proc_run(argv, o);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (!c.pty) {
        EXPECT_EQ(r.out, c.out);
    }
    const std::string loaded = loader_record(record);
    ASSERT_NE(loaded.find("libc.so.6"), std::string::npos) << "the loader kept no record:\n" << loaded;
    if (c.loads_sdl) {
        EXPECT_NE(loaded.find("libSDL2"), std::string::npos) << loaded;
    } else {
        EXPECT_EQ(loaded.find("libSDL2"), std::string::npos) << loaded;
        EXPECT_EQ(loaded.find("libX11"), std::string::npos) << loaded;
    }
    proc_remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadedLibraries, testing::ValuesIn(load_cases), case_name());

struct broken_case {
    const char *name;
    std::string library;     // the bytes found under SDL2's name
    std::string reason;      // the loader's reason, after the file's path
};

const broken_case broken_cases[] = {
    {"not a library", std::string(200, 'x') + "\n", "invalid ELF header"},
    {"no sdl functions", proc_read_file(SDL_STUB), "undefined symbol: SDL_CreateRenderer"},
};

class BrokenLibrary : public testing::TestWithParam<broken_case> {
public:
    std::string dir, libs;
    proc_options o;
    void SetUp() override
    {
        dir = example_dir("window-library-broken");
        libs = dir + "/libs";
        proc_run({"/bin/mkdir", libs});
        proc_write_file(libs + "/" + sdl_name, GetParam().library);
        o.cwd = dir;
        o.input = "x";
        // A display that is never reached: the library fails before SDL could look for it.
        o.set_env = {"LD_LIBRARY_PATH=" + libs, "DISPLAY=:0"};
        o.unset_env = {"WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    }
    void TearDown() override { proc_remove_tree(dir); }
    std::string warning() const
    {
        return "quadrel: sdl2-window: cannot load the window library: " + libs + "/" + sdl_name + ": " +
               GetParam().reason;
    }
};

// Named, the window fails as it does without a display, after the warning.
TEST_P(BrokenLibrary, NamedWindowIsTheGraphicsErrorAfterOneWarning)
{
    proc_result r = proc_run({QUADREL_BIN, "--driver=window", "-x3", "-y4"}, o);
    EXPECT_EQ(r.err, warning() + "\n");
    EXPECT_EQ(r.out, graphics_error);
    EXPECT_EQ(r.status, 1);
}

// Under automatic detection the next backend opens: on a terminal, the terminal backend, after
// the one warning line (the terminal echoes the key typed ahead before the program starts).
TEST_P(BrokenLibrary, DetectionGoesOnToTheTerminal)
{
    o.pty = true;
    o.pty_cols = 80, o.pty_rows = 24;
    proc_result r = proc_run({QUADREL_BIN, "-x3", "-y4"}, o);
    const std::string start = r.out.substr(0, 400);
    EXPECT_EQ(r.status, 0) << start;
    const size_t warned = r.out.find(warning() + "\r\n");
    const size_t picture = r.out.find("\x1b[?1049h");
    ASSERT_NE(warned, std::string::npos) << start;
    ASSERT_NE(picture, std::string::npos) << "no terminal picture: " << start;
    EXPECT_LT(warned, picture);
    EXPECT_EQ(r.out.find("quadrel:", warned + 1), std::string::npos) << "one warning only";
}

// Programs that need no window run as always.
TEST_P(BrokenLibrary, HeadlessAndHelpRunAsAlways)
{
    proc_result h = proc_run({QUADREL_BIN, "--help"}, o);
    EXPECT_EQ(h.out, help_text);
    EXPECT_EQ(h.err, "");
    EXPECT_EQ(h.status, 0);
    proc_result r = proc_run({QUADREL_BIN, "--driver=headless", "-x3", "-y4", "--snapshots=shots"}, o);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(proc_list_dir(dir + "/shots").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenLibrary, testing::ValuesIn(broken_cases), case_name());

} // namespace
