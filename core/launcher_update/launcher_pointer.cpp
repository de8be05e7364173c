#include "core/launcher_update/launcher_pointer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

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

// fsync of the platform directory, named through the active pointer so a
// failure is reported at the directory that holds it.
Status sync_platform_dir(const std::filesystem::path& platform_dir) {
    return sync_parent_dir(platform_entry(platform_dir, kActivePointer));
}

}  // namespace

std::filesystem::path platform_entry(const std::filesystem::path& platform_dir, std::string_view name) {
    return join(platform_dir, std::filesystem::path(std::string(name)));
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

    ActiveLauncher restored = OST_TRY(read_active_launcher(platform_dir, previous));
    // Each change is made durable before the next, so a crash part-way leaves
    // the pointers in one of the states that a step boundary describes.
    if (is_present(failed)) {
        OST_TRY(remove_file(failed));
        OST_TRY(sync_platform_dir(platform_dir));
    }
    if (is_present(active)) {
        OST_TRY(rename_file(active, failed));
        OST_TRY(sync_platform_dir(platform_dir));
    }
    OST_TRY(rename_file(previous, active));
    OST_TRY(sync_platform_dir(platform_dir));
    return restored;
}

Status clear_rollback_pointers(const std::filesystem::path& platform_dir) {
    bool removed = false;
    for (const std::string_view name : {kPreviousPointer, kFailedPointer}) {
        const auto path = platform_entry(platform_dir, name);
        if (!is_present(path)) continue;
        OST_TRY(remove_file(path));
        removed = true;
    }
    if (removed) return sync_platform_dir(platform_dir);
    return {};
}

}  // namespace ostrune
