#include "installer/state_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/env_dirs.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "installer/atomic_write.h"
#include "installer/state_json.h"

namespace corvane::installer {
namespace {

Expected<std::string> configBase() {
    // The lookup makes "<HOME>/.config" of any HOME; of a blank one that is a
    // folder of blanks below the working folder, so only an absolute value counts.
    if (auto config = env::userConfigDir(); config && !text::isBlank(*config) && paths::isAbsolute(*config)) {
        return std::move(*config);
    }
    auto home = env::homeDir();
    if (!home) return fail(home.error());
    if (text::isBlank(*home)) return fail(Error::message("$HOME is not defined"));
    return paths::join({*home, ".config"});
}

// Moves the folder of the product's former name to the current name, once:
// only while the current folder does not exist.
Error migrateLegacyFolder(const std::string& appDir, const std::string& legacyDir) {
    struct stat st {};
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

Expected<json::Value> readState(const std::string& statePath) {
    json::Value state;
    state.data.emplace<json::Value::Object>();
    const auto content = files::readFile(statePath);
    if (!content) {
        if (content.error().is(std::errc::no_such_file_or_directory)) return state;
        return fail(content.error());
    }
    auto parsed = json::parse(*content);
    if (!parsed) return fail(Error::wrap("state.json existente e invalido: %w", parsed.error()));
    // A file holding just null holds no data: it counts as an empty state.
    if (std::holds_alternative<std::nullptr_t>(parsed->data)) return state;
    if (!parsed->isObject()) {
        return fail(Error::wrap("state.json existente e invalido: %w",
                                Error::message("the top-level value is not an object")));
    }
    return std::move(*parsed);
}

json::Value boolean(bool b) {
    json::Value v;
    v.data.emplace<bool>(b);
    return v;
}

}  // namespace

Error saveStartupPreference(bool enabled) {
    const auto base = configBase();
    if (!base) return base.error();
    const std::string appDir = paths::join({*base, "Corvane"});
    const std::string statePath = paths::join({appDir, "state.json"});
    if (Error err = migrateLegacyFolder(appDir, paths::join({*base, "Lumoret"}))) return err;
    if (Error err = files::makeDirs(appDir, 0700)) return err;

    auto state = readState(statePath);
    if (!state) return state.error();
    json::Value::Object& top = state->object();
    json::Value settings;
    if (json::Value* old = json::find(top, "settings"); old != nullptr && old->isObject()) {
        settings = std::move(*old);
    } else {
        settings.data.emplace<json::Value::Object>();
    }
    json::set(settings.object(), "startWithSystem", boolean(enabled));
    json::set(settings.object(), "startupConfigured", boolean(true));
    json::Value version;
    version.data.emplace<double>(1.0);
    json::set(settings.object(), "desktopSetupVersion", std::move(version));
    json::set(top, "settings", std::move(settings));

    const auto encoded = json::format(*state);
    if (!encoded) return encoded.error();
    return writeAtomic(statePath, *encoded, 0600);
}

}  // namespace corvane::installer
