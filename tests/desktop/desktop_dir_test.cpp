/*
 * Checks how the desktop folder is chosen for a given home and config folder. The first absolute
 * XDG_DESKTOP_DIR value in user-dirs.dirs wins; without one, the first of three fixed names that
 * exists as a folder is taken, and ~/Desktop if none does. A table drives most cases, each
 * building its own files below the home folder of the fixture. The tests after it cover what does
 * not fit the table: blank arguments, a separate config folder, links and an odd home path.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "system/desktop_entry.h"
#include "test_env.h"

namespace corvane::system {
namespace {

using corvane::testing::IsolatedHomeTest;
using corvane::testing::makeDirs;
using corvane::testing::writeFile;

struct DesktopDirCase {
    const char* label;
    // No value means that the file is not written at all, which differs from a file without a
    // usable entry.
    std::optional<std::string> userDirs;  // content of ~/.config/user-dirs.dirs
    std::vector<std::string> folders;     // created below the home folder
    std::vector<std::string> plainFiles;  // created below the home folder
    std::string expected;                 // "~" stands for the home folder
};

// gtest finds this through the argument's namespace and prints the label for a case instead of a
// dump of the struct.
void PrintTo(const DesktopDirCase& c, std::ostream* os) { *os << c.label; }

class ResolveLinuxDesktopDirTest : public IsolatedHomeTest,
                                   public ::testing::WithParamInterface<DesktopDirCase> {
protected:
    // "~/Mesa" becomes the home folder plus "/Mesa" and "~" alone the home folder; a path such as
    // /srv/mesa is returned as it is.
    std::string underHome(const std::string& path) const {
        return path.starts_with("~") ? home() + path.substr(1) : path;
    }
};

TEST_P(ResolveLinuxDesktopDirTest, Resolves) {
    const DesktopDirCase& c = GetParam();
    if (c.userDirs) {
        makeDirs(home() + "/.config");
        writeFile(home() + "/.config/user-dirs.dirs", *c.userDirs);
    }
    for (const auto& folder : c.folders) makeDirs(home() + "/" + folder);
    for (const auto& file : c.plainFiles) writeFile(home() + "/" + file, "not a folder");

    // An empty config folder means .config below home, so this call and the next, which names that
    // folder outright, must agree.
    EXPECT_EQ(ResolveLinuxDesktopDir(home(), ""), underHome(c.expected));
    EXPECT_EQ(ResolveLinuxDesktopDir(home(), home() + "/.config"), underHome(c.expected));
}

// Folders are created in a row where they could mislead: the usual-layout row makes Desktop to
// show that the file outranks an existing folder. In the row with only relative or empty values,
// three assignments are rejected in turn and the search falls through to the existing Area de
// Trabalho. The accented letter is spelled as its two UTF-8 bytes, and the r after it ends the hex
// escape.
const DesktopDirCase kDesktopDirCases[] = {
    {"$HOME in double quotes", "XDG_DESKTOP_DIR=\"$HOME/\xC3\x81rea de Trabalho\"\n", {}, {},
     "~/\xC3\x81rea de Trabalho"},
    {"braced ${HOME}", "XDG_DESKTOP_DIR=\"${HOME}/\xC3\x81rea de Trabalho\"\n", {}, {},
     "~/\xC3\x81rea de Trabalho"},
    {"single quotes", "XDG_DESKTOP_DIR='$HOME/\xC3\x81rea de Trabalho'\n", {}, {},
     "~/\xC3\x81rea de Trabalho"},
    {"any mix of quotes on both ends", "XDG_DESKTOP_DIR=\"'\"$HOME/Mesa'\"\n", {}, {}, "~/Mesa"},
    {"no quotes, blanks around the value", "XDG_DESKTOP_DIR=  $HOME/Mesa \t\n", {}, {}, "~/Mesa"},
    {"the file's usual layout",
     "# This file is written by xdg-user-dirs-update\n"
     "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
     "XDG_DESKTOP_DIR=\"$HOME/Mesa\"\n"
     "XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n",
     {"Desktop"}, {}, "~/Mesa"},
    {"comment line skipped even when an assignment follows the mark",
     "# XDG_DESKTOP_DIR=\"$HOME/Comentado\"\n"
     "#XDG_DESKTOP_DIR=\"$HOME/Tambem\"\n"
     "XDG_DESKTOP_DIR=\"$HOME/Mesa\"\n",
     {}, {}, "~/Mesa"},
    {"leading blanks before the key are read", "   \tXDG_DESKTOP_DIR=\"$HOME/Mesa\"\n", {}, {}, "~/Mesa"},
    {"blank before the equals sign does not match", "XDG_DESKTOP_DIR =\"$HOME/Mesa\"\n", {}, {}, "~/Desktop"},
    {"key is case-sensitive", "xdg_desktop_dir=\"$HOME/Mesa\"\n", {}, {}, "~/Desktop"},
    {"relative value skipped, the next absolute one wins",
     "XDG_DESKTOP_DIR=\"Mesa\"\nXDG_DESKTOP_DIR=\"$HOME/Outra\"\n", {}, {}, "~/Outra"},
    {"of several absolute values the first wins",
     "XDG_DESKTOP_DIR=\"$HOME/Primeira\"\nXDG_DESKTOP_DIR=\"$HOME/Segunda\"\n", {}, {}, "~/Primeira"},
    {"only relative or empty values fall back to the fixed names",
     "XDG_DESKTOP_DIR=\"Mesa\"\nXDG_DESKTOP_DIR=\"\"\nXDG_DESKTOP_DIR=\n", {"Area de Trabalho"}, {},
     "~/Area de Trabalho"},
    {"$HOME alone is the home folder", "XDG_DESKTOP_DIR=\"$HOME\"\n", {}, {}, "~"},
    {"dot-dot and double slashes are cleaned", "XDG_DESKTOP_DIR=\"$HOME//a/../Mesa/./\"\n", {}, {}, "~/Mesa"},
    {"absolute value outside the home folder", "XDG_DESKTOP_DIR=\"/srv//mesa/\"\n", {}, {}, "/srv/mesa"},
    {"CR LF line ends", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\r\nXDG_DESKTOP_DIR=\"$HOME/Mesa\"\r\n", {}, {},
     "~/Mesa"},
    {"last line without line feed", "XDG_DESKTOP_DIR=\"$HOME/Mesa\"", {}, {}, "~/Mesa"},
    {"a named folder need not exist", "XDG_DESKTOP_DIR=\"$HOME/Nao Existe\"\n", {"Desktop"}, {},
     "~/Nao Existe"},
    {"no file and no folder", std::nullopt, {}, {}, "~/Desktop"},
    {"no file, only Area de Trabalho", std::nullopt, {"Area de Trabalho"}, {}, "~/Area de Trabalho"},
    {"no file, only \xC3\x81rea de Trabalho", std::nullopt, {"\xC3\x81rea de Trabalho"}, {},
     "~/\xC3\x81rea de Trabalho"},
    {"no file, both Portuguese names: the accented one first", std::nullopt,
     {"Area de Trabalho", "\xC3\x81rea de Trabalho"}, {}, "~/\xC3\x81rea de Trabalho"},
    {"no file, all three names: Desktop first", std::nullopt,
     {"Area de Trabalho", "\xC3\x81rea de Trabalho", "Desktop"}, {}, "~/Desktop"},
    {"Desktop as a plain file is passed over", std::nullopt, {"Area de Trabalho"}, {"Desktop"},
     "~/Area de Trabalho"},
    {"Desktop as a plain file and no other folder", std::nullopt, {}, {"Desktop", "Area de Trabalho"},
     "~/Desktop"},
};

// The label as a test name: letters and digits, every other run of bytes one underscore.
std::string caseName(const ::testing::TestParamInfo<DesktopDirCase>& info) {
    // gtest accepts only letters, digits and underscores here and needs names that differ, so two
    // labels must not differ in punctuation alone. "$HOME in double quotes" gives
    // HOME_in_double_quotes: the leading mark is dropped because the name is still empty. A mark
    // at the end does leave an underscore, so "braced ${HOME}" gives braced_HOME_.
    std::string name;
    for (const char c : std::string_view(info.param.label)) {
        // Plain ranges do not depend on the locale and cope with the negative char values that
        // UTF-8 bytes can have, which std::isalnum does not accept.
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum) {
            name.push_back(c);
        } else if (!name.empty() && name.back() != '_') {
            name.push_back('_');
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(UserDirs, ResolveLinuxDesktopDirTest, ::testing::ValuesIn(kDesktopDirCases),
                         caseName);

using ResolveLinuxDesktopDirFolders = IsolatedHomeTest;

TEST_F(ResolveLinuxDesktopDirFolders, BlankHomeGivesNothing) {
    makeDirs(root() / "config");
    // The value is absolute and needs no home folder, so an empty result can only come from the
    // blank home.
    writeFile(root() / "config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"/srv/mesa\"\n");
    // The last value is a tab and a no-break space in UTF-8, so blank covers more than ASCII white
    // space.
    for (const std::string blank : {"", "  ", "\t\xC2\xA0"}) {
        SCOPED_TRACE("home \"" + blank + "\"");
        EXPECT_EQ(ResolveLinuxDesktopDir(blank, root() / "config"), "");
    }
}

TEST_F(ResolveLinuxDesktopDirFolders, GivenConfigFolderReplacesTheHomeOne) {
    makeDirs(home() + "/.config");
    writeFile(home() + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/DaHome\"\n");
    makeDirs(root() / "config");
    // Both files exist with different values, so the result tells which one was read. $HOME still
    // stands for the home argument, not for the config folder.
    writeFile(root() / "config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/DoConfig\"\n");

    EXPECT_EQ(ResolveLinuxDesktopDir(home(), root() / "config"), home() + "/DoConfig");
    // A config folder of blanks counts as not given, and the file below home is used again.
    EXPECT_EQ(ResolveLinuxDesktopDir(home(), " \t"), home() + "/DaHome");
    // A configuration folder without the file means the fixed names.
    EXPECT_EQ(ResolveLinuxDesktopDir(home(), root() / "empty"), home() + "/Desktop");
}

TEST_F(ResolveLinuxDesktopDirFolders, LinkToAFolderCounts) {
    makeDirs(root() / "elsewhere");
    // The link bears one of the fallback names, so if links were passed over the result would be
    // ~/Desktop and the check would fail.
    ASSERT_EQ(::symlink((root() / "elsewhere").c_str(), (home() + "/Area de Trabalho").c_str()), 0);
    EXPECT_EQ(ResolveLinuxDesktopDir(home(), ""), home() + "/Area de Trabalho");
}

TEST_F(ResolveLinuxDesktopDirFolders, HomeHoldingTheVariableNameIsNotExpandedTwice) {
    // The home path itself contains the text $HOME. The value must become this path plus "/Mesa";
    // scanning the result again would replace the part that belongs to the folder's real name.
    const std::string odd = root() / "$HOME";
    makeDirs(odd + "/.config");
    writeFile(odd + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Mesa\"\n");
    EXPECT_EQ(ResolveLinuxDesktopDir(odd, ""), odd + "/Mesa");
}

}  // namespace
}  // namespace corvane::system
