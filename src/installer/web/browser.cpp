#include "installer/web/browser.h"

#include <array>
#include <system_error>
#include <thread>
#include <vector>

#include "common/exec_lookup.h"
#include "common/process.h"
#include "installer/site_urls.h"

namespace corvane::installer::web {
namespace {

// In order of preference; each one is taken to support app mode.
constexpr std::array<std::string_view, 8> kAppWindowBrowsers = {
    "google-chrome",
    "google-chrome-stable",
    "chromium",
    "chromium-browser",
    "brave-browser",
    "microsoft-edge",
    "microsoft-edge-stable",
    "vivaldi",
};

struct Opener {
    std::string_view program;
    std::vector<std::string> leadingArgs;  // the address follows them
};

const std::vector<Opener>& openers() {
    static const std::vector<Opener> list = {
        {"xdg-open", {}},
        {"gio", {"open"}},
        {"sensible-browser", {}},
        {"x-www-browser", {}},
    };
    return list;
}

// Only the two legal pages may leave the installer window, compared byte for
// byte: the address comes from the page, and anything looser would let it
// hand arbitrary URLs (file:, custom schemes) to the desktop's openers.
bool isPermittedURL(std::string_view url) { return url == termsURL() || url == privacyURL(); }

// Collects the opener's exit status in the background so that it does not
// linger as a zombie while the installer window stays open; the status
// itself is of no interest.
void reapInBackground(pid_t pid) {
    try {
        std::thread([pid] { (void)process::wait(pid); }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child stays a zombie until we exit; harmless.
    }
}

}  // namespace

FoundBrowser findLinuxAppWindowBrowser() {
    for (std::string_view name : kAppWindowBrowsers) {
        if (auto path = exec::lookPath(name)) return FoundBrowser{std::move(*path), true};
    }
    return FoundBrowser{};
}

Error openExternalURL(std::string_view rawURL) {
    if (!isPermittedURL(rawURL)) return Error::message("endereco externo nao permitido");
    for (const Opener& opener : openers()) {
        auto path = exec::lookPath(opener.program);
        if (!path) continue;
        process::Command command{std::move(*path), opener.leadingArgs};
        command.args.emplace_back(rawURL);
        if (auto pid = process::start(command)) {
            reapInBackground(*pid);
            return Error{};
        }
    }
    return Error::message("nao foi possivel abrir o navegador");
}

}  // namespace corvane::installer::web
