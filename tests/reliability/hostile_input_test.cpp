// The real installer against environments and command lines that users and
// their desktops do produce, however odd: folder variables holding shell
// characters, newlines, bytes that are not UTF-8, "..", relative or blank
// values, values far beyond the system's path limits; a huge PATH with
// relative entries; thousands of arguments. It must never crash or hang, must
// install or fail with exit status 1 and one clear line, and must write
// nothing outside the folders the case names: the sandbox folder around
// them, and the working folder it runs in, are compared before and after.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include "installation.h"
#include "installer_runs.h"
#include "test_env.h"
#include "tree_snapshot.h"

#include "common/paths.h"

namespace corvane::reliability {
namespace {

using namespace std::chrono_literals;

// Every character a shell or a desktop file would treat specially, a
// newline and a tab, ".." inside a name and bytes that are not UTF-8.
const std::string kOdd = "sp ace \"dq\" 'sq' $HOME ${HOME} `true` $(true) \t tab \n nl ..x \xff\xfe end";

struct CaseSetup {
    std::string sandbox;  // everything the case uses lies below it
    std::string work;     // the installer's working folder, empty unless the case fills it
    std::map<std::string, std::optional<std::string>> env{{"HOME", ""}, {"TMPDIR", ""}, {"PATH", ""}};
    std::vector<std::string> args{"--silent"};
    // Where the run may add, change or remove anything. HOME, TMPDIR and the
    // XDG folders of the environment are added when absolute.
    std::vector<std::string> allowed;
    bool installFirst = false;  // install with the same environment before the run (for uninstalls)

