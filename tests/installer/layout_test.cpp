/*
 * Applies each row of a table to XDG_DATA_HOME, HOME and TMPDIR and compares the paths the layout
 * functions return. All rows run in one process, so a path remembered from an earlier row would
 * fail. The rows fix the order of fallback for the installation folder: data home, HOME, TMPDIR,
 * then /tmp.
 */
#include "installer/layout.h"

#include <gtest/gtest.h>

#include "test_env.h"

namespace corvane::installer {
namespace {

using corvane::testing::ScopedEnv;

struct LayoutCase {
    // Blanks around the value and a trailing slash are dropped, so "  /data/xdg/ \t" gives
    // /data/xdg. An empty or relative value falls back to HOME.
    const char* dataHome;  // nullptr: unset
    // An empty or blank value counts as unset.
    const char* home;
    const char* tmpdir;
    std::string installDir;
    // Independent of dataHome: with "/d", no HOME and "/var/tmp", installDir is under /d but this
    // one is under /var/tmp.
    std::string legacyDir;
};

TEST(Layout, PathsFollowTheEnvironmentOfTheMoment) {
    const LayoutCase cases[] = {
        {nullptr, "/home/user", nullptr, "/home/user/.local/share/corvane-monitor",
         "/home/user/.local/share/lumoret-monitor"},
        {"  /data/xdg/ \t", "/home/user", nullptr, "/data/xdg/corvane-monitor",
         "/home/user/.local/share/lumoret-monitor"},
        {"/", "/home/user", nullptr, "/corvane-monitor", "/home/user/.local/share/lumoret-monitor"},
        {"relative/data", "/home/user", nullptr, "/home/user/.local/share/corvane-monitor",
         "/home/user/.local/share/lumoret-monitor"},
        {"", "/home/user/", nullptr, "/home/user/.local/share/corvane-monitor",
         "/home/user/.local/share/lumoret-monitor"},
        {nullptr, nullptr, nullptr, "/tmp/corvane-monitor", "/tmp/lumoret-monitor"},
        {nullptr, " \t", nullptr, "/tmp/corvane-monitor", "/tmp/lumoret-monitor"},
        {nullptr, "", "/var/tmp/x/", "/var/tmp/x/corvane-monitor", "/var/tmp/x/lumoret-monitor"},
        {"/d", nullptr, "/var/tmp", "/d/corvane-monitor", "/var/tmp/lumoret-monitor"},
        // HOME is joined as given: blanks inside it are part of the path.
        {nullptr, " /home/u", nullptr, " /home/u/.local/share/corvane-monitor",
         " /home/u/.local/share/lumoret-monitor"},
        {nullptr, "/home/a/../b", nullptr, "/home/b/.local/share/corvane-monitor",
         "/home/b/.local/share/lumoret-monitor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("XDG_DATA_HOME=") + (c.dataHome ? c.dataHome : "(unset)") +
                     " HOME=" + (c.home ? c.home : "(unset)"));
        ScopedEnv env;
        // Each variable is either set or unset in every row, so nothing from the caller's
        // environment leaks into the result.
        c.dataHome ? env.set("XDG_DATA_HOME", c.dataHome) : env.unset("XDG_DATA_HOME");
        c.home ? env.set("HOME", c.home) : env.unset("HOME");
        c.tmpdir ? env.set("TMPDIR", c.tmpdir) : env.unset("TMPDIR");
        EXPECT_EQ(installedDirectory(), c.installDir);
        EXPECT_EQ(installedExecutable(), c.installDir + "/corvane-monitor");
        EXPECT_EQ(installedUninstaller(), c.installDir + "/uninstall-corvane");
        EXPECT_EQ(installedIconPath(), c.installDir + "/corvane.png");
        EXPECT_EQ(legacyInstalledDirectory(), c.legacyDir);
    }
}

}  // namespace
}  // namespace corvane::installer
