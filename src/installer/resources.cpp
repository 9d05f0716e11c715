/*
 * Turns pairs of linker symbols into views of the embedded data. The logo and template have their
 * own accessors, while payload files are found by path in a small table.
 */
#include "installer/resources.h"

#include <cerrno>

// Bounds of the embedded blobs, defined by the generated embed_resources.S.
extern "C" {
// Declared as arrays so that each name stands for the symbol's address; a pointer declaration
// would read the blob's first bytes as an address.
extern const char corvane_res_logo_begin[], corvane_res_logo_end[];
extern const char corvane_res_template_begin[], corvane_res_template_end[];
extern const char corvane_res_gitkeep_begin[], corvane_res_gitkeep_end[];
extern const char corvane_res_monitor_begin[], corvane_res_monitor_end[];
}

namespace corvane::resources {
namespace {

// The size is the distance between the symbols: 0x1000 to 0x1400 gives 1024 bytes. No terminating
// null is implied.
std::string_view blob(const char* begin, const char* end) {
    return {begin, static_cast<std::size_t>(end - begin)};
}

struct EmbeddedFile {
    std::string_view path;
    const char* begin;
    const char* end;
};

const EmbeddedFile kPayloadTree[] = {
    {"payload/.gitkeep", corvane_res_gitkeep_begin, corvane_res_gitkeep_end},
    {"payload/corvane-monitor", corvane_res_monitor_begin, corvane_res_monitor_end},
};

}  // namespace

std::string_view uiLogo() { return blob(corvane_res_logo_begin, corvane_res_logo_end); }

std::string_view uiTemplate() { return blob(corvane_res_template_begin, corvane_res_template_end); }

Expected<std::string_view> readPayloadFile(std::string_view path) {
    for (const EmbeddedFile& file : kPayloadTree) {
        // The match is exact, including case and the "payload/" prefix. An empty file is still
        // found and yields an empty view.
        if (file.path == path) return blob(file.begin, file.end);
    }
    return fail(Error::fromErrno(ENOENT, "open " + std::string(path)));
}

}  // namespace corvane::resources
