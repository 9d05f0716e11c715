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

}  // namespace
}  // namespace corvane::monitor
