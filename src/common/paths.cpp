/*
 * Works on slash-separated paths purely as text. join() and dirName() prepare a string and leave
 * the normalising to clean(), so their results follow its rules; baseName() only cuts the text it
 * is given.
 */
#include "common/paths.h"

#include <vector>

namespace corvane::paths {

std::string clean(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    // Counts the ".." kept at the front of `parts`, which a later ".." must not remove:
    // "../a/../.." drops "a" and ends as "../..".
    std::size_t leadingDotDots = 0;  // only for relative paths
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t j = i;
        while (j < path.size() && path[j] != '/') ++j;
        const std::string_view part = path.substr(i, j - i);
        i = j;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.size() > leadingDotDots) {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
                ++leadingDotDots;
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    out.reserve(path.size());
    if (rooted) out.push_back('/');
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out.push_back('/');
        out.append(parts[k]);
    }
    // A relative path can cancel out completely, as "a/.." does.
    if (out.empty()) return ".";
    return out;
}

std::string join(std::initializer_list<std::string_view> elements) {
    std::string joined;
    for (std::string_view e : elements) {
        if (e.empty()) continue;
        if (!joined.empty()) joined.push_back('/');
        joined.append(e);
    }
    // clean() would turn the empty string into ".".
    if (joined.empty()) return {};
    return clean(joined);
}

std::string dirName(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    // The slash stays in the piece, so "/a" gives "/" and not "."; "a/b/" gives "a/b".
    return clean(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // "///" has been cut down to "/" by now; the code below would return an empty name for it.
    if (path == "/") return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool isAbsolute(std::string_view path) noexcept { return !path.empty() && path.front() == '/'; }

}  // namespace corvane::paths
