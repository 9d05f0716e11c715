/*
 * Feeds argument lists to parseCommandLine and compares the two flags it returns, silent and
 * uninstall, with a table of expected values. The rows cover accepted spellings, also in mixed
 * case or with blanks around them, near misses that must set neither flag, and lists that combine
 * several arguments.
 */
#include "installer/command_line.h"

#include <gtest/gtest.h>

namespace corvane::installer {
namespace {

struct ParseCase {
    std::vector<std::string> args;
    bool silent;
    bool uninstall;
};

// The prefix counts: "-y" and "/s" switch silent on, while "/y" and "-s" do not, so comparing the
// bare word after stripping the prefix would fail here.
TEST(CommandLine, ParsesTheKnownSpellingsOnly) {
    const ParseCase cases[] = {
        {{}, false, false},
        {{"-y"}, true, false},
        {{"/s"}, true, false},
        {{"--yes"}, true, false},
        {{"-quiet"}, true, false},
        {{"/quiet"}, true, false},
        {{"--quiet"}, true, false},
        {{"-silent"}, true, false},
        {{"/silent"}, true, false},
        {{"--silent"}, true, false},
        {{"/verysilent"}, true, false},
        {{"-uninstall"}, false, true},
        {{"/uninstall"}, false, true},
        {{"--uninstall"}, false, true},
        {{"--SILENT"}, true, false},
        {{" \t--silent\u00A0"}, true, false},
        {{"/VerySilent"}, true, false},
        {{"--silent=1"}, false, false},
        {{"-s"}, false, false},
        {{"/y"}, false, false},
        {{"--silent --uninstall"}, false, false},  // one argument, not two
        {{"--uninstall", "--silent"}, true, true},
        {{"--silent", "--uninstall"}, true, true},
        {{"--uninstall", "-y", "--uninstall"}, true, true},
        {{"--silent", "--cleanup-installation", "/tmp/x"}, true, false},
        {{"--cleanup-installation"}, false, false},
        {{"\xFF--silent"}, false, false},
        {{""}, false, false},
    };
    for (const auto& c : cases) {
        std::string trace;
        // Brackets keep argument boundaries visible in a failure: one argument gives [--silent
        // --uninstall], two give [--silent][--uninstall].
        for (const auto& a : c.args) trace += "[" + a + "]";
        SCOPED_TRACE(trace);
        const commandLineOptions options = parseCommandLine(c.args);
        EXPECT_EQ(options.silent, c.silent);
        EXPECT_EQ(options.uninstall, c.uninstall);
    }
}

}  // namespace
}  // namespace corvane::installer
