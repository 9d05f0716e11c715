#include "common/http/router.h"

#include <algorithm>

#include "common/paths.h"

namespace corvane::http {

void Router::add(std::string_view method, std::string_view path, Handler handler) {
    routes_.push_back(Route{std::string(method), std::string(path), std::move(handler)});
}

std::string Router::cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    std::string rooted;
    if (path.front() != '/') rooted.push_back('/');
    rooted.append(path);
    std::string cleaned = paths::clean(rooted);
    if (rooted.back() == '/' && cleaned != "/") cleaned.push_back('/');
    return cleaned;
}

bool Router::pathMatches(const Route& route, std::string_view path) {
    if (route.path.back() == '/') return path.starts_with(route.path);
    return path == route.path;
}

void Router::serve(const Request& req, Response& res) const {
    const std::string cleaned = cleanPath(req.path);
    if (cleaned != req.path) {
        std::string location = cleaned;
        if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
        res.status = 307;
        res.setHeader("Location", location);
        return;
    }
    const auto path = percentDecode(req.path, false);
    if (!path) {
        plainError(res, 400, "Bad Request");
        return;
    }

    const Route* best = nullptr;
    std::vector<std::string> allowed;
    for (const Route& route : routes_) {
        if (!pathMatches(route, *path)) continue;
        allowed.push_back(route.method);
        if (route.method == "GET") allowed.emplace_back("HEAD");
        const bool methodMatches =
            route.method == req.method || (route.method == "GET" && req.method == "HEAD");
        if (!methodMatches) continue;
        // A longer pattern is more specific; at equal length ("/x/" both
        // ways) the exact one wins.
        const auto rank = [](const Route& r) {
            return std::pair(r.path.size(), r.path.back() != '/');
        };
        if (best == nullptr || rank(route) > rank(*best)) best = &route;
    }
    if (best != nullptr) {
        best->handler(req, res);
        return;
    }
    if (allowed.empty()) {
        plainError(res, 404, "404 page not found");
        return;
    }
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
