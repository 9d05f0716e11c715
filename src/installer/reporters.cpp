/*
 * Supplies the two progress callbacks, one printing and one discarding, and the closing notice.
 * The printing one builds the whole line first and hands it over in one call.
 */
#include "installer/reporters.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/files.h"
#include "installer/dialogs.h"

namespace corvane::installer {

ProgressReporter showInstallationProgress() {
    return [](std::int64_t percent, std::string_view detail) {
        char prefix[32];
        // Pads to three places: 5 gives "[  5%] " and 100 gives "[100%] ". Even the longest 64-bit
        // value needs 24 characters, so n stays within the buffer.
        const int n = std::snprintf(prefix, sizeof prefix, "[%3lld%%] ", static_cast<long long>(percent));
        std::string line(prefix, static_cast<std::size_t>(n));
        line.append(detail);
        line.push_back('\n');
        (void)files::writeAll(STDOUT_FILENO, {line.data(), line.size()}, "standard output");
    };
}

ProgressReporter silentReporter() {
    return [](std::int64_t, std::string_view) {};
}

void showCompletion() {
    showNotice("Instalação concluída",
               "O Corvane foi iniciado e está pronto para monitorar seus equipamentos em "
               "http://127.0.0.1:8844.");
}

}  // namespace corvane::installer
