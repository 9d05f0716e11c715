/*
 * Creates and deletes the two command links. Both public functions take the folder from one lookup
 * and share the name constants, so removal looks exactly where creation wrote.
 */
#include "installer/local_bin_links.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/env_dirs.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"

namespace corvane::installer {
namespace {

constexpr std::string_view kAppLinkName = "corvane-monitor";
constexpr std::string_view kUninstallerLinkName = "uninstall-corvane";

std::optional<std::string> localBinDir() {
    const auto home = env::homeDir();
    if (!home || text::isBlank(*home)) return std::nullopt;
    return paths::join({*home, ".local", "bin"});
}

void replaceWithLink(const std::string& dir, std::string_view name, std::string_view target) {
    // symlink never overwrites: it fails with EEXIST on a taken name, so the old entry has to go
    // first.
    const std::string link = paths::join({dir, name});
    (void)files::removeFile(link);
    const std::string content(target);
    // Only an interrupted call is repeated; any other error ends the loop without a link.
    while (::symlink(content.c_str(), link.c_str()) != 0 && errno == EINTR) {
    }
}

}  // namespace

void ensureLocalBinLinks(std::string_view appPath, std::string_view uninstallerPath) {
    const auto dir = localBinDir();
    // makeDirs returns an Error that tests true on failure, so no link is tried without its
    // folder.
    if (!dir || files::makeDirs(*dir, 0755)) return;
    replaceWithLink(*dir, kAppLinkName, appPath);
    replaceWithLink(*dir, kUninstallerLinkName, uninstallerPath);
}

void removeLocalBinLinks() {
    const auto dir = localBinDir();
    if (!dir) return;
    (void)files::removeFile(paths::join({*dir, kAppLinkName}));
    (void)files::removeFile(paths::join({*dir, kUninstallerLinkName}));
}

}  // namespace corvane::installer
