#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/platform/core_error.hpp"

namespace ostrune {

// The entry names of a directory ("." and ".." left out) in the order the
// directory lists them; `Io` with the directory when it cannot be listed.
Result<std::vector<std::string>> list_directory(const std::filesystem::path& dir);

struct WalkEntry {
    std::filesystem::path path;      // the start directory joined with `relative`
    std::filesystem::path relative;  // empty for the start directory itself
    std::size_t depth = 0;           // 0 for the start directory
    struct stat status {};           // from lstat: links are not followed
};

// Depth-first walk that starts with `dir` itself and visits each directory's
// entries right after it, in the byte order of their names. Symbolic links are
// reported, never followed. Each directory is listed whole and closed before
// its entries are visited, so one directory handle is open at a time however
// deep the tree is. Listing and lstat failures are `Io` with the path
// concerned; the first error, from the walk or from `visit`, ends the walk.
Status walk_directory(const std::filesystem::path& dir, const std::function<Status(const WalkEntry&)>& visit);

}  // namespace ostrune
