/*
 * Records the start-up preference in three steps: move the former folder, make the current one
 * private, update the state file. The move has to come first, because it is skipped once the
 * current folder exists, and the update must see the moved data.
 */
#include "installer/state_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "common/files.h"
#include "common/paths.h"
#include "common/private_dir.h"
#include "common/state/settings.h"
#include "common/state/state_file.h"
#include "common/state/state_json.h"

namespace corvane::installer {
namespace {

namespace json = state::json;

// Moves the folder of the product's former name to the current name, once:
// only while the current folder does not exist.
Error migrateLegacyFolder(const std::string& appDir, const std::string& legacyDir) {
    struct stat st {};
    // Any existing entry blocks the move, and so does an error other than ENOENT, which leaves
    // open whether the current folder exists. Both count as success here.
    if (::stat(appDir.c_str(), &st) == 0 || errno != ENOENT) return {};
    if (::stat(legacyDir.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return Error::fromErrno(errno, "stat " + legacyDir);
    }
    if (!S_ISDIR(st.st_mode)) return {};
    if (::rename(legacyDir.c_str(), appDir.c_str()) != 0) {
        return Error::wrap("falha ao migrar dados do Lumoret para Corvane: %w",
                           Error::fromErrno(errno, "rename " + legacyDir + " " + appDir));
    }
    return {};
}

}  // namespace

Error saveStartupPreference(bool enabled) {
    const auto statePath = state::statePath();
    if (!statePath) return statePath.error();
    const std::string appDir = paths::dirName(*statePath);
    // For ".../Corvane/state.json" the former folder is the sibling ".../Lumoret".
    if (Error err = migrateLegacyFolder(appDir, paths::join({paths::dirName(appDir), "Lumoret"}))) return err;
    if (Error err = files::makePrivateDir(appDir)) return err;

    const auto updated = state::update(*statePath, [enabled](json::Value::Object& top) {
        // The edit works in place on the parsed top-level object, so entries it does not touch
        // stay in it.
        state::writeStartupRecord(state::settingsObject(top), enabled);
        return Error{};
    });
    return updated ? Error{} : updated.error();
}

}  // namespace corvane::installer
