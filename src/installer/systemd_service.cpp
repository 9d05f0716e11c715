/*
 * Installs and removes the monitor's user unit, writing or deleting the file directly and leaving
 * the rest to systemctl. Both functions resolve the configuration folder the same way and stop
 * early without one.
 */
#include "installer/systemd_service.h"

#include <optional>
#include <string>

#include "common/env_dirs.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "system/systemd_unit.h"

namespace corvane::installer {
namespace {

std::optional<std::string> configDir() {
    auto dir = env::userConfigDir();
    // Made of a blank or relative HOME, the value names a folder below the
    // working folder, not the user's configuration.
    if (!dir || text::isBlank(*dir) || !paths::isAbsolute(*dir)) return std::nullopt;
    return std::move(*dir);
}

}  // namespace

void configureSystemdUserService(std::string_view exePath) {
    const auto config = configDir();
    if (!config) return;
    if (files::makeDirs(system::systemdUserUnitDir(*config), 0755)) return;
    // The quotes keep a path with spaces, such as "/home/ana maria/app", one argument in the
    // unit's command line.
    std::string execArg;
    execArg.append("\"").append(exePath).append("\"");
    // Without a written unit there is nothing to enable, so systemctl is not called.
    if (files::writeFile(system::systemdUserUnitPath(*config), system::formatMonitorUnit(execArg), 0644)) {
        return;
    }
    const std::string unit(system::kMonitorUnitName);
    system::runSystemctl({{"--user", "daemon-reload"}, {"--user", "enable", unit}});
}

void removeSystemdUserService() {
    const auto config = configDir();
    if (!config) return;
    const std::string unit(system::kMonitorUnitName);
    // Disabling comes before the deletion because systemctl reads the unit file's install section
    // to find the links to remove; the later reload makes systemd drop the deleted unit.
    system::runSystemctl({{"--user", "disable", "--now", unit}});
    (void)files::removeFile(system::systemdUserUnitPath(*config));
    system::runSystemctl({{"--user", "daemon-reload"}});
}

}  // namespace corvane::installer
