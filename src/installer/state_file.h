// The monitor's "state.json": the installer records the start-up preference
// there and keeps everything else the monitor stored.
#pragma once

#include "common/error.h"

namespace corvane::installer {

Error saveStartupPreference(bool enabled);

}  // namespace corvane::installer