    std::string operator/(std::string_view name) const { return sandbox + "/" + std::string(name); }
    void set(const std::string& name, std::string value) { env[name] = std::move(value); }
    void unset(const std::string& name) { env[name] = std::nullopt; }
};

enum class Output {
    silent,     // exit 0: nothing at all; exit 1: exactly one "Erro na instalacao: " line
    unchecked,  // notices and prompts of the other modes
};

struct HostileCase {
    const char* name;
    void (*prepare)(CaseSetup&);
    int exitCode;
    const char* errorPart;    // exit 1 of a silent install: part of its error line
    const char* installedAt;  // exit 0 of an install: the installation folder, below the sandbox;
                              // of an uninstall: the folder that must be gone
    Output output = Output::silent;
};

std::string repeated(std::string_view piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

// 50 components of 99 bytes: 5,000 bytes, beyond PATH_MAX.
std::string fiveThousandBytes() {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "/" + std::string(99, static_cast<char>('a' + i % 26));
    return s;
}

const HostileCase kCases[] = {
    {"HomeWithShellCharacters", [](CaseSetup& s) { s.set("HOME", s / ("home " + kOdd)); }, 0, nullptr,
     "@HOME/.local/share/corvane-monitor"},
    {"HomeNotUtf8", [](CaseSetup& s) { s.set("HOME", s / "h\xff\xfe\xc3(\xed\xa0\x80"); }, 0, nullptr,
     "@HOME/.local/share/corvane-monitor"},
    // Folder paths are cleaned lexically: the install goes to sandbox/a/home,
    // and sandbox/a/b must not appear.
    {"HomeWithDotDot", [](CaseSetup& s) { s.set("HOME", s / "a/b/../home"); }, 0, nullptr,
     "a/home/.local/share/corvane-monitor"},
    {"XdgFoldersWithShellCharacters",
     [](CaseSetup& s) {
         s.set("XDG_DATA_HOME", s / ("data " + kOdd));
         s.set("XDG_CONFIG_HOME", s / ("config " + kOdd));
     },
     0, nullptr, "@XDG_DATA_HOME/corvane-monitor"},
    // Relative XDG folders are ignored, with or without blanks around them.
    {"RelativeXdgFoldersAreIgnored",
     [](CaseSetup& s) {
         s.set("XDG_DATA_HOME", "  $HOME/data  ");
         s.set("XDG_CONFIG_HOME", "$HOME/config");
     },
     0, nullptr, "home/.local/share/corvane-monitor"},
    // Without HOME the files go to TMPDIR; the shortcuts then need a home folder.
    {"TmpdirWithShellCharactersWithoutHome",
     [](CaseSetup& s) {
         s.unset("HOME");
         s.set("TMPDIR", s / ("tmp " + kOdd));
         s.set("XDG_CONFIG_HOME", s / "config");
     },
     1, "$HOME is not defined", nullptr},
    // A blank HOME counts as no home folder: nothing may land in a folder
    // named by the blanks below the working folder.
    {"BlankHome", [](CaseSetup& s) { s.set("HOME", " \t "); }, 1, "$HOME is not defined", nullptr},
    {"Home5000Bytes", [](CaseSetup& s) { s.set("HOME", s.sandbox + fiveThousandBytes()); }, 1,
     "File name too long", nullptr},
    {"HomeComponentOf300Bytes", [](CaseSetup& s) { s.set("HOME", s / std::string(300, 'c')); }, 1,
     "File name too long", nullptr},
    {"Home100000BytesOfShortComponents", [](CaseSetup& s) { s.set("HOME", s / repeated("a/", 50000)); }, 1,
     "File name too long", nullptr},
    {"XdgDataHome100000Bytes", [](CaseSetup& s) { s.set("XDG_DATA_HOME", s / repeated("x/", 50000)); }, 1,
     "File name too long", nullptr},
    {"XdgConfigHome100000Bytes", [](CaseSetup& s) { s.set("XDG_CONFIG_HOME", s / repeated("c/", 50000)); }, 1,
     "File name too long", nullptr},
    {"Tmpdir100000BytesWithoutHome",
     [](CaseSetup& s) {
         s.unset("HOME");
         s.set("TMPDIR", s / repeated("t/", 50000));
     },
     1, "File name too long", nullptr},
    // The path in the error holds a newline, shown as "\n": the error stays one line.
    {"HomeWithNewlineTooLong",
     [](CaseSetup& s) { s.set("HOME", s / ("line\nbreak/" + std::string(300, 'c'))); }, 1,
     "line\\nbreak/ccc", nullptr},
    // HOME is used as it is, so a relative HOME is a folder below the working
    // folder: that is where this install writes, and it stops when the start
    // with the session needs an absolute path. "$HOME" is a name, not expanded.
    {"RelativeHomeNamedDollarHome",
     [](CaseSetup& s) {
         s.set("HOME", "$HOME");
         s.allowed.push_back(s.work + "/$HOME");
     },
     1, "caminho do executavel invalido para inicializacao automatica", nullptr},
    {"LongPathOfMissingFolders",
     [](CaseSetup& s) {
         std::string path;
         for (int i = 0; i < 4000; ++i) path += "/nonexistent-corvane/p-" + std::to_string(10000 + i) + ":";
         s.set("PATH", path + s.env["PATH"].value());
     },
     0, nullptr, "home/.local/share/corvane-monitor"},
    // Programs found through relative PATH entries (an empty entry, ".",
    // "tools") never run: traps in the working folder would leave a mark.
    {"RelativePathEntriesNeverRun",
     [](CaseSetup& s) {
         const std::string trap = "#!/bin/sh\n: > '" + (s / "trap-ran") + "'\n";
         for (const char* name : {"systemctl", "gio", "tools/systemctl", "tools/gio"}) {
             corvane::testing::makeDirs(std::filesystem::path(s.work + "/" + name).parent_path());
             corvane::testing::writeFile(s.work + "/" + name, trap, 0755);
         }
         s.set("PATH", "::.:tools:" + s.env["PATH"].value());
     },
     0, nullptr, "home/.local/share/corvane-monitor"},
    {"TwentyThousandArguments",
     [](CaseSetup& s) {
         s.args.clear();
         for (int i = 0; i < 20000; ++i) s.args.push_back("--not-an-option-" + std::to_string(i));
         s.args.push_back("--silent");
     },
     0, nullptr, "home/.local/share/corvane-monitor"},
    {"ArgumentsNotUtf8",
     [](CaseSetup& s) {
         // A lone lead byte, a cut sequence, an encoded surrogate, a code point beyond U+10FFFF.
         s.args = {"\xff--silent", "--sil\xc3" "ent", "\xc3\x28", "\xed\xa0\x80", "\xf4\x90\x80\x80", "/S"};
     },
     0, nullptr, "home/.local/share/corvane-monitor"},
    // No recognised option: the interactive install. Without a display it
    // asks on the terminal, where the end of input (standard input is the
    // null device) counts as yes.
    {"OnlyUnknownArgumentsInstallInteractively",
     [](CaseSetup& s) { s.args = {"\xff\xfe", "--silent=\xff", "-s", std::string(100000, 'x')}; }, 0, nullptr,
     "home/.local/share/corvane-monitor", Output::unchecked},
    {"SilentUninstallWithShellCharactersHome",
     [](CaseSetup& s) {
         s.set("HOME", s / ("home " + kOdd));
         s.args = {"--uninstall", "--silent"};
         s.installFirst = true;
     },
     0, nullptr, "@HOME/.local/share/corvane-monitor"},
    {"UninstallWith100000ByteHome",
     [](CaseSetup& s) {
         s.set("HOME", s / repeated("a/", 50000));
         s.args = {"/UNINSTALL", "-y"};
     },
     0, nullptr, nullptr},
    {"UninstallWithArgumentsNotUtf8",
     [](CaseSetup& s) {
         s.args = {"\xff", " --UnInstall\t", "\xc3"};
         s.installFirst = true;
     },
     0, nullptr, "home/.local/share/corvane-monitor", Output::unchecked},
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

bool isBelow(const std::string& path, const std::string& root) {
    return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

class HostileInput : public ::testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override { adoptOrphans(); }
    void TearDown() override { settleAdopted(10s); }

    std::vector<std::string> environment(const CaseSetup& s) const {
        std::vector<std::string> env;
        for (const auto& [name, value] : s.env) {
            if (value) env.push_back(name + "=" + *value);
        }
        return env;
    }
    // "@NAME/rest" names a folder below the value of NAME; else below the sandbox.
    std::string resolve(const CaseSetup& s, const std::string& where) const {
        if (!where.starts_with('@')) return s / where;
        const auto slash = where.find('/');
        const std::string base = s.env.at(where.substr(1, slash - 1)).value_or("");
        return paths::join({base, std::string_view(where).substr(slash)});
    }

    corvane::testing::TempDir root_;
};

TEST_P(HostileInput, NeitherCrashesNorHangsAndWritesOnlyWhereItMay) {
    const HostileCase& c = GetParam();
    CaseSetup s;
    s.sandbox = root_ / "sandbox";
    s.work = s / "work";
    for (const char* dir : {"home", "tmp", "bin", "work"}) corvane::testing::makeDirs(s / dir);
    s.env["HOME"] = s / "home";
    s.env["TMPDIR"] = s / "tmp";
    s.env["PATH"] = s / "bin";
    c.prepare(s);
    for (const char* name : {"HOME", "TMPDIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
        const auto it = s.env.find(name);
        if (it != s.env.end() && it->second && paths::isAbsolute(*it->second)) {
            s.allowed.push_back(paths::clean(*it->second));
        }
    }

    const Launch launch{
        .program = CORVANE_INSTALLER_FAKE, .args = s.args, .env = environment(s), .workingDir = s.work};
    if (s.installFirst) {
        Launch install = launch;
        install.args = {"--silent"};
        const Outcome installed = runInstaller(install);
        settleAdopted(10s);
        ASSERT_TRUE(installed.exited && installed.exitCode == 0) << installed.err;
    }

    const auto before = snapshotTree(s.sandbox);
    const Outcome o = runInstaller(launch, 30s);
    // The uninstall's cleanup copy works on after the uninstaller has ended.
    settleAdopted(10s);
    const auto after = snapshotTree(s.sandbox);

    EXPECT_FALSE(o.timedOut) << "still running after 30 s";
    EXPECT_EQ(o.signal, 0) << "ended by signal " << o.signal;
    EXPECT_TRUE(o.exited && o.exitCode == c.exitCode) << "exit " << o.exitCode << ", stderr: " << o.err;
    if (c.output == Output::silent) {
        EXPECT_EQ(o.out, "");
        if (c.exitCode == 0) {
            EXPECT_EQ(o.err, "");
        } else {
            EXPECT_TRUE(o.err.starts_with("Erro na instalacao: ")) << o.err;
            EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "not one line: " << o.err;
            EXPECT_NE(o.err.find(c.errorPart), std::string::npos) << o.err;
        }
    }
    if (c.installedAt != nullptr) {
        const std::string installDir = resolve(s, c.installedAt);
        if (s.installFirst) {
            EXPECT_FALSE(std::filesystem::exists(installDir)) << "still there: " << installDir;
        } else {
            EXPECT_EQ(classify(installDir + "/corvane-monitor", previousExecutable(), currentExecutable()),
                      Version::current)
                << installDir;
        }
    }

    int outside = 0;
    for (const TreeChange& change : treeChanges(before, after)) {
        bool ok = false;
        for (const std::string& root : s.allowed) {
            // Missing parents of an allowed folder are created too.
            const bool parentOfAllowed = change.what == '+' && isBelow(root, change.path) &&
                                         after.at(change.path).kind == 'd';
            ok = ok || isBelow(change.path, root) || parentOfAllowed;
        }
        if (!ok && outside++ < 10) {
            ADD_FAILURE() << change.what << " " << change.path
                          << (isBelow(change.path, s.work) ? "  (in the working folder)" : "");
        }
    }
    EXPECT_EQ(outside, 0) << "changes outside the allowed folders";
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileInput, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane::reliability
