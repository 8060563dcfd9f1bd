// window_shell.h: what the viewer's real-window tests share: shell commands on the test's X
// display (xdotool, xwd), and waiting until a window shows a picture or a title.
//
//     const std::string why = window_test_cannot_run({"xdotool", "xwd", "convert"});
//     if (!why.empty()) GTEST_SKIP() << why;
//     proc_private_display own;                          // run_process.h: an X server of its own
//     long wrong = differing_pixels(wid, want, dir + "/shot.png");
//     std::string title = title_when(wid, "Quadrel - log - frame 3 of 25 - 30 fps - paused");
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string>

#include "png_read.h"
#include "run_process.h"
#include "wait_until.h"

inline constexpr double window_timeout_s = 20; // a loaded machine may take a while to map a window

inline proc_result shell(const std::string &command, double timeout = 30)
{
    proc_options opt;
    opt.timeout_seconds = timeout;
    return proc_run({"/bin/sh", "-c", command}, opt);
}

// Why a real-window test cannot run here, "" when it can: no X server to start its own beside
// (scripts/test starts Xvfb), or a tool it drives the window with is missing.
inline std::string window_test_cannot_run(std::initializer_list<const char *> tools)
{
    const char *display = getenv("DISPLAY");
    if (!display || !*display) return "DISPLAY is not set: no X server for the real-window test (scripts/test starts Xvfb)";
    for (const char *tool : tools)
        if (shell(std::string("command -v ") + tool + " >/dev/null").status != 0)
            return std::string(tool) + " is missing (scripts/install-deps test installs it)";
    return "";
}

inline std::string first_line(const std::string &s) { return s.substr(0, s.find('\n')); }

// Screenshots of window `wid` until one equals `want` or the time runs out; the pixels that
// differ in the last one (-1 when no screenshot of want's size could be taken).
inline long differing_pixels(const std::string &wid, const png_picture &want, const std::string &shot)
{
    long wrong = -1;
    wait_for([&] {
        proc_result s = shell("xwd -silent -id " + wid + " | convert xwd:- png:'" + shot + "'");
        png_picture got = png_read_rgb(shot);
        if (s.status == 0 && got.ok && got.width == want.width && got.height == want.height) {
            wrong = 0;
            for (size_t i = 0; i < got.rgb.size(); ++i) wrong += got.rgb[i] != want.rgb[i];
        }
        return wrong == 0;
    }, window_timeout_s, 0.1);
    return wrong;
}

// The window's title until it is `want` or the time runs out; the last one read.
inline std::string title_when(const std::string &wid, const std::string &want)
{
    std::string got;
    wait_for([&] { return (got = first_line(shell("xdotool getwindowname " + wid).out)) == want; }, window_timeout_s,
             0.05);
    return got;
}
