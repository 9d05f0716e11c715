/*
 * Turns the argument list into two flags by comparing each argument, trimmed and lower-cased, with
 * a table of spellings. Flags start false and are only ever set to true, so the order and
 * repetition of arguments do not matter.
 */
#include "installer/command_line.h"

#include <string_view>

#include "common/text.h"

namespace corvane::installer {
namespace {

struct Spelling {
    std::string_view text;
    bool commandLineOptions::*flag;
};

// Entries must be lower-case, because an argument is lower-cased before the comparison: "/Quiet"
// is looked up as "/quiet".
constexpr Spelling kSpellings[] = {
    {"-y", &commandLineOptions::silent},
    {"/s", &commandLineOptions::silent},
    {"--yes", &commandLineOptions::silent},
    {"-quiet", &commandLineOptions::silent},
    {"/quiet", &commandLineOptions::silent},
    {"--quiet", &commandLineOptions::silent},
    {"-silent", &commandLineOptions::silent},
    {"/silent", &commandLineOptions::silent},
    {"--silent", &commandLineOptions::silent},
    {"/verysilent", &commandLineOptions::silent},
    {"-uninstall", &commandLineOptions::uninstall},
    {"/uninstall", &commandLineOptions::uninstall},
    {"--uninstall", &commandLineOptions::uninstall},
};

}  // namespace

commandLineOptions parseCommandLine(const std::vector<std::string>& args) {
    commandLineOptions options;
    for (const std::string& arg : args) {
        const std::string normalized = text::toLower(text::trimSpace(arg));
        for (const Spelling& spelling : kSpellings) {
            // The whole argument must match, so "--quiet=1" sets nothing.
            if (normalized == spelling.text) options.*spelling.flag = true;
        }
    }
    return options;
}

}  // namespace corvane::installer
