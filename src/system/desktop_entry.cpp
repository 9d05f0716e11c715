/*
 * Builds the text of a desktop entry and finds the user's desktop folder. FormatDesktopEntry
 * passes name, comment and icon through sanitizeDesktopField but only trims the Exec line, whose
 * arguments are to be quoted with quoteDesktopExecArg beforehand. ResolveLinuxDesktopDir stands
 * apart from these and reads the user's directory settings before it probes the disk.
 */
#include "system/desktop_entry.h"

#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "system/user_dirs.h"

namespace corvane::system {
namespace {

constexpr std::string_view kDefaultName = "Corvane Monitor";
constexpr std::string_view kDefaultComment = "Monitoramento de ASICs · Corvane";
constexpr std::string_view kDefaultIcon = "corvane-monitor";

}  // namespace

std::string sanitizeDesktopField(std::string_view value, std::string_view fallback) {
    std::string out(text::trimSpace(value));
    // A line break would end the key's line and make the rest read as another line of the entry.
    // Each character is replaced by itself, so CR LF gives two spaces.
    for (char& c : out) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    // Trimming came first, so a value of nothing but line breaks is already empty here and gets
    // the fallback.
    if (out.empty()) return std::string(fallback);
    return out;
}

std::string quoteDesktopExecArg(std::string_view value) {
    std::string out = "\"";
    out.reserve(value.size() + 2);
    for (char c : value) {
        // Both characters are escaped in one pass, so an added backslash is not escaped again: a"b
        // becomes "a\"b".
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string FormatDesktopEntry(std::string_view name, std::string_view execLine,
                               std::string_view comment, std::string_view iconPath,
                               bool autostart) {
    std::string entry;
    entry += "[Desktop Entry]\n";
    entry += "Type=Application\n";
    entry += "Version=1.0\n";
    entry += "Name=" + sanitizeDesktopField(name, kDefaultName) + "\n";
    entry += "Comment=" + sanitizeDesktopField(comment, kDefaultComment) + "\n";
    entry += "Exec=";
    entry += text::trimSpace(execLine);
    entry += "\n";
    entry += "Icon=" + sanitizeDesktopField(iconPath, kDefaultIcon) + "\n";
    entry += "Terminal=false\n";
    entry += "Categories=Utility;Network;Monitor;\n";
    entry += "StartupWMClass=CorvaneMonitor\n";
    if (autostart) {
        entry += "StartupNotify=false\n";
        entry += "X-GNOME-Autostart-enabled=true\n";
    } else {
        entry += "StartupNotify=true\n";
    }
    return entry;
}

std::string ResolveLinuxDesktopDir(std::string_view homeDir, std::string_view configDir) {
    if (text::isBlank(homeDir)) return {};
    const std::string userDirs = text::isBlank(configDir)
                                     ? paths::join({homeDir, ".config", "user-dirs.dirs"})
                                     : paths::join({configDir, "user-dirs.dirs"});
    // A file that cannot be read and one that gives no folder both fall through to the probing
    // below.
    if (const auto content = files::readFile(userDirs)) {
        if (std::string dir = desktopDirFromUserDirs(*content, homeDir); !dir.empty()) return dir;
    }
    // The order decides when several of these exist: "Desktop" wins over the Portuguese names.
    for (const std::string_view name : {"Desktop", "Área de Trabalho", "Area de Trabalho"}) {
        std::string candidate = paths::join({homeDir, name});
        if (files::isDirectory(candidate)) return candidate;
    }
    return paths::join({homeDir, "Desktop"});
}

}  // namespace corvane::system
