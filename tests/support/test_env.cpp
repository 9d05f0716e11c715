/*
 * Gives a test its own folder tree and environment, and wraps the file calls its assertions use.
 * IsolatedHomeTest combines the two guards: it creates folders under its TempDir, then points
 * variables at them through ScopedEnv. Because root_ is declared before env_, the variables are
 * restored before the folder is removed. Failures are reported with ADD_FAILURE, which marks the
 * test failed but lets it run on.
 */
#include "test_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::testing {

TempDir::TempDir() {
    const char* base = std::getenv("CORVANE_TEST_TMP");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvane-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so `pattern` then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Folders a test made unwritable would stop the removal.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory() follows links, so without the link check chmod could change a folder
        // outside the tree. The mode is set before increment() opens the folder to descend into
        // it.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            ::chmod(it->path().c_str(), 0755);
        }
    }
    ::chmod(path_.c_str(), 0755);
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
        // An empty optional means the variable was not set at all; one set to "" is restored as
        // "".
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

void ScopedEnv::remember(const std::string& name) {
    // Only the first touch is recorded: after set("A", "1") and set("A", "2"), the value from
    // before both comes back.
    if (saved_.count(name) != 0) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

IsolatedHomeTest::IsolatedHomeTest() {
    makeDirs(home());
    makeDirs(tmp());
    makeDirs(bin());
    env_.set("HOME", home());
    env_.set("TMPDIR", tmp());
    env_.set("PATH", bin());
    // Without the XDG variables, programs that follow that convention fall back to folders under
    // HOME.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "DISPLAY",
                             "WAYLAND_DISPLAY"}) {
        env_.unset(name);
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The inner block closes the stream, and so flushes the data, before the mode is set. chmod
// applies `mode` exactly, whatever the umask is.
void writeFile(const std::string& path, std::string_view data, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) {
            ADD_FAILURE() << "cannot write " << path;
            return;
        }
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    ::chmod(path.c_str(), mode);
}

void makeDirs(const std::string& path, mode_t mode) {
    std::error_code ec;
    // A folder that already exists is no error. The mode below goes to the last folder only, not
    // to parents created on the way.
    std::filesystem::create_directories(path, ec);
    if (ec) ADD_FAILURE() << "cannot create " << path << ": " << ec.message();
    ::chmod(path.c_str(), mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

mode_t fileMode(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << "cannot stat " << path;
        return 0;
    }
    // Drops the file type but keeps the setuid, setgid and sticky bits: 0100644 becomes 0644.
    return st.st_mode & 07777;
}

std::string linkTarget(const std::string& path) {
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (n < 0) {
        ADD_FAILURE() << "not a link: " << path;
        return {};
    }
    // readlink writes no terminating null, so the length must come from its result.
    return std::string(buffer, static_cast<std::size_t>(n));
}

bool isLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::set<std::string> entryNames(const std::string& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.insert(entry.path().filename().string());
    return names;
}

std::uint64_t numberFromEnv(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    // Reading stops at the first character that is not a digit, so "12x" gives 12.
    return std::strtoull(value, nullptr, 10);
}

}  // namespace corvane::testing
