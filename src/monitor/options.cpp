#include "monitor/options.h"

#include <string_view>

namespace corvane::monitor {

Options parseOptions(std::span<const char* const> args) {
    Options options;
    for (const char* raw : args) {
        if (raw == nullptr) continue;
        const std::string_view arg(raw);
        if (arg == "--tray") {
            options.tray = true;
        } else if (arg == "--startup") {
            options.startup = true;
        } else if (arg == "--no-browser") {
            options.openBrowser = false;
        }
    }
    return options;
}

}  // namespace corvane::monitor
