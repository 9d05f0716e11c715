// What a folder tree holds, entry by entry, so that a test can list
// everything a run added, changed or removed anywhere below it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvane::reliability {

struct TreeEntry {
    char kind = '?';           // 'd' folder, 'f' file, 'l' link, 'o' other
    unsigned mode = 0;         // permission bits
    std::uint64_t digest = 0;  // of a file's bytes
    std::uintmax_t size = 0;
    std::string linkTarget;
    bool operator==(const TreeEntry&) const = default;
};

// Full paths of everything below `root` (not `root` itself); links are not
// followed. Fails the current test on a read error.
std::map<std::string, TreeEntry> snapshotTree(const std::string& root);

struct TreeChange {
    char what;  // '+' added, '~' changed, '-' removed
    std::string path;
};
std::vector<TreeChange> treeChanges(const std::map<std::string, TreeEntry>& before,
                                    const std::map<std::string, TreeEntry>& after);

}  // namespace corvane::reliability
