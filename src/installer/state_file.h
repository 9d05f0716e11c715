// The monitor's "state.json": the installer records the start-up preference
// there and keeps everything else the monitor stored.
#pragma once

#include "common/error.h"

namespace corvane::installer {

// Sets "startWithSystem" to `enabled`, "startupConfigured" to true and
// "desktopSetupVersion" to 1 in the "settings" object of
// <config>/Corvane/state.json (moving a former <config>/Lumoret folder there
// first) and rewrites the file in its normal form. Fails with the home-folder
// lookup's error, "falha ao migrar dados do Lumoret para Corvane: %w",
// "state.json existente e invalido: %w" or a file error; the old file is
// then left as it was.
Error saveStartupPreference(bool enabled);

}  // namespace corvane::installer
