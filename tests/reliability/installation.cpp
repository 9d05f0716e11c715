/*
 * Builds the installations the reliability tests run against and judges what a run did to them. A
 * Sandbox runs the previous installer, writes the caller's state.json over the result and copies
 * the home folder to saved-home; restorePrevious rebuilds the home folder from that copy, so
 * makePrevious has to come first. Judging compares either bytes, with known contents cached for
 * the life of the process, or parsed JSON, member by member.
 */
#include "installation.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/state/state_json.h"
#include "test_env.h"

namespace corvane::reliability {
namespace {

namespace fs = std::filesystem;
namespace json = corvane::state::json;

// Links stay links: the command links in ~/.local/bin point into the home folder.
constexpr auto kCopyTree = fs::copy_options::recursive | fs::copy_options::copy_symlinks;

// The map copies the path's text as its key, so logo() may pass a temporary string. References
// into a std::map survive later insertions, so a caller can hold several results at once.
const std::string& fileContent(const char* path) {
    static std::map<std::string, std::string> cache;
    auto it = cache.find(path);
    if (it == cache.end()) it = cache.emplace(path, corvane::testing::readFile(path)).first;
    return it->second;
}

bool isStartupKey(std::string_view key) {
    return key == "startWithSystem" || key == "startupConfigured" || key == "desktopSetupVersion";
}

// Values are compared through this text, so two spellings that format alike count as equal.
std::string formatted(const json::Value& v) {
    auto text = json::format(v);
    return text ? *text : "(unformattable: " + text.error().text() + ")";
}

const json::Value* member(const json::Value::Object& object, std::string_view key) {
    for (const json::Member& m : object) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

}  // namespace

const char* versionName(Version v) {
    switch (v) {
        case Version::previous: return "previous";
        case Version::current: return "new";
        case Version::missing: return "missing";
        case Version::other: return "other";
    }
    return "?";
}

// A file that cannot be opened counts as missing, whatever the reason. `previous` is compared
// first, so it wins if both contents are the same.
Version classify(const std::string& path, const std::string& previous, const std::string& current) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Version::missing;
    std::ostringstream content;
    // An empty file inserts nothing and sets failbit on `content`, yet str() still returns an
    // empty string to compare.
    content << in.rdbuf();
    const std::string data = content.str();
    if (data == previous) return Version::previous;
    if (data == current) return Version::current;
    return Version::other;
}

std::string agentState() {
    return R"({"zeta":[1.0,2.5,1e-7,"fim"],"devices":[{"id":"antminer-s19-01","ip":"127.0.5.50",)"
           R"("hashrate":110.5,"tags":["rack-2","<quente>"]},{"id":"whatsminer-m30","ip":"127.0.5.51",)"
           R"("pool":{"url":"stratum+tcp://pool.example:3333","worker":"w1"}}],)"
           R"("settings":{"theme":"escuro","refreshSeconds":15,"startWithSystem":false,"idioma":"pt-BR"},)"
           R"("alerts":{"temperatureC":85,"email":null,"note":"Área \u00e9 \"quente\""}})";
}

::testing::AssertionResult keepsAgentMembers(const std::string& after, const std::string& before) {
    auto parsedAfter = json::parse(after);
    if (!parsedAfter) {
        return ::testing::AssertionFailure() << "does not parse: " << parsedAfter.error().text();
    }
    if (!parsedAfter->isObject()) return ::testing::AssertionFailure() << "is not an object";
    auto parsedBefore = json::parse(before);
    if (!parsedBefore || !parsedBefore->isObject()) {
        return ::testing::AssertionFailure() << "the earlier state does not parse";
    }
    const json::Value::Object& now = parsedAfter->object();
    // Walks only the earlier members, so ones that the installer added are accepted.
    for (const json::Member& m : parsedBefore->object()) {
        const json::Value* kept = member(now, m.key);
        if (kept == nullptr) return ::testing::AssertionFailure() << "member \"" << m.key << "\" is gone";
        if (m.key != "settings" || !m.value.isObject()) {
            if (formatted(*kept) != formatted(m.value)) {
                return ::testing::AssertionFailure()
                       << "member \"" << m.key << "\" changed to " << formatted(*kept);
            }
            continue;
        }
        if (!kept->isObject()) return ::testing::AssertionFailure() << "\"settings\" is no object any more";
        for (const json::Member& s : m.value.object()) {
            const json::Value* setting = member(kept->object(), s.key);
            if (setting == nullptr) {
                return ::testing::AssertionFailure() << "setting \"" << s.key << "\" is gone";
            }
            // startWithSystem may go from false to true, but the null check above still demands
            // that it exists; a changed theme fails.
            if (!isStartupKey(s.key) && formatted(*setting) != formatted(s.value)) {
                return ::testing::AssertionFailure() << "setting \"" << s.key << "\" changed";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

Sandbox::Sandbox(std::string root) : root_(std::move(root)) {
    for (const std::string& dir : {home(), tmp(), bin()}) corvane::testing::makeDirs(dir);
}

std::vector<std::string> Sandbox::env() const {
    return {"HOME=" + home(), "TMPDIR=" + tmp(), "PATH=" + bin()};
}

Launch Sandbox::install(const std::string& installer) const {
    return Launch{.program = installer, .args = {"--silent"}, .env = env(), .workingDir = root_};
}

void Sandbox::makePrevious(const std::string& state) {
    const Outcome made = runInstaller(install(CORVANE_INSTALLER_PREVIOUS));
    // Processes the installer left behind could otherwise still change the home folder while it is
    // being copied.
    settleAdopted(std::chrono::seconds(5));
    ASSERT_TRUE(made.exited && made.exitCode == 0) << "previous install: " << made.err;
    ASSERT_EQ(classify(executable(), previousExecutable(), currentExecutable()), Version::previous);
    corvane::testing::writeFile(statePath(), state, 0600);
    previousState_ = state;
    std::error_code ec;
    // kCopyTree has no overwrite option, so copying onto the files of an earlier saved-home would
    // fail.
    fs::remove_all(root_ + "/saved-home", ec);
    fs::copy(home(), root_ + "/saved-home", kCopyTree, ec);
    ASSERT_FALSE(ec) << "saving the previous installation: " << ec.message();
}

void Sandbox::restorePrevious() {
    std::error_code ec;
    // Removing the folder first also drops files that a run added, which copying back would leave
    // in place.
    fs::remove_all(home(), ec);
    ASSERT_FALSE(ec) << "removing " << home() << ": " << ec.message();
    fs::copy(root_ + "/saved-home", home(), kCopyTree, ec);
    ASSERT_FALSE(ec) << "restoring the previous installation: " << ec.message();
}

std::vector<std::string> Sandbox::leftoverTemporaries() const {
    std::vector<std::string> found;
    for (const std::string& dir : {installDir(), stateDir()}) {
        std::error_code ec;
        // A folder that does not exist sets ec and gives an empty range, so it counts as having no
        // leftovers. Subfolders are not searched.
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            if (entry.path().extension() == ".new") found.push_back(entry.path());
        }
    }
    return found;
}

const std::string& previousExecutable() { return fileContent(CORVANE_PREVIOUS_AGENT); }
const std::string& currentExecutable() { return fileContent(CORVANE_FAKE_AGENT); }
const std::string& previousInstaller() { return fileContent(CORVANE_INSTALLER_PREVIOUS); }
const std::string& currentInstaller() { return fileContent(CORVANE_INSTALLER_FAKE); }
const std::string& logo() { return fileContent((std::string(CORVANE_SOURCE_DIR) + "/resources/logo.png").c_str()); }

}  // namespace corvane::reliability
