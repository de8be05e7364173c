#include "core/launcher_update/launcher_pointer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/platform/exclusive_lock.hpp"
#include "core/platform/fs.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/utf8.hpp"
#include "core/store/json_file.hpp"

namespace ostrune {
namespace {

// A pointer file is present when a status query following links succeeds; a
// dangling link counts as absent and a later rename simply replaces it.
bool is_present(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Status remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return fail(io_error_errno(path));
    return {};
}

// Errors name the target: that is the pointer whose state is now in doubt.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(io_error_errno(to));
    return {};
}

// The active pointer also becomes the failed one without ever being absent: a
// hard link to it under a fresh temporary name is renamed over the failed
// name, which replaces whatever stands there (a dangling link as well) in one
// step, and the active name is replaced only later, by the previous pointer.
// Where the file system refuses hard links the active pointer is renamed
// instead: then there is a moment with no active pointer, but the names end
// the same. `temp` is a fresh name beside the failed pointer; no failure
// leaves it behind, and every failure names the failed pointer.
Status keep_as_failed(const std::filesystem::path& active, const std::filesystem::path& temp,
                      const std::filesystem::path& failed) {
    if (::link(active.c_str(), temp.c_str()) != 0) {
        const int err = errno;
        const bool links_refused = err == EPERM || err == EMLINK || err == EXDEV || err == ENOSYS ||
                                   err == EOPNOTSUPP;
        if (!links_refused) return fail(io_error_at(failed, err));
        return rename_file(active, failed);
    }
    auto renamed = rename_file(temp, failed);
    if (!renamed) ::unlink(temp.c_str());
    return renamed;
}

// rename(2) does nothing when both names already lead to the same file, so a
// previous pointer that the installer hard-linked to the active one is removed
// instead: the active name already holds it.
Status restore_previous(const std::filesystem::path& previous, const std::filesystem::path& active) {
    struct stat from {};
    struct stat to {};
    const bool same_file = ::lstat(previous.c_str(), &from) == 0 && ::lstat(active.c_str(), &to) == 0 &&
                           from.st_dev == to.st_dev && from.st_ino == to.st_ino;
    if (!same_file) return rename_file(previous, active);
    if (::unlink(previous.c_str()) != 0 && errno != ENOENT) return fail(io_error_errno(previous));
    return {};
}

// fsync of the platform directory, named through the active pointer so a
// failure is reported at the directory that holds it.
Status sync_platform_dir(const std::filesystem::path& platform_dir) {
    return sync_parent_dir(platform_entry(platform_dir, kActivePointer));
}

}  // namespace

std::filesystem::path platform_entry(const std::filesystem::path& platform_dir, std::string_view name) {
    return join(platform_dir, std::filesystem::path(std::string(name)));
}

Result<UniqueFd> lock_pointers(const std::filesystem::path& platform_dir) {
    return hold_exclusive_lock(platform_entry(platform_dir, kPointerLockFile));
}

Status ensure_path_safe(std::string_view label, std::string_view value) {
    const bool unsafe = value.empty() || value == "." || value == ".." ||
                        value.find_first_of("/\\") != std::string_view::npos || contains_unicode_white_space(value);
    if (unsafe) {
        return fail(CoreError::invalid_state(std::string(label) + " is not path-safe: " + lossy_utf8(value)));
    }
    return {};
}

Status ensure_normalized_relative(std::string_view label, const std::filesystem::path& path) {
    const PathComponents components = split_components(path);
    if (!components.absolute && components.parts.empty()) {
        return fail(CoreError::invalid_state(std::string(label) + " must not be empty"));
    }
    bool plain = !components.absolute;
    for (const std::string& part : components.parts) plain = plain && part != "." && part != "..";
    if (!plain) {
        return fail(CoreError::invalid_state(std::string(label) + " is not normalized and relative: " + display(path)));
    }
    return {};
}

Status ensure_under_version_dir(const std::filesystem::path& executable_path, std::string_view version) {
    const PathComponents components = split_components(executable_path);
    const bool under = !components.absolute && components.parts.size() >= 2 &&
                       components.parts[0] == kLauncherVersionsDir && components.parts[1] == version;
    if (!under) {
        return fail(CoreError::invalid_state("launcher executable path must be under " +
                                             std::string(kLauncherVersionsDir) + "/" + lossy_utf8(version)));
    }
    return {};
}

Result<ActiveLauncher> read_active_launcher(const std::filesystem::path&, const std::filesystem::path& pointer_path) {
    ActiveLauncher record = OST_TRY(read_json<ActiveLauncher>(pointer_path));
    if (record.schema != 1) {
        return fail(CoreError::invalid_state("unsupported active launcher schema " + std::to_string(record.schema)));
    }
    OST_TRY(ensure_path_safe(kVersionLabel, record.active_version));
    OST_TRY(ensure_normalized_relative(kExecutablePathLabel, record.executable_path));
    OST_TRY(ensure_under_version_dir(record.executable_path, record.active_version));
    return record;
}

Result<ResolvedLauncher> resolve_launcher_pointer(const std::filesystem::path& platform_dir, std::string_view name) {
    OST_TRY(ensure_path_safe(kPointerFileLabel, name));
    ActiveLauncher record = OST_TRY(read_active_launcher(platform_dir, platform_entry(platform_dir, name)));
    std::filesystem::path executable = join(platform_dir, record.executable_path);
    if (!names_regular_file(executable)) {
        return fail(CoreError::not_found("active launcher executable " + display(executable)));
    }
    return ResolvedLauncher{std::move(record), std::move(executable)};
}

Result<ActiveLauncher> rollback_launcher_pointer(const std::filesystem::path& platform_dir) {
    const auto active = platform_entry(platform_dir, kActivePointer);
    const auto previous = platform_entry(platform_dir, kPreviousPointer);
    const auto failed = platform_entry(platform_dir, kFailedPointer);

    const UniqueFd lock = OST_TRY(lock_pointers(platform_dir));
    ActiveLauncher restored = OST_TRY(read_active_launcher(platform_dir, previous));
    // Named before anything changes, so that a failing random source leaves
    // every pointer as it was.
    const std::filesystem::path failed_temp = OST_TRY(temp_path_for(failed));
    // Each change is made durable before the next, so a crash part-way leaves
    // the pointers in one of the states that a step boundary describes.
    if (is_present(failed)) {
        OST_TRY(remove_file(failed));
        OST_TRY(sync_platform_dir(platform_dir));
    }
    if (is_present(active)) {
        OST_TRY(keep_as_failed(active, failed_temp, failed));
        OST_TRY(sync_platform_dir(platform_dir));
    }
    OST_TRY(restore_previous(previous, active));
    OST_TRY(sync_platform_dir(platform_dir));
    return restored;
}

Status clear_rollback_pointers(const std::filesystem::path& platform_dir) {
    const std::string_view names[] = {kPreviousPointer, kFailedPointer};
    auto any_present = [&] {
        for (const std::string_view name : names) {
            if (is_present(platform_entry(platform_dir, name))) return true;
        }
        return false;
    };
    // Nothing to clear leaves the directory untouched, lock file included.
    if (!any_present()) return {};
    const UniqueFd lock = OST_TRY(lock_pointers(platform_dir));
    bool removed = false;
    for (const std::string_view name : names) {
        const auto path = platform_entry(platform_dir, name);
        if (!is_present(path)) continue;
        OST_TRY(remove_file(path));
        removed = true;
    }
    if (removed) return sync_platform_dir(platform_dir);
    return {};
}

}  // namespace ostrune
