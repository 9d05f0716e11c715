// Command links in ~/.local/bin, so that the monitor and its uninstaller can
// be started by name from a terminal.
#pragma once

#include <string_view>

namespace corvane::installer {

// Replaces whatever is named "corvane-monitor" and "uninstall-corvane" in
// ~/.local/bin (created 0755 when missing) by symbolic links holding the
// given paths verbatim. Best effort: without a home folder nothing happens,
// and a name taken by a non-empty folder is left as it is.
void ensureLocalBinLinks(std::string_view appPath, std::string_view uninstallerPath);

// Removes both names from ~/.local/bin, whatever they are; best effort.
void removeLocalBinLinks();

}  // namespace corvane::installer
