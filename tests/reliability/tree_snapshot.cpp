/*
 * Records a folder tree as a map from full path to entry and compares two such maps. snapshotTree
 * walks the tree without entering links and hashes regular files through digestOf. treeChanges
 * looks only at the maps, so the tree may have changed again by then. Paths are the keys: both
 * snapshots must name the root the same way, or one file shows up as both added and removed.
 */
#include "tree_snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace corvane::reliability {
namespace {

namespace fs = std::filesystem;

// FNV-1a: enough to notice a changed file; nothing here is adversarial.
std::uint64_t digestOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::uint64_t hash = 14695981039346656037ull;
    char buffer[65536];
    // The last read of a file usually falls short and fails, yet gcount() still holds what it got:
    // 70,000 bytes come as 65,536 and then 4,464. Without the second test that tail would not be
    // hashed.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i) {
            hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
        }
    }
    return hash;
}

}  // namespace

std::map<std::string, TreeEntry> snapshotTree(const std::string& root) {
    std::map<std::string, TreeEntry> entries;
    std::error_code ec;
    // increment(ec) reports a folder that can't be read through ec, where ++ would throw.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (ec) break;
        TreeEntry e;
        e.mode = static_cast<unsigned>(st.permissions()) & 07777;
        switch (st.type()) {
            case fs::file_type::directory: e.kind = 'd'; break;
            case fs::file_type::regular:
                e.kind = 'f';
                e.size = fs::file_size(it->path(), ec);
                e.digest = digestOf(it->path());
                break;
            case fs::file_type::symlink:
                e.kind = 'l';
                e.linkTarget = fs::read_symlink(it->path(), ec).native();
                break;
            default: e.kind = 'o'; break;
        }
        if (ec) break;
        entries.emplace(it->path().native(), std::move(e));
    }
    if (ec) ADD_FAILURE() << "reading the tree below " << root << ": " << ec.message();
    return entries;
}

// Additions and changes come first in path order, then removals. Times are not recorded, so a
// rewrite with equal bytes and mode is no change.
std::vector<TreeChange> treeChanges(const std::map<std::string, TreeEntry>& before,
                                    const std::map<std::string, TreeEntry>& after) {
    std::vector<TreeChange> changes;
    for (const auto& [path, entry] : after) {
        const auto old = before.find(path);
        if (old == before.end()) {
            changes.push_back({'+', path});
        } else if (!(old->second == entry)) {
            changes.push_back({'~', path});
        }
    }
    for (const auto& [path, entry] : before) {
        if (after.count(path) == 0) changes.push_back({'-', path});
    }
    return changes;
}

}  // namespace corvane::reliability
