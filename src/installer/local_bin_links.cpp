#include "installer/local_bin_links.h"

namespace corvane::installer {
// Minimal until the desktop-integration work lands.
void ensureLocalBinLinks(std::string_view, std::string_view) {}
void removeLocalBinLinks() {}
}  // namespace corvane::installer
