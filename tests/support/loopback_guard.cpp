/*
 * Works out which state.json a program would read under a given environment and looks through its
 * device list for addresses outside this machine. The path comes from the environment entries
 * handed in, not from those of the test process. A file that gives no list passes, and otherwise
 * the first offending string is named in the failure. The check sees the file as it is at that
 * moment, so it belongs right before the start, after the last change to the file.
 */
#include "loopback_guard.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/files.h"
#include "common/paths.h"
#include "common/state/state_file.h"
#include "common/text.h"

namespace corvane::testing {
namespace {

namespace json = state::json;

// The character after the name must be "=", so "HOMEDIR=/x" is not taken for HOME. With repeated
// entries the last one counts, and a missing variable looks the same as an empty one.
std::string variable(const std::vector<std::string>& env, std::string_view name) {
    std::string value;
    for (const auto& entry : env) {
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            value = entry.substr(name.size() + 1);
        }
    }
    return value;
}

// The agent's own rule (state::configBase) applied to `env`.
std::string statePathFor(const std::vector<std::string>& env) {
    const std::string config = variable(env, "XDG_CONFIG_HOME");
    // A blank or relative XDG_CONFIG_HOME is passed over in favour of HOME.
    if (!text::isBlank(config) && paths::isAbsolute(config)) return paths::join({config, "Corvane", "state.json"});
    const std::string home = variable(env, "HOME");
    // An empty path means there is no file to check, which devicesStayOnLoopback() lets pass.
    if (text::isBlank(home)) return "";
    return paths::join({home, ".config", "Corvane", "state.json"});
}

// Gives two answers: `literal` tells whether the text is an IP address at all, the result whether
// it is a loopback one. A caller needs both, since false alone also covers names. Brackets are
// taken off first, so "[::1]" is read as "::1".
bool isLoopbackLiteral(const std::string& s, bool& literal) {
    std::string bare = s;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, bare.c_str(), bytes) == 1) {
        literal = true;
        return bytes[0] == 127;
    }
    if (::inet_pton(AF_INET6, bare.c_str(), bytes) == 1) {
        literal = true;
        static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        return std::memcmp(bytes, kLoopback, 16) == 0 || (std::memcmp(bytes, kMapped, 12) == 0 && bytes[12] == 127);
    }
    literal = false;
    return false;
}

// The first string under `value` that would take the agent off this machine.
std::optional<std::string> offending(const json::Value& value, bool isHost) {
    if (const auto* s = std::get_if<std::string>(&value.data)) {
        bool literal = false;
        const bool loopback = isLoopbackLiteral(std::string(text::trimSpace(*s)), literal);
        if (literal ? !loopback : (isHost && text::trimSpace(*s) != "localhost")) return *s;
        return std::nullopt;
    }
    if (const auto* array = std::get_if<json::Value::Array>(&value.data)) {
        for (const auto& item : *array) {
            if (auto found = offending(item, false)) return found;
        }
    }
    if (const auto* object = std::get_if<json::Value::Object>(&value.data)) {
        for (const auto& member : *object) {
            // The key is passed down because the string itself does not tell whether it is meant
            // as a host.
            if (auto found = offending(member.value, member.key == "host")) return found;
        }
    }
    return std::nullopt;
}

}  // namespace

::testing::AssertionResult devicesStayOnLoopback(const std::vector<std::string>& env) {
    const std::string path = statePathFor(env);
    if (path.empty()) return ::testing::AssertionSuccess();
    // What the agent cannot read (missing, not a regular file, a path too
    // long, no permission: the same for the agent, which runs as us) gives
    // it an empty list.
    struct stat st {};
    // stat() follows symbolic links, so a link to a regular file is checked by its target.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ::testing::AssertionSuccess();
    const auto content = files::readFile(path);
    if (!content) return ::testing::AssertionSuccess();
    const auto state = state::parseContent(*content);
    // An invalid file gives the agent an empty list.
    if (!state) return ::testing::AssertionSuccess();
    const json::Value* devices = json::find(state->object(), "devices");
    if (devices == nullptr) return ::testing::AssertionSuccess();
    if (auto found = offending(*devices, false)) {
        return ::testing::AssertionFailure() << path << " lists \"" << *found
                                             << "\", which is not a loopback address: the agent would contact it";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult mayStart(const std::string& path, const std::vector<std::string>& env) {
    // Goes by the last part of the path, so the folder a program was installed to does not matter.
    if (!paths::baseName(path).starts_with("corvane-")) return ::testing::AssertionSuccess();
    return devicesStayOnLoopback(env);
}

}  // namespace corvane::testing
