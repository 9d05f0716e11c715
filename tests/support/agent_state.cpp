/*
 * Derives the state file's path from a given home folder and writes the file there, making its
 * folder first because the file needs it.
 */
#include "agent_state.h"

#include "test_env.h"

namespace corvane::testing {

std::string corvaneConfigDir(const std::string& home) { return home + "/.config/Corvane"; }

std::string stateFilePath(const std::string& home) { return corvaneConfigDir(home) + "/state.json"; }

void writeStateFile(const std::string& home, std::string_view content) {
    makeDirs(corvaneConfigDir(home), 0700);
    writeFile(stateFilePath(home), content, 0600);
}

}  // namespace corvane::testing
