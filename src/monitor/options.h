// The agent's command line.
#pragma once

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

}  // namespace corvane::monitor
