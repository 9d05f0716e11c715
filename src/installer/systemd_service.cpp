#include "installer/systemd_service.h"

namespace corvane::installer {
// Minimal until the start-up work lands.
void configureSystemdUserService(std::string_view) {}
void removeSystemdUserService() {}
}  // namespace corvane::installer
