// backends_test.cpp: the drivers' table: every row named once, with its help line and its
// operations, found by its name and by no other, taken by gfx_use_backend; the headless row.
#include "backends.h"
#include "graphics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

TEST(BackendTable, EveryRowIsFoundByItsNameAndTaken)
{
    ASSERT_GT(gfx_backend_count(), 0);
    std::set<std::string> names;
    bool any_automatic = false;
    for (int k = 0; k < gfx_backend_count(); ++k) {
        const gfx_backend_row *b = gfx_backend_at(k);
        SCOPED_TRACE(b->name);
        EXPECT_TRUE(names.insert(b->name).second) << "named twice";
        EXPECT_STRNE(b->name, GFX_BACKEND_AUTO);
        EXPECT_NE(b->help[0], '\0');
        EXPECT_NE(b->driver_name[0], '\0');
        EXPECT_NE(b->ops, nullptr);
        // Automatic detection failing is a result users see: a headless row is never tried.
        EXPECT_FALSE(b->automatic && b->headless);
        any_automatic = any_automatic || b->automatic;
        EXPECT_EQ(gfx_backend_find(b->name), k);
        EXPECT_EQ(gfx_backend_is_headless(b->name), b->headless);
        EXPECT_EQ(gfx_use_backend(b->name), 0);
    }
    EXPECT_TRUE(any_automatic);
    EXPECT_EQ(gfx_use_backend(GFX_BACKEND_AUTO), 0);
}

TEST(BackendTable, OtherNamesAreNoDriver)
{
    for (const char *name : {GFX_BACKEND_AUTO, "", "Window", "window ", " headless", "term", "terminals", "sdl2-window"}) {
        SCOPED_TRACE(std::string("\"") + name + "\"");
        EXPECT_EQ(gfx_backend_find(name), -1);
        EXPECT_FALSE(gfx_backend_is_headless(name));
        if (*name && strcmp(name, GFX_BACKEND_AUTO)) {
            EXPECT_EQ(gfx_use_backend(name), -1);
        }
    }
    gfx_use_backend(GFX_BACKEND_AUTO);
}

// Snapshots and the export use the headless screen: the one row that shows nothing while it plays.
TEST(BackendTable, TheScreenInMemory)
{
    EXPECT_STREQ(gfx_backend_in_memory(), "headless");
    EXPECT_TRUE(gfx_backend_is_headless("headless"));
    EXPECT_FALSE(gfx_backend_is_headless("window"));
    EXPECT_FALSE(gfx_backend_is_headless("terminal"));
}

} // namespace
