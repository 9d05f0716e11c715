// Requests and answers of the loopback HTTP server of the installer and the
// agent, as the routes see them. Nothing here depends on the HTTP library behind the server.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::http {

struct Request {
    std::string method;  // as sent, e.g. "GET"
    std::string target;  // the request line's target, e.g. "/api/status?token=..."
    std::string path;    // the target's path, still percent-encoded
    std::string rawQuery;  // after the first "?", without it
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;
    bool bodyError = false;  // the client ended the connection before the whole body

    // The first value of the header `name` (matched without regard to ASCII
    // case); "" when there is none.
    std::string_view header(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    void setHeader(std::string_view name, std::string_view value);
    std::string_view header(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

// The first value of `name` in a query string, percent-decoded ("+" is a
// space); pairs that do not decode are skipped. nullopt when absent.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name);

// Percent-decodes `s` ("+" stays unless `plusIsSpace`); nullopt on a bad escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

// The plain-text error answer: `text` and a line feed, with "nosniff".
void plainError(Response& res, int status, std::string_view text);

bool equalFoldASCII(std::string_view a, std::string_view b) noexcept;

}  // namespace corvane::http
