#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "core/platform/core_error.hpp"
#include "core/platform/fs.hpp"
#include "core/store/record.hpp"

// The velkorr platform directory: installed versions under launcher-versions/
// and three pointer files naming the active, previous and failed versions.
// Pointer files are written by the installer; here they are only read,
// removed, hard-linked and renamed into one another, so their content is
// always whole.
namespace ostrune {

inline constexpr std::string_view kActivePointer = "active-launcher.json";
inline constexpr std::string_view kPreviousPointer = "active-launcher.prev.json";
inline constexpr std::string_view kFailedPointer = "active-launcher.failed.json";
inline constexpr std::string_view kLauncherVersionsDir = "launcher-versions";
// Beside the pointers: held while pointers rotate or drop and while the
// confirmation count is read and rewritten, so two runs of run-core on one
// platform directory cannot interleave those steps and lose a pointer or a count.
inline constexpr std::string_view kPointerLockFile = "active-launcher.lock";

inline constexpr std::string_view kVersionLabel = "launcher version";
inline constexpr std::string_view kPointerFileLabel = "launcher pointer file";
inline constexpr std::string_view kExecutablePathLabel = "launcher executable path";

// A named entry of the platform directory, which is used as given.
std::filesystem::path platform_entry(const std::filesystem::path& platform_dir, std::string_view name);
// Takes the platform directory's pointer lock, waiting for another run that
// holds it; released when the descriptor closes.
Result<UniqueFd> lock_pointers(const std::filesystem::path& platform_dir);

struct ActiveLauncher {
    std::uint32_t schema = 1;
    std::string active_version;
    // Relative to the platform directory, below launcher-versions/<version>.
    std::filesystem::path executable_path;
    bool operator==(const ActiveLauncher&) const = default;
};

template <>
struct RecordTraits<ActiveLauncher> {
    static constexpr std::string_view name = "ActiveLauncher";
    static constexpr auto fields = std::make_tuple(field("schema", &ActiveLauncher::schema),
                                                   field("active_version", &ActiveLauncher::active_version),
                                                   field("executable_path", &ActiveLauncher::executable_path));
};

struct ResolvedLauncher {
    ActiveLauncher record;
    // The platform directory as the caller gave it, joined with the record's path.
    std::filesystem::path executable;
};

// A single safe file name: not empty, not "." or "..", no '/' or '\', and no
// Unicode white space. InvalidState "{label} is not path-safe: {value}".
Status ensure_path_safe(std::string_view label, std::string_view value);
// A relative path made only of plain names ("a//b/./c/" is fine; "", ".",
// "./a", "/a" and "a/../b" are not).
Status ensure_normalized_relative(std::string_view label, const std::filesystem::path& path);
// `executable_path` must lie below launcher-versions/<version>, compared by
// whole components; InvalidState "launcher executable path must be under {}".
Status ensure_under_version_dir(const std::filesystem::path& executable_path, std::string_view version);

// The validated pointer record at `pointer_path`; nothing is resolved.
Result<ActiveLauncher> read_active_launcher(const std::filesystem::path& platform_dir,
                                            const std::filesystem::path& pointer_path);
// The pointer `name` in the platform directory with its executable, which must
// be a regular file (links followed).
Result<ResolvedLauncher> resolve_launcher_pointer(const std::filesystem::path& platform_dir, std::string_view name);
// Active becomes failed, previous becomes active. Returns the restored record.
// Readers always find an active pointer, also when this run is killed
// part-way (but on a file system without hard links). A failure part-way
// leaves the steps already done in place.
Result<ActiveLauncher> rollback_launcher_pointer(const std::filesystem::path& platform_dir);
// Drops the previous and failed pointers once a version is confirmed.
Status clear_rollback_pointers(const std::filesystem::path& platform_dir);

}  // namespace ostrune
