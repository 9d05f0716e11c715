#include "system/desktop_entry.h"

#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"

namespace corvane::system {
namespace {

constexpr std::string_view kDefaultName = "Corvane Monitor";
constexpr std::string_view kDefaultComment = "Monitoramento de ASICs · Corvane";
constexpr std::string_view kDefaultIcon = "corvane-monitor";
constexpr std::string_view kDesktopKey = "XDG_DESKTOP_DIR=";

// Replaces every occurrence of `from`, scanning only the original text, so a
// replacement that itself holds `from` is not expanded again.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t begin = 0;
    for (std::size_t at; (at = s.find(from, begin)) != std::string_view::npos; begin = at + from.size()) {
        out.append(s.substr(begin, at - begin));
        out.append(to);
    }
    out.append(s.substr(begin));
    return out;
}

std::string_view stripQuotes(std::string_view s) {
    const auto isQuote = [](char c) { return c == '"' || c == '\''; };
    while (!s.empty() && isQuote(s.front())) s.remove_prefix(1);
    while (!s.empty() && isQuote(s.back())) s.remove_suffix(1);
    return s;
}

// The first absolute XDG_DESKTOP_DIR assignment of a user-dirs file, or "".
std::string desktopDirFromUserDirs(std::string_view content, std::string_view homeDir) {
    std::size_t begin = 0;
    while (begin <= content.size()) {
        std::size_t end = content.find('\n', begin);
        if (end == std::string_view::npos) end = content.size();
        const std::string_view line = text::trimSpace(content.substr(begin, end - begin));
        begin = end + 1;
        if (line.starts_with('#') || !line.starts_with(kDesktopKey)) continue;
        const std::string_view value = stripQuotes(text::trimSpace(line.substr(kDesktopKey.size())));
        const std::string expanded = replaceAll(replaceAll(value, "$HOME", homeDir), "${HOME}", homeDir);
        if (paths::isAbsolute(expanded)) return paths::clean(expanded);
    }
    return {};
}

}  // namespace

std::string sanitizeDesktopField(std::string_view value, std::string_view fallback) {
    std::string out(text::trimSpace(value));
    for (char& c : out) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    if (out.empty()) return std::string(fallback);
    return out;
}

std::string quoteDesktopExecArg(std::string_view value) {
    std::string out = "\"";
    out.reserve(value.size() + 2);
    for (char c : value) {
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
    if (const auto content = files::readFile(userDirs)) {
        if (std::string dir = desktopDirFromUserDirs(*content, homeDir); !dir.empty()) return dir;
    }
    for (const std::string_view name : {"Desktop", "Área de Trabalho", "Area de Trabalho"}) {
        std::string candidate = paths::join({homeDir, name});
        if (files::isDirectory(candidate)) return candidate;
    }
    return paths::join({homeDir, "Desktop"});
}

}  // namespace corvane::system
