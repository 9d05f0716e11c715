/*
 * Derives the installation paths from the environment on each call, so two calls agree only while
 * XDG_DATA_HOME and the home folder stay unchanged. The file paths build on installedDirectory(),
 * while the former product's folder goes straight to the home-based lookup.
 */
#include "installer/layout.h"

#include <string_view>

#include "common/env_dirs.h"
#include "common/paths.h"
#include "common/text.h"

namespace corvane::installer {
namespace {

// The home folder's ".local/share/<name>", or the temporary folder's <name>
// when there is no usable home folder.
std::string underHomeData(std::string_view name) {
    const auto home = env::homeDir();
    if (!home || text::isBlank(*home)) return paths::join({env::tempDir(), name});
    return paths::join({*home, ".local", "share", name});
}

}  // namespace

std::string installedDirectory() {
    const std::string dataHomeValue = env::get("XDG_DATA_HOME");
    const std::string_view dataHome = text::trimSpace(dataHomeValue);
    // A blank value trims to nothing and is not absolute, so it takes the home folder route;
    // "/data" gives "/data/corvane-monitor".
    if (paths::isAbsolute(dataHome)) return paths::join({dataHome, "corvane-monitor"});
    return underHomeData("corvane-monitor");
}

std::string installedExecutable() { return paths::join({installedDirectory(), "corvane-monitor"}); }

std::string installedUninstaller() { return paths::join({installedDirectory(), "uninstall-corvane"}); }

std::string installedIconPath() { return paths::join({installedDirectory(), "corvane.png"}); }

std::string legacyInstalledDirectory() { return underHomeData("lumoret-monitor"); }

}  // namespace corvane::installer
