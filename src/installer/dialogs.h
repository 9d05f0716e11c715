// Asking and telling the user through zenity, kdialog or the terminal. In a
// graphical session zenity is used, else kdialog, otherwise the terminal; the
// choice is made on every call, and a chosen program that fails is not
// replaced by another means.
#pragma once

#include <string_view>

namespace corvane::installer {

// True when DISPLAY or WAYLAND_DISPLAY holds more than white space.
bool hasGraphicalSession();

// Asks whether to install; true when the user agreed (dialog exit status 0,
// or on the terminal an empty answer, "s", "sim", "y" or "yes").
bool showWelcome();

// Shows a message and returns once it was shown or dismissed.
void showNotice(std::string_view title, std::string_view content);

}  // namespace corvane::installer
