// Application-menu entry and desktop shortcut for any program.
#pragma once

#include <string_view>

#include "common/error.h"

namespace corvane::system {

// Validates the request and writes the menu entry (with an uninstall action
// when "uninstall-corvane" sits beside the target) and the desktop copy.
// Fails with a Portuguese message; see the implementation for the cases.
Error CreateDesktopShortcut(std::string_view name, std::string_view target,
                            std::string_view description, std::string_view iconPath);

// The worker behind CreateDesktopShortcut, for given home and configuration
// folders; `name` and `target` arrive trimmed.
Error createLinuxShortcutsInHome(std::string_view homeDir, std::string_view configDir,
                                 std::string_view name, std::string_view target,
                                 std::string_view description, std::string_view iconPath);

}  // namespace corvane::system
