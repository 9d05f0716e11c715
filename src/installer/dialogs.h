// Asking and telling the user through zenity, kdialog or the terminal.
#pragma once

#include <string_view>

namespace corvane::installer {

// True when DISPLAY or WAYLAND_DISPLAY holds more than white space.
bool hasGraphicalSession();

// Asks whether to install; true when the user agreed.
bool showWelcome();

// Shows a message and returns once it was shown or dismissed.
void showNotice(std::string_view title, std::string_view content);

}  // namespace corvane::installer
