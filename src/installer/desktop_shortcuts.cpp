/*
 * Creates and removes the monitor's menu entry and desktop file. Creation goes through the shared
 * shortcut code first and then overwrites the menu entry with a text that adds the uninstall
 * action; in the other order the shared call would replace that text. Only a failure of the shared
 * call is reported.
 */
#include "installer/desktop_shortcuts.h"

#include <string>

#include "common/env_dirs.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "installer/layout.h"
#include "system/desktop_entry.h"
#include "system/shortcut.h"

namespace corvane::installer {
namespace {

constexpr std::string_view kAppName = "Corvane Monitor";
constexpr std::string_view kAppComment = "Monitoramento de ASICs · Corvane";
// Writing and removing both build their paths from this name; after a change, entries written
// under the old name would no longer be found for removal.
constexpr std::string_view kEntryFileName = "corvane-monitor.desktop";

// The path between double quotes exactly as it is, without escaping.
std::string plainQuoted(std::string_view path) {
    std::string out = "\"";
    out += path;
    out += '"';
    return out;
}

std::string menuEntryPath(std::string_view home) {
    return paths::join({home, ".local", "share", "applications", kEntryFileName});
}

}  // namespace

Error createLinuxDesktopShortcuts() {
    if (Error err = system::CreateDesktopShortcut(kAppName, installedExecutable(), kAppComment,
                                                  installedIconPath())) {
        return err;
    }
    const auto home = env::homeDir();
    // Without a home folder there is no menu path to write, and the shortcut call has already
    // succeeded, so this counts as success.
    if (!home || text::isBlank(*home)) return {};

    // Installed menus and our uninstaller expect exactly this text: plain
    // double quotes around the paths, and the action even before the
    // uninstaller exists.
    std::string entry = system::FormatDesktopEntry(kAppName, plainQuoted(installedExecutable()) + " --tray",
                                                   kAppComment, installedIconPath(), false);
    // `Actions` refers to the group below by the last word of its header, so the two must change
    // together or menus will not offer the action.
    entry += "Actions=Uninstall;\n"
             "\n"
             "[Desktop Action Uninstall]\n"
             "Name=Desinstalar Corvane Monitor\n"
             "Exec=" + plainQuoted(installedUninstaller()) + " --uninstall\n";
    (void)files::writeFile(menuEntryPath(*home), entry, 0755);
    return {};
}

void removeLinuxDesktopShortcuts() {
    const auto home = env::homeDir();
    if (!home || text::isBlank(*home)) return;
    const std::string configDir = env::userConfigDir().value_or(std::string());
    (void)files::removeFile(menuEntryPath(*home));
    // With no desktop folder resolved, only the menu entry is removed.
    if (const std::string desktop = system::ResolveLinuxDesktopDir(*home, configDir); !desktop.empty()) {
        (void)files::removeFile(paths::join({desktop, kEntryFileName}));
    }
}

}  // namespace corvane::installer
