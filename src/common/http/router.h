// Method-and-path routing for the installer's HTTP server.
//
// A pattern is a method and a path. A path ending in "/" matches every path
// below it ("/" matches all); any other path matches only itself. Among the
// patterns that match, an exact path beats a longer prefix, which beats a
// shorter one. A GET pattern also answers HEAD.
//
// Before any route runs, the router answers by itself:
//   - a path not in clean form: 307 to the cleaned path, query kept;
//   - a path that patterns match only under other methods: 405 with Allow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/http/http.h"

namespace corvane::http {

class Router {
public:
    void add(std::string_view method, std::string_view path, Handler handler);
    void serve(const Request& req, Response& res) const;

    // The cleaned form of a request path: paths::clean, keeping a trailing
    // slash, and "/" in front when it is missing.
    static std::string cleanPath(std::string_view path);

private:
    struct Route {
        std::string method;
        std::string path;
        Handler handler;
    };
    static bool pathMatches(const Route& route, std::string_view path);
    std::vector<Route> routes_;
};

}  // namespace corvane::http
