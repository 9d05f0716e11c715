// The desktop entry text for any name, exec line, comment and icon.
//
// Name, comment and icon can never change the entry's shape: it is the
// "[Desktop Entry]" group of 11 lines (12 for autostart), each ending in a
// line feed, with its keys in their fixed order. The exec line is only
// trimmed, so each line feed inside it (after trimming) adds a line: the
// text after it starts a line of its own, which a reader of the entry takes
// for a key or a group of its own. That is what is checked for it: exactly
// one more line per line feed, and everything else in place.
//
// Input: one flag byte (bit 0: autostart), then name, exec line, comment and
// icon separated by NUL bytes; the icon takes the rest.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "system/desktop_entry.h"

namespace {

[[noreturn]] void failed(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) failed(what);
}

std::string_view nextField(std::string_view& rest) {
    const std::size_t nul = rest.find('\0');
    const std::string_view field = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    return field;
}

// The entry's lines without their line feeds; the text must end in one.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        check(lf != std::string_view::npos, "the entry does not end in a line feed");
        lines.push_back(text.substr(0, lf));
        text.remove_prefix(lf + 1);
    }
    return lines;
}

// A line "<key>=<value>" whose value holds no line break.
void checkField(std::string_view line, std::string_view key) {
    check(line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=', "a key is out of place");
    check(line.find('\r') == std::string_view::npos, "a carriage return inside a field");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool autostart = (data[0] & 1) != 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string_view name = nextField(rest);
    const std::string_view exec = nextField(rest);
    const std::string_view comment = nextField(rest);
    const std::string_view icon = rest;

    const std::string entry = corvane::system::FormatDesktopEntry(name, exec, comment, icon, autostart);
    const std::vector<std::string_view> lines = splitLines(entry);

    const std::string_view trimmedExec = corvane::text::trimSpace(exec);
    std::size_t execBreaks = 0;
    for (char c : trimmedExec) execBreaks += c == '\n' ? 1 : 0;
    const std::size_t expected = (autostart ? 12 : 11) + execBreaks;
    check(lines.size() == expected, "the entry has the wrong number of lines");

    // Before the exec line, and from its end on, everything is in place.
    check(lines[0] == "[Desktop Entry]", "the first line is not the group header");
    check(lines[1] == "Type=Application" && lines[2] == "Version=1.0", "the fixed lines moved");
    checkField(lines[3], "Name");
    checkField(lines[4], "Comment");
    check(lines[5].starts_with("Exec="), "the exec line is out of place");
    std::string execText(lines[5].substr(5));
    for (std::size_t i = 1; i <= execBreaks; ++i) execText.append("\n").append(lines[5 + i]);
    check(execText == trimmedExec, "the exec line is not the trimmed exec text");

    const std::size_t after = 6 + execBreaks;
    checkField(lines[after], "Icon");
    check(lines[after + 1] == "Terminal=false", "Terminal moved");
    check(lines[after + 2] == "Categories=Utility;Network;Monitor;", "Categories moved");
    check(lines[after + 3] == "StartupWMClass=CorvaneMonitor", "StartupWMClass moved");
    if (autostart) {
        check(lines[after + 4] == "StartupNotify=false", "StartupNotify moved");
        check(lines[after + 5] == "X-GNOME-Autostart-enabled=true", "the autostart key moved");
    } else {
        check(lines[after + 4] == "StartupNotify=true", "StartupNotify moved");
    }
    return 0;
}
