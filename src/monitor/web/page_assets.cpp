/*
 * Answers a URL path with bytes linked into the executable. findAsset walks the table between the
 * two assembly symbols, compares each stored path exactly, and works out the content type from the
 * requested path, since the table holds none. The result is made of views, so no file data is
 * copied.
 */
#include "monitor/web/page_assets.h"

#include <array>
#include <cstdint>

namespace {

// One entry of the table that the generated embed_page.S lays out.
struct EmbeddedFile {
    const char* path;
    // The path is read by this length, so it needs no terminating zero.
    std::uint64_t pathSize;
    const std::byte* begin;
    const std::byte* end;
};
static_assert(sizeof(EmbeddedFile) == 32, "the assembly lays out four quads per entry");

}  // namespace

extern "C" {
// Declared as arrays so that the names themselves are the addresses; C linkage keeps them
// unmangled for the assembly.
extern const EmbeddedFile corvane_page_files_begin[];
extern const EmbeddedFile corvane_page_files_end[];
}

namespace corvane::monitor::web {
namespace {

struct TypeByExtension {
    std::string_view extension;
    std::string_view contentType;
};

constexpr std::array<TypeByExtension, 5> kTypes{{
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
}};

std::string_view contentTypeOf(std::string_view path) {
    // "/" has no extension to match, so it borrows the HTML entry, which must therefore stay first
    // in kTypes.
    if (path == "/") return kTypes[0].contentType;
    // The favicon is the logo, a PNG, whatever its conventional name says.
    if (path == "/favicon.ico") return "image/png";
    for (const TypeByExtension& type : kTypes) {
        if (path.ends_with(type.extension)) return type.contentType;
    }
    return "application/octet-stream";
}

}  // namespace

std::optional<Asset> findAsset(std::string_view path) {
    for (const EmbeddedFile* file = corvane_page_files_begin; file != corvane_page_files_end; ++file) {
        if (std::string_view(file->path, file->pathSize) != path) continue;
        return Asset{contentTypeOf(path),
                     {file->begin, static_cast<std::size_t>(file->end - file->begin)}};
    }
    return std::nullopt;
}

}  // namespace corvane::monitor::web
