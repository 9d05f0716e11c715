/*
 * Turns a name and a target program into one desktop entry text and writes it first to the user's
 * application menu, then to the desktop folder. CreateDesktopShortcut checks its input and settles
 * the home and configuration folders, and createLinuxShortcutsInHome does the writing. Errors are
 * reported up to and including the menu file; after that each failing step ends the call with
 * success, because the menu entry is already in place.
 */
#include "system/shortcut.h"

#include <sys/stat.h>

#include <string>

#include "common/env_dirs.h"
#include "common/exec_lookup.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/text.h"
#include "system/desktop_entry.h"

namespace corvane::system {
namespace {

// The file name is fixed and does not follow the shortcut's name, so shortcuts with different
// names land on the same two paths.
constexpr std::string_view kEntryFileName = "corvane-monitor.desktop";
constexpr std::string_view kForbiddenNameChars = "\\/:*?\"<>|";

// Any kind of object counts, a dangling link included.
bool objectExists(const std::string& path) {
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report a dangling one as missing.
    return ::lstat(path.c_str(), &st) == 0;
}

// File managers only launch desktop files that are marked trusted; failing to
// mark it leaves a working, if less convenient, shortcut.
void markTrusted(const std::string& desktopFile) {
    const auto gio = exec::lookPath("gio");
    if (!gio) return;
    (void)process::run({.path = *gio, .args = {"set", desktopFile, "metadata::trusted", "true"}});
}

}  // namespace

Error CreateDesktopShortcut(std::string_view name, std::string_view target,
                            std::string_view description, std::string_view iconPath) {
    const std::string_view trimmedName = text::trimSpace(name);
    if (trimmedName.empty() || trimmedName.find_first_of(kForbiddenNameChars) != std::string_view::npos) {
        return Error::message("nome de atalho invalido");
    }
    const std::string_view trimmedTarget = text::trimSpace(target);
    if (!paths::isAbsolute(trimmedTarget)) return Error::message("destino de atalho invalido");

    auto home = env::homeDir();
    // A blank HOME would put the files below the working folder.
    if (home && text::isBlank(*home)) home = fail(Error::message("$HOME is not defined"));
    if (!home) return Error::wrap("localizar pasta do usuario: %w", home.error());

    // A failed lookup is no error here: it becomes an empty string, which the next line turns into
    // the default, for example /home/u/.config for the home folder /home/u.
    std::string configDir = env::userConfigDir().value_or(std::string());
    if (text::isBlank(configDir)) configDir = paths::join({*home, ".config"});
    return createLinuxShortcutsInHome(*home, configDir, trimmedName, trimmedTarget, description, iconPath);
}

Error createLinuxShortcutsInHome(std::string_view homeDir, std::string_view configDir,
                                 std::string_view name, std::string_view target,
                                 std::string_view description, std::string_view iconPath) {
    const std::string targetDir = paths::dirName(target);
    std::string icon(iconPath);
    // An icon given by the caller is used as it is. Otherwise a target /opt/app/run tries
    // /opt/app/corvane.png, and without that file the entry carries a bare icon name for the
    // desktop's icon theme to resolve.
    if (text::isBlank(iconPath)) {
        const std::string bundled = paths::join({targetDir, "corvane.png"});
        icon = objectExists(bundled) ? bundled : std::string("corvane-monitor");
    }
    const std::string content =
        FormatDesktopEntry(name, quoteDesktopExecArg(target) + " --tray", description, icon, false);

    std::string appContent = content;
    const std::string uninstaller = paths::join({targetDir, "uninstall-corvane"});
    if (files::exists(uninstaller) && !files::isDirectory(uninstaller)) {
        // "Actions=" belongs to the entry's main group, so it has to come before the new group
        // header, and it relies on `content` ending with a line break inside that group. Only this
        // copy gets it; the desktop file is written from `content`.
        appContent += "Actions=Uninstall;\n"
                      "\n"
                      "[Desktop Action Uninstall]\n"
                      "Name=Desinstalar Corvane Monitor\n"
                      "Exec=" + quoteDesktopExecArg(uninstaller) + " --uninstall\n";
    }

    const std::string menuDir = paths::join({homeDir, ".local", "share", "applications"});
    if (Error err = files::makeDirs(menuDir, 0755)) return Error::wrap("criar pasta de aplicativos: %w", err);
    if (Error err = files::writeFile(paths::join({menuDir, kEntryFileName}), appContent, 0755)) {
        return Error::wrap("salvar atalho no menu de aplicativos: %w", err);
    }

    // The menu entry is what counts; the desktop copy is a convenience.
    const std::string desktopDir = ResolveLinuxDesktopDir(homeDir, configDir);
    if (desktopDir.empty()) return {};
    // A returned Error is true when the step failed, so this leaves with success and no desktop
    // copy.
    if (files::makeDirs(desktopDir, 0755)) return {};
    const std::string desktopFile = paths::join({desktopDir, kEntryFileName});
    if (files::writeFile(desktopFile, content, 0755)) return {};
    markTrusted(desktopFile);
    return {};
}

}  // namespace corvane::system
