// The XDG user-directories file "user-dirs.dirs", as far as the desktop
// folder lookup reads it. Internal to the system package.
#pragma once

#include <string>
#include <string_view>

namespace corvane::system {

// The value of the first XDG_DESKTOP_DIR line of `content` (comments
// skipped, blanks and quotes around the value removed) that is absolute once
// $HOME and ${HOME} are replaced by `homeDir`, cleaned; "" when no line is.
std::string desktopDirFromUserDirs(std::string_view content, std::string_view homeDir);

}  // namespace corvane::system
