// Command links in ~/.local/bin.
#pragma once

#include <string_view>

namespace corvane::installer {

// Links "corvane-monitor" and "uninstall-corvane" in ~/.local/bin to the
// given paths, verbatim; best effort.
void ensureLocalBinLinks(std::string_view appPath, std::string_view uninstallerPath);

// Removes both links; best effort.
void removeLocalBinLinks();

}  // namespace corvane::installer
