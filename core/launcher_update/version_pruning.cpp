/*
 * Removes installed version directories that no pointer and no pending update names. Protected
 * names come from the active pointer, the previous and failed pointers when present, and the
 * pending update; the remaining directories are listed, sorted newest first, the keep_newest
 * newest are kept and the rest removed recursively. A bad pointer, a bad pending record or an
 * unexpected directory entry stops everything before the first removal.
 */
#include "core/launcher_update/version_pruning.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/launcher_update/launcher_pointer.hpp"
#include "core/launcher_update/pending_update.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/utf8.hpp"

namespace ostrune {
namespace {

// Closes the directory on every return, including early exits through OST_TRY.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

Result<LauncherVersionEntry> describe_entry(const std::filesystem::path& versions_dir, const std::string& name) {
    const auto path = join(versions_dir, name);
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a directory fails the S_ISDIR test below.
    if (::lstat(path.c_str(), &st) != 0) return fail(io_error_errno(path));
    if (!S_ISDIR(st.st_mode)) return fail(CoreError::unsupported_entry(display(path)));
    if (!is_valid_utf8(name)) return fail(CoreError::invalid_state("launcher version directory is not UTF-8"));
    OST_TRY(ensure_path_safe(kVersionLabel, name));
    // Times at or before the epoch become 0, e.g. -5 seconds gives 0, so such entries sort as
    // oldest.
    return LauncherVersionEntry{name, path, st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0};
}

// Adds the version a pointer names when the pointer exists (links followed).
Status protect_pointer_version(const std::filesystem::path& platform_dir, std::string_view name,
                               std::set<std::string>& protected_names) {
    const auto path = platform_entry(platform_dir, name);
    struct stat st {};
    // A missing or dangling pointer protects nothing; an existing but invalid one fails the whole
    // pruning.
    if (::stat(path.c_str(), &st) != 0) return {};
    protected_names.insert(OST_TRY(read_active_launcher(platform_dir, path)).active_version);
    return {};
}

}  // namespace

Result<std::vector<LauncherVersionEntry>> list_launcher_versions(const std::filesystem::path& versions_dir,
                                                                 const std::set<std::string>& protected_names) {
    std::vector<LauncherVersionEntry> entries;
    struct stat st {};
    // Any stat failure yields an empty list, so nothing is pruned.
    if (::stat(versions_dir.c_str(), &st) != 0) return entries;

    std::unique_ptr<DIR, DirCloser> dir(::opendir(versions_dir.c_str()));
    if (!dir) return fail(io_error_errno(versions_dir));
    for (;;) {
        // readdir returns null both at the end and on error; only a set errno tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return fail(io_error_errno(versions_dir));
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        LauncherVersionEntry described = OST_TRY(describe_entry(versions_dir, name));
        // Protected entries are skipped only after being described, so they too must be valid
        // version directories.
        if (protected_names.contains(described.name)) continue;
        entries.push_back(std::move(described));
    }
    return entries;
}

Status prune_launcher_versions(const std::filesystem::path& platform_dir, std::size_t keep_newest) {
    std::set<std::string> protected_names;
    const auto active = platform_entry(platform_dir, kActivePointer);
    // Unlike the other two pointers, the active one is read without an existence check, so any
    // failure to read it stops the pruning.
    protected_names.insert(OST_TRY(read_active_launcher(platform_dir, active)).active_version);
    OST_TRY(protect_pointer_version(platform_dir, kPreviousPointer, protected_names));
    OST_TRY(protect_pointer_version(platform_dir, kFailedPointer, protected_names));
    if (const auto pending = OST_TRY(read_pending_launcher_update(platform_dir))) {
        protected_names.insert(pending->version);
    }

    const auto versions_dir = platform_entry(platform_dir, kLauncherVersionsDir);
    std::vector<LauncherVersionEntry> entries = OST_TRY(list_launcher_versions(versions_dir, protected_names));
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        // Ties on whole seconds fall back to descending name order: bytewise "1.9" comes before
        // "1.10".
        if (a.modified_unix != b.modified_unix) return a.modified_unix > b.modified_unix;
        return a.name > b.name;
    });
    // With keep_newest 2 and sorted entries A, B, C, only C is removed; with 0 nothing extra is
    // kept.
    for (std::size_t i = 0; i < std::min(keep_newest, entries.size()); ++i) protected_names.insert(entries[i].name);

    for (const auto& entry : entries) {
        if (protected_names.contains(entry.name)) continue;
        std::error_code ec;
        std::filesystem::remove_all(entry.path, ec);
        // The first failing removal ends the loop; directories already removed stay removed.
        if (ec) return fail(io_error_at(entry.path, ec.value()));
    }
    return {};
}

}  // namespace ostrune
