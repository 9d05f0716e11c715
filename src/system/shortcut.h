// Application-menu entry and desktop shortcut for any program.
#pragma once

#include <string_view>

#include "common/error.h"

namespace corvane::system {

// Validates the request and writes the menu entry
// ~/.local/share/applications/corvane-monitor.desktop (with an uninstall
// action when "uninstall-corvane" sits beside the target) and a copy without
// the action on the desktop. Fails with "nome de atalho invalido" (blank name
// or one holding \ / : * ? " < > |), "destino de atalho invalido" (target not
// absolute), "localizar pasta do usuario: %w" (no home folder) or an error of
// createLinuxShortcutsInHome.
Error CreateDesktopShortcut(std::string_view name, std::string_view target,
                            std::string_view description, std::string_view iconPath);

// The worker behind CreateDesktopShortcut, for given home and configuration
// folders; `name` and `target` arrive trimmed. Fails only while making the
// menu entry ("criar pasta de aplicativos: %w", "salvar atalho no menu de
// aplicativos: %w"); the desktop copy and its "gio" trust mark are best
// effort.
Error createLinuxShortcutsInHome(std::string_view homeDir, std::string_view configDir,
                                 std::string_view name, std::string_view target,
                                 std::string_view description, std::string_view iconPath);

}  // namespace corvane::system
