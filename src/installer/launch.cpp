/*
 * Composes the monitor's argument list, marks the command for a new session before starting it,
 * and drops the start result.
 */
#include "installer/launch.h"

#include "installer/layout.h"

namespace corvane::installer {

void detachInstallerChildProcess(process::Command& cmd) { cmd.newSession = true; }

void launchInstalledApp(bool openBrowser) {
    process::Command cmd{installedExecutable(), {"--tray"}};
    if (!openBrowser) cmd.args.emplace_back("--no-browser");
    detachInstallerChildProcess(cmd);
    (void)process::start(cmd);
}

}  // namespace corvane::installer
