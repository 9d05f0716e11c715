// The agent's command line.
#pragma once

#include <chrono>
#include <span>

namespace corvane::monitor {

struct Options {
    bool tray = false;         // --tray: asked to live in the tray (shown on the dashboard only)
    bool startup = false;      // --startup: started with the user's session
    bool openBrowser = true;   // cleared by --no-browser
};

// Reads the arguments after the program name, in any order. Unknown
// arguments are ignored so that older and newer launchers keep working.
Options parseOptions(std::span<const char* const> args);

// How often the agent writes its history, as it runs normally.
inline constexpr std::chrono::milliseconds kHistoryFlushPeriod{5000};

// The history's write period from the value of CORVANE_HISTORY_FLUSH_MS, an
// override that only tests set (the crash-consistency test kills the agent
// hundreds of times and needs it writing several times a second): a whole
// number of milliseconds from 10 to 5000. Anything else, or no value
// (nullptr), gives kHistoryFlushPeriod.
std::chrono::milliseconds historyFlushPeriod(const char* value);

}  // namespace corvane::monitor
