// The desktop folder from a user-dirs file: reading any content with any
// home folder never crashes, and the folder found is either none ("") or an
// absolute path in clean form.
//
// Input: the home folder, a NUL byte, then the file's content; without a NUL
// the whole input is the content and the home folder is "/home/u".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/paths.h"
#include "system/user_dirs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view content(reinterpret_cast<const char*>(data), size);
    std::string_view home = "/home/u";
    if (const std::size_t nul = content.find('\0'); nul != std::string_view::npos) {
        home = content.substr(0, nul);
        content.remove_prefix(nul + 1);
    }
    const std::string dir = corvane::system::desktopDirFromUserDirs(content, home);
    if (!dir.empty() && (!corvane::paths::isAbsolute(dir) || corvane::paths::clean(dir) != dir)) {
        std::fprintf(stderr, "invariant broken: desktop folder \"%s\" is not absolute and clean\n", dir.c_str());
        std::abort();
    }
    return 0;
}
