/*
 * Finds the desktop folder in the text of an XDG user-directories file, going line by line and
 * returning the first usable value. It works on the given text alone and reads no file or
 * environment variable itself.
 */
#include "system/user_dirs.h"

#include "common/paths.h"
#include "common/text.h"

namespace corvane::system {
namespace {

// The "=" is part of the key, so a line with a blank before it does not match.
constexpr std::string_view kDesktopKey = "XDG_DESKTOP_DIR=";

// Replaces every occurrence of `from`, scanning only the original text, so a
// replacement that itself holds `from` is not expanded again.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    // `from` must not be empty: the search would then find the same position again and never end.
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

// Takes off any number of quotes at each end, whether or not they pair up.
std::string_view stripQuotes(std::string_view s) {
    const auto isQuote = [](char c) { return c == '"' || c == '\''; };
    while (!s.empty() && isQuote(s.front())) s.remove_prefix(1);
    while (!s.empty() && isQuote(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string desktopDirFromUserDirs(std::string_view content, std::string_view homeDir) {
    std::size_t begin = 0;
    // For "a\n" the last round sees an empty line at position 2, then `begin` becomes 3 and the
    // loop ends.
    while (begin <= content.size()) {
        std::size_t end = content.find('\n', begin);
        if (end == std::string_view::npos) end = content.size();
        const std::string_view line = text::trimSpace(content.substr(begin, end - begin));
        begin = end + 1;
        if (line.starts_with('#') || !line.starts_with(kDesktopKey)) continue;
        const std::string_view value = stripQuotes(text::trimSpace(line.substr(kDesktopKey.size())));
        // "$HOME/Desktop" becomes /home/u/Desktop for the home folder /home/u. The first pass
        // leaves "${HOME}" alone, since a brace follows its dollar sign.
        const std::string expanded = replaceAll(replaceAll(value, "$HOME", homeDir), "${HOME}", homeDir);
        if (paths::isAbsolute(expanded)) return paths::clean(expanded);
    }
    return {};
}

}  // namespace corvane::system
