/*
 * Checks how the user's config, cache, home and temporary folders are derived from environment
 * variables, and that the running program can name its own file. A test changes variables through
 * a ScopedEnv and then calls the lookup, so the lookups have to read the environment at call time.
 * Failures are compared by their exact message, which makes the wording part of the contract.
 */
#include "common/env_dirs.h"

#include <gtest/gtest.h>

#include "test_env.h"

namespace corvane::env {
namespace {

using corvane::testing::ScopedEnv;

// Each case sets exactly these variables (nullptr: unset).
struct DirCase {
    const char* xdg;
    const char* home;
    const char* expected;  // nullptr: the lookup fails with `message`
    const char* message;
};

// Unset and empty are separate inputs here: a null value removes the variable, while "" leaves it
// defined but empty.
void apply(ScopedEnv& env, const char* name, const char* value) {
    if (value) {
        env.set(name, value);
    } else {
        env.unset(name);
    }
}

TEST(EnvDirs, UserConfigAndCacheDirs) {
    const DirCase config[] = {
        {"/x/conf", "/home/u", "/x/conf", nullptr},
        {" /x/conf ", "/home/u", nullptr, "path in $XDG_CONFIG_HOME is relative"},
        {"rel/conf", "/home/u", nullptr, "path in $XDG_CONFIG_HOME is relative"},
        {"", "/home/u", "/home/u/.config", nullptr},
        {nullptr, "/home/u/", "/home/u//.config", nullptr},  // returned as built, not cleaned
        {nullptr, " ", " /.config", nullptr},
        {"", "", nullptr, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
        {nullptr, nullptr, nullptr, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
    };
    for (const auto& c : config) {
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " / " + (c.home ? c.home : "(unset)"));
        // Both variables are assigned in every row, so a row does not depend on what the row
        // before it left behind.
        ScopedEnv env;
        apply(env, "XDG_CONFIG_HOME", c.xdg);
        apply(env, "HOME", c.home);
        const auto dir = userConfigDir();
        if (c.expected) {
            ASSERT_TRUE(dir.has_value()) << dir.error().text();
            EXPECT_EQ(*dir, c.expected);
        } else {
            ASSERT_FALSE(dir.has_value());
            EXPECT_EQ(dir.error().text(), c.message);
        }
    }

    ScopedEnv env;
    env.set("XDG_CACHE_HOME", "cache");
    env.set("HOME", "/home/u");
    // A relative value is an error even though HOME could supply a folder; there is no silent
    // fallback.
    ASSERT_FALSE(userCacheDir().has_value());
    EXPECT_EQ(userCacheDir().error().text(), "path in $XDG_CACHE_HOME is relative");
    env.unset("XDG_CACHE_HOME");
    EXPECT_EQ(userCacheDir().value(), "/home/u/.cache");
    env.unset("HOME");
    EXPECT_EQ(userCacheDir().error().text(), "neither $XDG_CACHE_HOME nor $HOME are defined");
}

TEST(EnvDirs, HomeAndTempDir) {
    ScopedEnv env;
    env.set("HOME", " /home/u ");
    EXPECT_EQ(homeDir().value(), " /home/u ");  // untrimmed: callers decide
    env.set("HOME", "");
    EXPECT_EQ(homeDir().error().text(), "$HOME is not defined");
    env.unset("HOME");
    EXPECT_EQ(homeDir().error().text(), "$HOME is not defined");

    // Unset and empty both give /tmp, while any other value comes back verbatim, blanks and
    // trailing slash included.
    env.unset("TMPDIR");
    EXPECT_EQ(tempDir(), "/tmp");
    env.set("TMPDIR", "");
    EXPECT_EQ(tempDir(), "/tmp");
    env.set("TMPDIR", " /var/tmp/ ");
    EXPECT_EQ(tempDir(), " /var/tmp/ ");
}

TEST(EnvDirs, SelfExecutableIsThisTestBinary) {
    const auto self = selfExecutable();
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->front(), '/');
    EXPECT_NE(self->find("common_tests"), std::string::npos) << *self;
}

}  // namespace
}  // namespace corvane::env
