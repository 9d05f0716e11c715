#include "installer/dialogs.h"

namespace corvane::installer {
// Minimal until the dialog work lands.
bool hasGraphicalSession() { return false; }
bool showWelcome() { return false; }
void showNotice(std::string_view, std::string_view) {}
}  // namespace corvane::installer
