// driver_option_test.cpp: --driver= takes every row of the platform's drivers' table and no
// other name, and cmd_backend gives back the row's name for gfx_use_backend.
#include "backends.h"
#include "command_line.h"
#include "grilla.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

cmd_options drv_apply(const std::string &arg)
{
    const char *filecolor = "color.txt", *filelog = "salidaF.drw";
    int16_t stepbystep = -1, tstep = -1;
    cmd_options opt = {CMD_DRIVER_AUTO, nullptr};
    std::vector<char *> argv = {(char *)"quadrel", (char *)arg.c_str()};
    cmd_apply((int)argv.size(), argv.data(), &filecolor, &filelog, &stepbystep, &tstep, &opt);
    return opt;
}

TEST(DriverOption, EveryRowIsADriverAndBack)
{
    for (int k = 0; k < gfx_backend_count(); ++k) {
        const char *name = gfx_backend_at(k)->name;
        SCOPED_TRACE(name);
        const cmd_options opt = drv_apply(std::string("--driver=") + name);
        EXPECT_EQ((int)opt.driver, CMD_DRIVER_AUTO + 1 + k);
        EXPECT_STREQ(cmd_backend(&opt), name);
    }
}

// The viewer's own names for rows are the rows of those names.
TEST(DriverOption, TheViewersDriversAreTheirRows)
{
    const struct {
        cmd_driver driver;
        const char *name;
    } cases[] = {{CMD_DRIVER_WINDOW, "window"}, {CMD_DRIVER_HEADLESS, "headless"}, {CMD_DRIVER_TERMINAL, "terminal"}};
    for (const auto &c : cases) {
        EXPECT_EQ(gfx_backend_find(c.name), c.driver - CMD_DRIVER_AUTO - 1) << c.name;
        const cmd_options opt = {c.driver, nullptr};
        EXPECT_STREQ(cmd_backend(&opt), c.name);
    }
}

} // namespace
