/*
 * Fixes the results of the path helpers as pure string work: none of the paths has to exist, and
 * cleaning resolves dots and repeated slashes from the text alone.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

namespace corvane::paths {
namespace {

TEST(Paths, CleanIsLexical) {
    struct Case {
        std::string input, cleaned;
    };
    // In "a/../.." the first dot-dot cancels a and the second has nothing left to cancel, so ".."
    // remains. Below the root, as in "/../a", it is dropped.
    const Case cases[] = {
        {"", "."},
        {"/", "/"},
        {"//", "/"},
        {"/a//b/./c/", "/a/b/c"},
        {"/a/b/../c", "/a/c"},
        {"/../a", "/a"},
        {"a/../..", ".."},
        {"../../a", "../../a"},
        {"./a/", "a"},
        {"/home/u/.local/share/../share/x", "/home/u/.local/share/x"},
        {"/a b/\"q\"/$HOME", "/a b/\"q\"/$HOME"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(clean(c.input), c.cleaned);
    }
}

TEST(Paths, JoinSkipsEmptyElementsAndCleans) {
    EXPECT_EQ(join({"/data/", "corvane-monitor"}), "/data/corvane-monitor");
    EXPECT_EQ(join({"/", "corvane-monitor"}), "/corvane-monitor");
    EXPECT_EQ(join({"", "a", "", "b"}), "a/b");
    // With no non-empty element the result stays empty, unlike clean(""), which gives ".".
    EXPECT_EQ(join({"", ""}), "");
    EXPECT_EQ(join({"/home/u", ".local", "bin"}), "/home/u/.local/bin");
}

TEST(Paths, DirAndBaseName) {
    EXPECT_EQ(dirName("/a/b/c"), "/a/b");
    EXPECT_EQ(dirName("/c"), "/");
    EXPECT_EQ(dirName("c"), ".");
    EXPECT_EQ(baseName("/a/b/c"), "c");
    EXPECT_EQ(baseName("/a/b/"), "b");
    EXPECT_EQ(baseName("/"), "/");
}

}  // namespace
}  // namespace corvane::paths
