#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/platform/core_error.hpp"

// Removal of installed velkorr versions that nothing refers to any more,
// run when a version is committed.
namespace ostrune {

struct LauncherVersionEntry {
    std::string name;
    std::filesystem::path path;
    // Whole seconds since the epoch, links not followed; 0 when unknown or earlier.
    std::int64_t modified_unix = 0;
};

// The version directories not in `protected_names`, in listing order. Anything
// but a directory with a path-safe UTF-8 name is an error, so nothing is pruned
// from a directory this program does not understand. A missing directory is empty.
Result<std::vector<LauncherVersionEntry>> list_launcher_versions(const std::filesystem::path& versions_dir,
                                                                 const std::set<std::string>& protected_names);
// Removes every version directory named by no pointer and not by the pending
// update, leaving the `keep_newest` newest of the others in place. The first
// removal that fails ends the pruning; earlier removals stay done.
Status prune_launcher_versions(const std::filesystem::path& platform_dir, std::size_t keep_newest);

}  // namespace ostrune
