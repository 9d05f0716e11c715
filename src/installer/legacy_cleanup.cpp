/*
 * Deletes the former installation piece by piece, dropping each result so that one failure does
 * not keep the rest from being tried. The folder removal stands outside the home check because its
 * path falls back to the temporary folder.
 */
#include "installer/legacy_cleanup.h"

#include <string>

#include "common/env_dirs.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "installer/layout.h"
#include "system/desktop_entry.h"

namespace corvane::installer {

void removeLegacyLinuxInstallation() {
    constexpr std::string_view kLegacyEntry = "lumoret-monitor.desktop";
    if (const auto home = env::homeDir(); home && !text::isBlank(*home)) {
        const std::string configDir = env::userConfigDir().value_or(std::string());
        (void)files::removeFile(paths::join({*home, ".local", "share", "applications", kLegacyEntry}));
        // An empty result means no desktop folder was found, so the shortcut step is skipped.
        if (const std::string desktop = system::ResolveLinuxDesktopDir(*home, configDir); !desktop.empty()) {
            (void)files::removeFile(paths::join({desktop, kLegacyEntry}));
        }
        (void)files::removeFile(paths::join({*home, ".local", "bin", "lumoret-monitor"}));
    }
    (void)files::removeAll(legacyInstalledDirectory());
}

}  // namespace corvane::installer
