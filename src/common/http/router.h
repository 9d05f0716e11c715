// Method-and-path routing for the loopback HTTP server of the installer and
// the agent.
//
// A pattern is a method and a path. A path ending in "/" matches every path
// below it ("/" matches all); any other path matches only itself. A segment
// written "{name}" is a parameter: it matches any one segment of the
// request's path, an empty one too, and the handler reads it,
// percent-decoded, as req.param("name"). The request's path is cut at its
// own slashes before each segment is decoded, so an encoded slash ("%2F")
// stays inside its parameter.
//
// Among the patterns that match, the most specific answers: compared segment
// by segment, a fixed segment beats a parameter, which beats the rest of the
// path a trailing "/" takes. So an exact path beats a prefix, a longer
// prefix a shorter one, "/a/{x}" beats "/a/" and "/a/b" beats "/a/{x}"; of
// two patterns alike in that, the first added answers. A GET pattern also
// answers HEAD.
//
// Before any route runs, the router answers by itself:
//   - a path not in clean form: 307 to the cleaned path, query kept;
//   - a path that does not percent-decode: 400;
//   - a path that patterns match only under other methods: 405 with Allow;
//   - a path no pattern matches: 404.
#pragma once

#include <string>
#include <string_view>
#include <utility>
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
    using Params = std::vector<std::pair<std::string, std::string>>;

    // How specific a pattern's segment is; a pattern ranks by these in order.
    enum class Segment { rest = 0, parameter = 1, fixed = 2 };

    struct Route {
        std::string method;
        std::string path;
        Handler handler;
        std::vector<std::string> segments;  // after the first "/"; "{name}" for a parameter
        std::vector<Segment> rank;           // one per segment; `rest` last for a prefix
        bool parametrised = false;
    };

    // Whether `route` matches: a fixed pattern on the whole decoded path, a
    // parametrised one segment by segment, its parameters added to `params`.
    static bool matches(const Route& route, std::string_view decoded, const std::vector<std::string>& segments,
                        Params& params);

    std::vector<Route> routes_;
    bool parametrised_ = false;  // some route has a parameter
};

}  // namespace corvane::http
