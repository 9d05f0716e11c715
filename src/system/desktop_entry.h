// Desktop entry texts (freedesktop.org Desktop Entry Specification 1.0) and
// the user's desktop folder. Existing desktops and our own uninstaller rely on
// these texts byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace corvane::system {

// The one "[Desktop Entry]" group the installer writes: 11 lines ending in
// "StartupNotify=true", or 12 in the autostart variant ending in
// "StartupNotify=false" and "X-GNOME-Autostart-enabled=true". Name, comment
// and icon are sanitised with their fallbacks ("Corvane Monitor",
// "Monitoramento de ASICs · Corvane", "corvane-monitor"); `execLine` is only
// trimmed (an empty one stays empty) and must already be quoted. Never fails.
std::string FormatDesktopEntry(std::string_view name, std::string_view execLine,
                               std::string_view comment, std::string_view iconPath,
                               bool autostart);

// The value trimmed of Unicode white space, with every CR and LF inside turned
// into one space; `fallback` when nothing is left.
std::string sanitizeDesktopField(std::string_view value, std::string_view fallback);

// The value as one double-quoted argument of an Exec line: backslashes
// doubled, then double quotes escaped. Not trimmed; "$", "`" and white space
// are left alone.
std::string quoteDesktopExecArg(std::string_view value);

// The desktop folder: the first absolute XDG_DESKTOP_DIR of "user-dirs.dirs"
// in `configDir` (homeDir/.config when `configDir` is blank), with $HOME and
// ${HOME} expanded and the path cleaned; else the first existing folder of
// "Desktop", "Área de Trabalho", "Area de Trabalho" under the home folder;
// else homeDir/Desktop, existing or not. Empty when `homeDir` is blank.
std::string ResolveLinuxDesktopDir(std::string_view homeDir, std::string_view configDir);

}  // namespace corvane::system
