/*
 * Decides from the arguments which of four jobs this run does: deferred cleanup, uninstall, silent
 * install or interactive install. Uninstall and both installs turn an Error into the exit status,
 * while cleanup gives 0. Silent runs show no notices from here; a silent install writes its
 * failure to standard error instead.
 */
#include "installer/entry.h"

#include <unistd.h>

#include <string>
#include <string_view>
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

// The message on one terminal line, whatever it quotes: a path may hold a
// newline or an escape sequence. Control characters become \n, \t or \xNN.
std::string oneLine(std::string_view message) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string line;
    line.reserve(message.size());
    for (const char c : message) {
        // Unsigned, because a plain char may be negative from 0x80 up; the bytes of accented
        // letters would then pass the test below 0x20 and be escaped.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\t') {
            line += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            line += "\\x";
            // High half first, then the low half: 0x1b gives the digits 1 and b.
            line += kHex[byte >> 4];
            line += kHex[byte & 0xf];
        } else {
            line += c;
        }
    }
    return line;
}

int runSilentInstall() {
    if (Error err = install(silentReporter())) {
        const std::string line = "Erro na instalacao: " + oneLine(err.text()) + "\n";
        (void)files::writeAll(STDERR_FILENO, {line.data(), line.size()}, "standard error");
        return installerFailure;
    }
    launchInstalledApp(false);
    return 0;
}

int runInteractiveInstall() {
    // True ends the run here with status 0; false leads on to the dialogs and the install below.
    // Declining the welcome is a normal outcome and gives 0 as well.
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
    // With argc 0 there is no program name to skip, and starting at argv + 1 would put the start
    // of the range behind its end.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const commandLineOptions options = parseCommandLine(args);
    // Tested before `silent`: with both flags set the run uninstalls, and `silent` only mutes the
    // notices.
    if (options.uninstall) return runUninstall(options.silent);
    if (options.silent) return runSilentInstall();
    return runInteractiveInstall();
}

}  // namespace corvane::installer
