// Desktop entry texts (freedesktop.org Desktop Entry Specification 1.0) and
// the user's desktop folder.
#pragma once

#include <string>
#include <string_view>

namespace corvane::system {

// The one "[Desktop Entry]" group the installer writes: 11 lines, or 12 in
// the autostart variant. Name, comment and icon are sanitised with their
// fallbacks; `execLine` is only trimmed and must already be quoted.
std::string FormatDesktopEntry(std::string_view name, std::string_view execLine,
                               std::string_view comment, std::string_view iconPath,
                               bool autostart);

// The value trimmed, with every CR and LF turned into a space; `fallback`
// when nothing is left.
std::string sanitizeDesktopField(std::string_view value, std::string_view fallback);

// The value as one double-quoted argument of an Exec line: backslashes
// doubled, then double quotes escaped.
std::string quoteDesktopExecArg(std::string_view value);

// The desktop folder named by "user-dirs.dirs" in `configDir` (or in
// homeDir/.config when `configDir` is blank), else the first existing folder
// of "Desktop", "Área de Trabalho", "Area de Trabalho" under the home
// folder, else homeDir/Desktop. Empty when `homeDir` is blank.
std::string ResolveLinuxDesktopDir(std::string_view homeDir, std::string_view configDir);

}  // namespace corvane::system
