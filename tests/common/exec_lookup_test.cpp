/*
 * Checks the search for a program along PATH against a small tree of real files. The fixture
 * builds folders a and b with same-named entries of different kinds, then makes cwd the working
 * directory so that relative and empty PATH entries have something to hit. Tests set PATH and
 * compare the path found.
 */
#include "common/exec_lookup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "test_env.h"
#include "working_dir.h"

namespace corvane::exec {
namespace {

using corvane::testing::makeDirs;
using corvane::testing::TempDir;
using corvane::testing::writeFile;

class ExecLookup : public ::testing::Test {
protected:
    ExecLookup() {
        for (const char* dir : {"a", "b", "cwd", "cwd/rel"}) makeDirs(root / dir);
        writeFile(root / "a/tool", "#!/bin/sh\n", 0644);      // not executable
        writeFile(root / "b/tool", "#!/bin/sh\n", 0755);
        makeDirs(root / "a/dirtool");                         // a folder, even if "executable"
        writeFile(root / "b/dirtool", "#!/bin/sh\n", 0755);
        writeFile(root / "cwd/rel/reltool", "#!/bin/sh\n", 0755);
        writeFile(root / "cwd/dottool", "#!/bin/sh\n", 0755);
        writeFile(root / "b/dottool", "#!/bin/sh\n", 0755);
        // The optional delays entering the folder until the loop above has created it. As the last
        // member it is also destroyed first, before the tree it points into.
        cwd_.emplace(root / "cwd");
        // EXPECT is used because gtest's fatal assertions cannot be used in a constructor.
        EXPECT_TRUE(cwd_->entered());
    }

    TempDir root;
    corvane::testing::ScopedEnv env;
    std::optional<corvane::testing::ScopedWorkingDir> cwd_;
};

TEST_F(ExecLookup, FindsTheFirstExecutableCandidate) {
    struct Case {
        std::string path;
        std::string name;
        std::string found;  // empty: not found
    };
    // In the first row a/tool lacks the execute bit, so the search moves on to b/tool. In the row
    // ending with "::" the match in b comes before the empty entries are reached, so they do no
    // harm.
    const Case cases[] = {
        {root / "a" + ":" + root / "b", "tool", root / "b/tool"},
        {root / "a" + ":" + root / "b", "dirtool", root / "b/dirtool"},
        {root / "a", "tool", ""},
        {root / "a" + ":" + root / "b", "missing", ""},
        // Candidates reached through relative or empty entries are refused,
        // even when an absolute entry later on would have one.
        {"rel:" + root / "b", "reltool", ""},
        {":" + root / "b", "dottool", ""},
        {root / "b" + "::", "dottool", root / "b/dottool"},
        {"", "dottool", ""},
        {root / "b", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("PATH=" + c.path + " name=" + c.name);
        env.set("PATH", c.path);
        const auto found = lookPath(c.name);
        if (c.found.empty()) {
            EXPECT_FALSE(found.has_value()) << *found;
        } else {
            ASSERT_TRUE(found.has_value()) << found.error().text();
            EXPECT_EQ(*found, c.found);
        }
    }
}

TEST_F(ExecLookup, NameWithSlashIsUsedUnchanged) {
    // With an empty PATH a hit can only come from the name itself, which still has to be
    // executable.
    env.set("PATH", "");
    EXPECT_EQ(lookPath(root / "b/tool").value(), root / "b/tool");
    EXPECT_FALSE(lookPath(root / "a/tool").has_value());
}

}  // namespace
}  // namespace corvane::exec
