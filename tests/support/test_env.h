// Scoped temporary folders and environments for tests. Nothing a test does
// may reach the real home folder or the real desktop programs.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::testing {

// A fresh folder under the system's temporary folder, removed with all its
// content when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const;

private:
    std::string path_;
};

// Sets and unsets environment variables; restores every touched variable
// when it goes away.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

// A test whose HOME, TMPDIR and PATH point into a temporary folder:
//   root/home  HOME (created)
//   root/tmp   TMPDIR (created)
//   root/bin   the only PATH entry (created; put fake programs here)
// XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, DISPLAY and
// WAYLAND_DISPLAY are unset.
class IsolatedHomeTest : public ::testing::Test {
protected:
    IsolatedHomeTest();
    std::string home() const { return root_ / "home"; }
    std::string tmp() const { return root_ / "tmp"; }
    std::string bin() const { return root_ / "bin"; }
    const TempDir& root() const { return root_; }
    ScopedEnv& env() { return env_; }

private:
    TempDir root_;
    ScopedEnv env_;
};

// File helpers for assertions; they fail the test on I/O errors.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view data, mode_t mode = 0644);
void makeDirs(const std::string& path, mode_t mode = 0755);
bool exists(const std::string& path);       // links not followed
mode_t fileMode(const std::string& path);   // permission bits, links not followed
std::string linkTarget(const std::string& path);
bool isLink(const std::string& path);        // a symbolic link, whatever it points to
// The names in folder `dir` but "." and ".."; empty when it cannot be read.
std::set<std::string> entryNames(const std::string& dir);

// A whole number a run may be widened or repeated with (a seed, a count of
// kills or pairs): the variable's value, or `fallback` when it is unset or empty.
std::uint64_t numberFromEnv(const char* name, std::uint64_t fallback);

}  // namespace corvane::testing
