#include "installer/entry.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "installer/command_line.h"
#include "installer/dialogs.h"
#include "installer/install.h"
#include "installer/launch.h"
#include "installer/reporters.h"
#include "installer/uninstall.h"
#include "installer/web/session.h"

namespace corvane::installer {
namespace {

int runUninstall(bool silent) {
    if (Error err = uninstall()) {
        if (!silent) showNotice("Não foi possível desinstalar o Corvane", err.text());
        return installerFailure;
    }
    if (!silent) {
        showNotice("Corvane Monitor desinstalado",
                   "Os dados de monitoramento foram preservados neste computador.");
    }
    return 0;
}

int runSilentInstall() {
    if (Error err = install(silentReporter())) {
        const std::string line = "Erro na instalacao: " + err.text() + "\n";
        (void)files::writeAll(STDERR_FILENO, {line.data(), line.size()}, "standard error");
        return installerFailure;
    }
    launchInstalledApp(false);
    return 0;
}

int runInteractiveInstall() {
    if (web::runWebViewInstaller()) return 0;
    if (!showWelcome()) return 0;
    if (Error err = install(showInstallationProgress())) {
        showNotice("Não foi possível concluir a instalação", err.text());
        return installerFailure;
    }
    launchInstalledApp(true);
    showCompletion();
    return 0;
}

}  // namespace

int runInstaller(int argc, char** argv) {
    if (argc >= 3 && text::equalFold(argv[1], kCleanupMarker)) {
        cleanupInstallation(argv[2]);
        return 0;
    }
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const commandLineOptions options = parseCommandLine(args);
    if (options.uninstall) return runUninstall(options.silent);
    if (options.silent) return runSilentInstall();
    return runInteractiveInstall();
}

}  // namespace corvane::installer
