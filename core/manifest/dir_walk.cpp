/*
 * Lists directories and walks a tree in depth first order. `walk_directory` keeps an explicit
 * stack of `Frame`s. Each frame holds a directory's sorted names, which come from `list_directory`
 * through `sorted_names`, and a cursor into them. One `WalkEntry` is reused and refilled by lstat
 * for each visit. Each subdirectory is listed right after `visit` accepts it, so a failing visit
 * stops the walk before that listing is read.
 */
#include "core/manifest/dir_walk.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/paths.hpp"

namespace ostrune {
namespace {

// The entry names of one directory, sorted bytewise (std::string compares as
// unsigned bytes, a prefix first).
Result<std::vector<std::string>> sorted_names(const std::filesystem::path& dir) {
    std::vector<std::string> names = OST_TRY(list_directory(dir));
    std::sort(names.begin(), names.end());
    return names;
}

// One directory on the walk stack: its full path, its path below the start directory, its sorted
// entry names, and the index of the next name to visit.
struct Frame {
    std::filesystem::path path;
    std::filesystem::path relative;
    std::vector<std::string> names;
    std::size_t next = 0;
};

// Deleter so the DIR handle is closed on every return path of `list_directory`, early errors
// included.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

Result<std::vector<std::string>> list_directory(const std::filesystem::path& dir) {
    if (holds_nul(dir)) return fail(io_error_at(dir, EINVAL));
    std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
    if (!handle) return fail(io_error_errno(dir));
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on error, so errno is cleared first; only a
        // nonzero errno afterwards marks a failure.
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        if (entry == nullptr) {
            if (errno != 0) return fail(io_error_errno(dir));
            return names;
        }
        // Only the self and parent entries are dropped; every other name, hidden ones too, is
        // kept.
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
}

Status walk_directory(const std::filesystem::path& dir, const std::function<Status(const WalkEntry&)>& visit) {
    WalkEntry entry;
    entry.path = dir;
    if (holds_nul(dir)) return fail(io_error_at(dir, EINVAL));
    if (::lstat(dir.c_str(), &entry.status) != 0) return fail(io_error_errno(dir));
    OST_TRY(visit(entry));
    // A start path that is a file, or a symbolic link even to a directory, is visited alone and
    // nothing is listed.
    if (!S_ISDIR(entry.status.st_mode)) return {};

    // An explicit stack rather than recursion: the tree has no depth limit.
    std::vector<Frame> stack;
    stack.push_back(Frame{dir, {}, OST_TRY(sorted_names(dir)), 0});
    while (!stack.empty()) {
        // When the cursor reaches the end of a frame's names, that directory is finished and its
        // parent's cursor resumes.
        Frame& top = stack.back();
        if (top.next == top.names.size()) {
            stack.pop_back();
            continue;
        }
        const std::string& name = top.names[top.next++];
        entry.path = top.path / name;
        // Children of the start directory get the bare name; deeper entries extend their parent's
        // relative path, e.g. "a" then "a/b".
        entry.relative = top.relative.empty() ? std::filesystem::path(name) : top.relative / name;
        // The stack size is the depth: the start directory's children are visited with one frame
        // on the stack, so depth 1; their children get depth 2.
        entry.depth = stack.size();
        if (::lstat(entry.path.c_str(), &entry.status) != 0) return fail(io_error_errno(entry.path));
        OST_TRY(visit(entry));
        // Only lstat's own directory bit counts, so a link to a directory is reported but never
        // descended into.
        if (S_ISDIR(entry.status.st_mode)) {
            std::vector<std::string> names = OST_TRY(sorted_names(entry.path));
            stack.push_back(Frame{entry.path, entry.relative, std::move(names), 0});
        }
    }
    return {};
}

}  // namespace ostrune
