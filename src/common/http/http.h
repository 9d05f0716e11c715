// Requests and answers of the loopback HTTP server of the installer and the
// agent, as the routes see them. Nothing here depends on the HTTP library behind the server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::http {

// What the server knows of a request once its head has arrived: enough to
// refuse it before one byte of its body is read.
struct RequestHead {
    std::string method;  // as sent, e.g. "GET"
    std::string target;  // the request line's target, e.g. "/api/status?token=..."
    std::string path;    // the target's path, still percent-encoded
    std::string rawQuery;  // after the first "?", without it
    // The host (and port) of an absolute-form target ("http://host:port/x"),
    // "" for the usual "/x". The server refuses one that differs from Host.
    std::string authority;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::uint64_t contentLength = 0;  // the body's announced size; 0 without one

    // The first value of the header `name` (matched without regard to ASCII
    // case); "" when there is none.
    std::string_view header(std::string_view name) const;
};

struct Request : RequestHead {
    std::string body;
    bool bodyError = false;  // the client ended the connection before the whole body
    // The path parameters of the route that answers ("{id}" in
    // "/api/devices/{id}"), percent-decoded; set by the router.
    std::vector<std::pair<std::string, std::string>> params;

    // The parameter `name`; "" when there is none.
    std::string_view param(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Sent instead of `body` when set: an answer built once and handed to
    // many requests. A client that reads it slowly holds a reference, not a
    // copy of its own.
    std::shared_ptr<const std::string> sharedBody;

    // The bytes the answer carries: *sharedBody when set, else body.
    std::string_view content() const { return sharedBody ? std::string_view(*sharedBody) : std::string_view(body); }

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
