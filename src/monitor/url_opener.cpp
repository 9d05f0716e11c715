#include "monitor/url_opener.h"

#include <array>
#include <string_view>

#include "common/exec_lookup.h"
#include "common/process.h"

namespace corvane::monitor {

Expected<pid_t> openInBrowser(const std::string& url) {
    struct Opener {
        std::string_view name;
        std::string_view leadingArg;  // before the address; empty for none
    };
    constexpr std::array<Opener, 4> kOpeners{{
        {"xdg-open", ""},
        {"gio", "open"},
        {"sensible-browser", ""},
        {"x-www-browser", ""},
    }};
    for (const Opener& opener : kOpeners) {
        auto path = exec::lookPath(opener.name);
        if (!path) continue;
        process::Command command{*path, {}, true};
        if (!opener.leadingArg.empty()) command.args.emplace_back(opener.leadingArg);
        command.args.push_back(url);
        // A browser started from our terminal must not go down with us on
        // Ctrl+C, hence the session of its own.
        if (auto pid = process::start(command)) return *pid;
    }
    return fail(Error::message("nenhum programa para abrir o navegador"));
}

}  // namespace corvane::monitor
