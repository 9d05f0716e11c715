/*
 * Checks how the agent reads its settings from outside: parseOptions() turns the command line into
 * three flags, and historyFlushPeriod() turns a text value into milliseconds, with a default for
 * what it cannot use.
 */
#include "monitor/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::monitor {
namespace {

TEST(MonitorOptions, ReadsEveryCombinationInAnyOrderAndIgnoresUnknownArguments) {
    struct Case {
        std::vector<const char*> args;
        bool tray;
        bool startup;
        bool openBrowser;
    };
    // Flags count only when spelled exactly, so "--no-browser=1" leaves openBrowser at true. That
    // member is the reverse of its flag and is true by default.
    const Case cases[] = {
        {{}, false, false, true},
        {{"--tray"}, true, false, true},
        {{"--tray", "--no-browser"}, true, false, false},
        {{"--tray", "--startup", "--no-browser"}, true, true, false},
        {{"--no-browser", "--startup", "--tray"}, true, true, false},
        {{"--verbose", "--tray", "extra", "--no-browser=1"}, true, false, true},
        {{"--TRAY", "-tray", "tray"}, false, false, true},
        {{"--startup", "--startup"}, false, true, true},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const char* arg : c.args) joined += std::string(arg) + " ";
        SCOPED_TRACE(joined);
        const Options options = parseOptions(c.args);
        EXPECT_EQ(options.tray, c.tray);
        EXPECT_EQ(options.startup, c.startup);
        EXPECT_EQ(options.openBrowser, c.openBrowser);
    }
}

TEST(MonitorOptions, HistoryFlushPeriodTakesOnlyAWholeNumberInItsRange) {
    struct Case {
        const char* value;
        long long expectedMs;
    };
    // Both ends, 10 and 5000, are allowed. A value outside them is not moved to the nearest end: 9
    // gives 5000, not 10. Text around the number, or one too large, also gives 5000.
    const Case cases[] = {
        {nullptr, 5000}, {"", 5000},   {"100", 100},  {"10", 10},     {"5000", 5000}, {"9", 5000},
        {"5001", 5000},  {"-50", 5000}, {"1e2", 5000}, {" 100", 5000}, {"100ms", 5000}, {"99999999999999999999", 5000},
    };
    for (const Case& c : cases) {
        // A null value has no text to show in the trace.
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        EXPECT_EQ(historyFlushPeriod(c.value).count(), c.expectedMs);
    }
}

}  // namespace
}  // namespace corvane::monitor
