/*
 * Makes the monitor start at login, or stops it from doing so, by writing or deleting an autostart
 * entry and a systemd user unit. EnsureStartWithSystem finds the configuration folder,
 * ensureStartWithSystemInDir derives the file paths from it and picks registerStartup or
 * unregisterStartup. In both directions the autostart entry is handled first and decides the
 * result, while what happens to the unit is not reported.
 */
#include "system/startup.h"

#include <sys/stat.h>

#include <string>

#include "common/env_dirs.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "system/desktop_entry.h"
#include "system/systemd_unit.h"

namespace corvane::system {
namespace {

constexpr std::string_view kEntryName = "Corvane Monitor";
constexpr std::string_view kEntryComment = "Monitoramento de ASICs · Corvane";
constexpr std::string_view kIconName = "corvane-monitor";
// The leading blank separates the options from the quoted path they are appended to.
// formatMonitorUnit spells the same options for the unit, so a change here belongs there too.
constexpr std::string_view kStartupOptions = " --tray --startup --no-browser";

// The paths both directions work on, derived from one configuration folder so that unregistering
// looks exactly where registering wrote.
struct StartupPaths {
    std::string autostartDir;
    std::string targetPath;
    std::string legacyPath;
    std::string unitDir;
    std::string unitPath;
};

StartupPaths startupPaths(std::string_view configDir) {
    StartupPaths p;
    p.autostartDir = paths::join({configDir, "autostart"});
    p.targetPath = paths::join({p.autostartDir, "corvane-monitor.desktop"});
    // Never written here, only deleted, both when registering and when unregistering.
    p.legacyPath = paths::join({p.autostartDir, "lumoret-monitor.desktop"});
    p.unitDir = systemdUserUnitDir(configDir);
    p.unitPath = systemdUserUnitPath(configDir);
    return p;
}

// Deletes `path`; only its absence counts as success.
Error removeIfPresent(const std::string& path) {
    Error err = files::removeFile(path);
    if (err && !err.is(std::errc::no_such_file_or_directory)) return err;
    return {};
}

// The path is checked before anything touches the disk. The legacy entry goes only after the new
// one is written, so a failed write leaves it in place.
Error registerStartup(const StartupPaths& p, std::string_view exePath) {
    const std::string_view exe = text::trimSpace(exePath);
    if (exe.empty() || !paths::isAbsolute(exe)) {
        return Error::message("caminho do executavel invalido para inicializacao automatica");
    }
    if (Error err = files::makeDirs(p.autostartDir, 0755)) {
        return Error::wrap("criar pasta autostart: %w", err);
    }
    const std::string iconPath = paths::join({paths::dirName(exe), "corvane.png"});
    // `icon` may point into `iconPath`, which therefore has to stay alive until the entry is
    // formatted.
    const std::string_view icon = files::exists(iconPath) ? std::string_view(iconPath) : kIconName;
    const std::string quotedExe = quoteDesktopExecArg(exe);
    const std::string entry =
        FormatDesktopEntry(kEntryName, quotedExe + std::string(kStartupOptions), kEntryComment, icon, true);
    if (Error err = files::writeFile(p.targetPath, entry, 0644)) {
        return Error::wrap("gravar arquivo autostart: %w", err);
    }
    (void)files::removeFile(p.legacyPath);

    // The autostart entry alone already starts the monitor at login, so the
    // unit is a bonus whose failures stay silent.
    if (files::makeDirs(p.unitDir, 0755)) return {};
    if (files::writeFile(p.unitPath, formatMonitorUnit(quotedExe), 0644)) return {};
    // The reload comes first so that systemd knows the file just written when it enables it.
    // Enabling takes effect at later logins; without "--now" it starts nothing in the current
    // session.
    runSystemctl({{"--user", "daemon-reload"}, {"--user", "enable", std::string(kMonitorUnitName)}});
    return {};
}

// An autostart entry that cannot be deleted ends the call before the unit is touched.
Error unregisterStartup(const StartupPaths& p) {
    if (Error err = removeIfPresent(p.targetPath)) return err;
    if (Error err = removeIfPresent(p.legacyPath)) return err;
    struct stat st {};
    // With no unit file there is nothing to disable, and systemctl is not run at all. lstat also
    // finds a unit that is a dangling link.
    if (::lstat(p.unitPath.c_str(), &st) != 0) return {};
    // systemd needs the unit file to know what to disable.
    runSystemctl({{"--user", "disable", std::string(kMonitorUnitName)}});
    (void)files::removeFile(p.unitPath);
    // Reloading after the deletion lets systemd drop the unit it had loaded from that file.
    runSystemctl({{"--user", "daemon-reload"}});
    return {};
}

}  // namespace

Error EnsureStartWithSystem(bool enabled, std::string_view exePath) {
    std::string configDir;
    const auto config = env::userConfigDir();
    // The lookup makes "<HOME>/.config" of any HOME; of a blank one that is a
    // folder of blanks below the working folder, so only an absolute value counts.
    if (config && !text::isBlank(*config) && paths::isAbsolute(*config)) {
        configDir = *config;
    } else {
        const auto home = env::homeDir();
        if (!home || text::isBlank(*home)) {
            // The configuration lookup's own error comes first. If that lookup gave an unusable
            // value such as "cfg", the cause is the home lookup's error, or the fixed message when
            // HOME is merely blank.
            const Error cause = !config ? config.error() : !home ? home.error()
                                                                 : Error::message("$HOME is not defined");
            return Error::wrap("localizar pasta de configuracao: %w", cause);
        }
        configDir = paths::join({*home, ".config"});
    }
    return ensureStartWithSystemInDir(configDir, enabled, exePath);
}

Error ensureStartWithSystemInDir(std::string_view configDir, bool enabled, std::string_view exePath) {
    const StartupPaths p = startupPaths(configDir);
    // `exePath` plays no part in unregistering, so it may be empty then.
    return enabled ? registerStartup(p, exePath) : unregisterStartup(p);
}

}  // namespace corvane::system
