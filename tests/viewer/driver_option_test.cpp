// driver_option_test.cpp: --driver= takes every row of the platform's drivers' table and no
// other name and keeps that row, cmd_backend gives back the row's name for gfx_use_backend, and
// the rows the viewer refuses snapshots and the export with.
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
    cmd_options opt = {nullptr, nullptr};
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
        EXPECT_EQ(opt.driver, gfx_backend_at(k));
        EXPECT_STREQ(cmd_backend(&opt), name);
    }
}

// The drivers the viewer's messages name are rows of those names; snapshots and the export are
// refused with the window alone (the terminal plays while they are taken).
TEST(DriverOption, TheViewersDriversAreTheirRows)
{
    const struct {
        const char *name;
        bool records;
    } cases[] = {{"window", false}, {"headless", true}, {"terminal", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int k = gfx_backend_find(c.name);
        ASSERT_GE(k, 0);
        const cmd_options opt = {gfx_backend_at(k), nullptr};
        EXPECT_STREQ(cmd_backend(&opt), c.name);
        EXPECT_EQ(opt.driver->records, c.records);
    }
}

// The in-memory row, which the refusals advise and which takes snapshots and the export when
// no driver is named, records.
TEST(DriverOption, TheScreenInMemoryRecords)
{
    const int k = gfx_backend_find(gfx_backend_in_memory());
    ASSERT_GE(k, 0);
    EXPECT_TRUE(gfx_backend_at(k)->records);
    EXPECT_TRUE(gfx_backend_at(k)->headless);
}

// Without --driver the backend is automatic detection's, or the in-memory row's when something
// is recorded.
TEST(DriverOption, NoDriverNamed)
{
    cmd_options opt = {nullptr, nullptr};
    EXPECT_STREQ(cmd_backend(&opt), GFX_BACKEND_AUTO);
    opt.snapshots = "s";
    EXPECT_STREQ(cmd_backend(&opt), gfx_backend_in_memory());
    opt = {nullptr, nullptr};
    opt.export_path = "a.gif";
    EXPECT_STREQ(cmd_backend(&opt), gfx_backend_in_memory());
}

} // namespace
