/*
 * Finds the handler for a request by trying every registered pattern and keeping the best match.
 * add() cuts a pattern into segments and ranks each, so that serve() can order two matches by
 * comparing their rank vectors. serve() settles redirects and decoding errors first, then matches,
 * and falls back to 405 or 404. It holds a pointer into the route list while a handler runs, so
 * routes must be added before serving starts.
 */
#include "common/http/router.h"

#include <algorithm>

#include "common/paths.h"

namespace corvane::http {
namespace {

// The segments of a path after its first "/": "/" is {""}, "/a/" is {"a", ""}.
std::vector<std::string_view> splitSegments(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.starts_with('/')) path.remove_prefix(1);
    for (;;) {
        const std::size_t slash = path.find('/');
        // Without a further slash this takes the whole remainder, even an empty one, so the result
        // has at least one segment and callers may use back().
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        path.remove_prefix(slash + 1);
    }
}

bool isParameter(std::string_view segment) {
    // "{}" has no name between its braces and counts as a fixed segment.
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

void Router::add(std::string_view method, std::string_view path, Handler handler) {
    Route route{std::string(method), std::string(path), std::move(handler), {}, {}, false};
    // "/a/{x}/" becomes the segments "a", "{x}" and "", ranked fixed, parameter, rest.
    for (const std::string_view segment : splitSegments(path)) {
        route.segments.emplace_back(segment);
        const bool parameter = isParameter(segment);
        route.parametrised = route.parametrised || parameter;
        route.rank.push_back(parameter ? Segment::parameter : Segment::fixed);
    }
    // The empty segment after a trailing "/" takes the rest of the path.
    if (path.ends_with('/')) route.rank.back() = Segment::rest;
    parametrised_ = parametrised_ || route.parametrised;
    routes_.push_back(std::move(route));
}

std::string Router::cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    std::string rooted;
    if (path.front() != '/') rooted.push_back('/');
    rooted.append(path);
    std::string cleaned = paths::clean(rooted);
    // paths::clean drops the trailing slash, but "/a" and "/a/" are different routes, so it is put
    // back: "/a//b/../" cleans to "/a" and ends as "/a/". The root already has its slash.
    if (rooted.back() == '/' && cleaned != "/") cleaned.push_back('/');
    return cleaned;
}

bool Router::matches(const Route& route, std::string_view decoded, const std::vector<std::string>& segments,
                     Params& params) {
    if (!route.parametrised) {
        // The pattern's own slash is part of the comparison, so "/a/" takes "/a/b" but neither
        // "/ab" nor "/a".
        if (route.path.back() == '/') return decoded.starts_with(route.path);
        return decoded == route.path;
    }
    const bool prefix = route.rank.back() == Segment::rest;
    const std::size_t fixedCount = route.segments.size() - (prefix ? 1 : 0);
    // A prefix needs at least one segment beyond its fixed count, an empty one included: "/a/{x}/"
    // has a count of 2, so "/a/b/" with three segments matches and "/a/b" with two does not.
    if (prefix ? segments.size() <= fixedCount : segments.size() != fixedCount) return false;
    // Collected aside, so a mismatch in a later segment leaves `params` untouched.
    Params found;
    for (std::size_t i = 0; i < fixedCount; ++i) {
        const std::string& pattern = route.segments[i];
        if (route.rank[i] == Segment::parameter) {
            found.emplace_back(pattern.substr(1, pattern.size() - 2), segments[i]);
        } else if (pattern != segments[i]) {
            return false;
        }
    }
    params = std::move(found);
    return true;
}

void Router::serve(const Request& req, Response& res) const {
    const std::string cleaned = cleanPath(req.path);
    if (cleaned != req.path) {
        std::string location = cleaned;
        if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
        // 307 makes the client repeat the request with the same method and body.
        res.status = 307;
        res.setHeader("Location", location);
        return;
    }
    const auto path = percentDecode(req.path, false);
    if (!path) {
        plainError(res, 400, "Bad Request");
        return;
    }
    // Each segment decoded on its own: a "%2F" in one does not split it.
    std::vector<std::string> segments;
    // Fixed patterns compare the whole decoded path, so the segments are needed only when some
    // route has a parameter.
    if (parametrised_) {
        for (const std::string_view raw : splitSegments(req.path)) {
            auto segment = percentDecode(raw, false);
            if (!segment) {
                plainError(res, 400, "Bad Request");
                return;
            }
            segments.push_back(std::move(*segment));
        }
    }

    const Route* best = nullptr;
    Params bestParams;
    std::vector<std::string> allowed;
    for (const Route& route : routes_) {
        Params params;
        if (!matches(route, *path, segments, params)) continue;
        allowed.push_back(route.method);
        if (route.method == "GET") allowed.emplace_back("HEAD");
        const bool methodMatches =
            route.method == req.method || (route.method == "GET" && req.method == "HEAD");
        if (!methodMatches) continue;
        // Vectors compare element by element: "/a/{x}" with {fixed, parameter} beats "/a/" with
        // {fixed, rest}. The strict comparison lets the first added win a tie.
        if (best == nullptr || route.rank > best->rank) {
            best = &route;
            bestParams = std::move(params);
        }
    }
    if (best != nullptr) {
        if (bestParams.empty()) {
            best->handler(req, res);
            return;
        }
        // `req` is const, so the parameters travel in a copy; a match without any passes the
        // original on.
        Request routed = req;
        routed.params = std::move(bestParams);
        best->handler(routed, res);
        return;
    }
    if (allowed.empty()) {
        plainError(res, 404, "404 page not found");
        return;
    }
    // std::unique drops only neighbouring duplicates, hence the sort: two matching GET patterns
    // give GET, HEAD, GET, HEAD, which ends as "GET, HEAD".
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const std::string& method : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += method;
    }
    res.setHeader("Allow", allow);
    plainError(res, 405, "Method Not Allowed");
}

}  // namespace corvane::http
