#include "monitor/url_opener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/process.h"
#include "fake_program.h"
#include "test_env.h"

namespace corvane::monitor {
namespace {

using corvane::testing::IsolatedHomeTest;
using corvane::testing::readInvocations;
using corvane::testing::writeFakeProgram;
using Invocations = std::vector<std::vector<std::string>>;

// In order of preference. Each case looks at all four, so a second opener started by mistake is
// noticed too.
const char* const kOpeners[] = {"xdg-open", "gio", "sensible-browser", "x-www-browser"};
const std::string kURL = "http://127.0.0.1:8844";

class MonitorOpenInBrowser : public IsolatedHomeTest {};

TEST_F(MonitorOpenInBrowser, StartsTheFirstOpenerOnPathThatStarts) {
    struct Case {
        const char* name;
        std::vector<std::string> present;
        std::vector<std::string> broken;  // on PATH and executable, but cannot start
        std::string expectedOpener;
        std::vector<std::string> expectedArgs;
    };
    const Case cases[] = {
        {"all present", {"xdg-open", "gio", "sensible-browser", "x-www-browser"}, {}, "xdg-open", {kURL}},
        {"gio next", {"gio", "sensible-browser", "x-www-browser"}, {}, "gio", {"open", kURL}},
        {"sensible-browser next", {"sensible-browser", "x-www-browser"}, {}, "sensible-browser", {kURL}},
        {"x-www-browser last", {"x-www-browser"}, {}, "x-www-browser", {kURL}},
        {"xdg-open cannot start", {"gio"}, {"xdg-open"}, "gio", {"open", kURL}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that no program or recorded call is left from the one
        // before.
        const testing::TempDir bin;
        env().set("PATH", bin.path());
        for (const auto& name : c.present) writeFakeProgram(bin.path(), name);
        // Executable by its mode, but text without a "#!" line, which the kernel refuses to
        // execute. The search must then move on to the next opener.
        for (const auto& name : c.broken) testing::writeFile(bin / name, "not a program\n", 0755);

        const auto pid = openInBrowser(kURL);
        ASSERT_TRUE(pid) << pid.error().text();
        // The program has to finish before its recorded calls are read.
        const auto status = process::wait(*pid);
        ASSERT_TRUE(status && status->success());

        for (const char* opener : kOpeners) {
            SCOPED_TRACE(opener);
            const Invocations calls = readInvocations(bin.path(), opener);
            if (opener == c.expectedOpener) {
                EXPECT_EQ(calls, Invocations{c.expectedArgs});
            } else {
                EXPECT_TRUE(calls.empty());
            }
        }
    }
}

TEST_F(MonitorOpenInBrowser, FailsWhenNoOpenerIsAvailable) {
    // A folder and a non-executable file under the openers' names do not count.
    testing::makeDirs(bin() + "/xdg-open");
    // A valid script; only the missing execute permission rules it out.
    testing::writeFile(bin() + "/gio", "#!/bin/sh\nexit 0\n", 0644);
    EXPECT_FALSE(openInBrowser(kURL));
    // An unset PATH must fail as well, not fall back to some default folders.
    env().unset("PATH");
    EXPECT_FALSE(openInBrowser(kURL));
}

}  // namespace
}  // namespace corvane::monitor
