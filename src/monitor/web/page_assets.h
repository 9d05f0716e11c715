// The dashboard's files (page, scripts, style sheets, chart library, logo),
// embedded into the agent when it is built. Nothing is read from disk or
// fetched at run time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace corvane::monitor::web {

struct Asset {
    std::string_view contentType;      // e.g. "text/javascript; charset=utf-8"
    std::span<const std::byte> bytes;  // points into the executable's image
};

// The file served at the URL path `path` ("/", "/index.html",
// "/assets/app.js", "/favicon.ico", ...; percent-decoded, without the query);
// nullopt for any other path.
std::optional<Asset> findAsset(std::string_view path);

}  // namespace corvane::monitor::web
