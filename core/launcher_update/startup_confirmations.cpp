/*
 * Keeps the count of good starts of the active version in a JSON file beside the pointers, always
 * read and rewritten under the pointer lock. record_startup_confirmation loads a matching record
 * or starts fresh, adds one and writes it atomically; confirm_core_start calls it and, once the
 * count reaches the required number, clears the rollback pointers and prunes every unreferenced
 * version. reset_startup_confirmations deletes the file so the next start counts from zero.
 */
#include "core/launcher_update/startup_confirmations.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <limits>

#include "core/launcher_update/launcher_pointer.hpp"
#include "core/launcher_update/version_pruning.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/report.hpp"
#include "core/store/json_file.hpp"

namespace ostrune {
namespace {

std::filesystem::path confirmations_path(const std::filesystem::path& platform_dir) {
    return platform_entry(platform_dir, kStartupConfirmationsFile);
}

}  // namespace

Result<LauncherStartupConfirmations> record_startup_confirmation(const std::filesystem::path& platform_dir,
                                                                 std::string_view version, std::uint32_t required) {
    OST_TRY(ensure_path_safe(kVersionLabel, version));
    // After the increment the count then always lies between 1 and the required number.
    if (required == 0) required = 1;
    const auto path = confirmations_path(platform_dir);

    // The lock is held across read and write, so two runs cannot both read the same count and lose
    // one increment.
    const UniqueFd lock = OST_TRY(lock_pointers(platform_dir));
    LauncherStartupConfirmations record{1, std::string(version), 0, required};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        LauncherStartupConfirmations stored = OST_TRY(read_json<LauncherStartupConfirmations>(path));
        // A stored record carries over only when all three match; stored "1.1" at 2/3 and a call
        // for "1.2" with 3 writes 1/3.
        if (stored.schema == 1 && stored.active_version == version && stored.required_starts == required) {
            record = std::move(stored);
        }
    }
    if (record.successful_starts < std::numeric_limits<std::uint32_t>::max()) ++record.successful_starts;
    // Extra starts stay at the limit: a stored 3/3 becomes 4, then is clamped back to 3.
    record.successful_starts = std::min(record.successful_starts, record.required_starts);
    OST_TRY(write_json_atomic(path, record));
    return record;
}

Status confirm_core_start(const std::filesystem::path& platform_dir, std::string_view version,
                          std::uint32_t required) {
    const LauncherStartupConfirmations record = OST_TRY(record_startup_confirmation(platform_dir, version, required));
    // Below the required number only progress is printed, such as "1/3", and no pointer changes.
    if (record.successful_starts < record.required_starts) {
        report_line("velkorr " + std::string(version) + " startup confirmation " +
                   std::to_string(record.successful_starts) + "/" + std::to_string(record.required_starts) + "\n");
        return {};
    }
    // Clearing first drops the protection that the previous and failed pointers give, so pruning
    // can then remove those versions.
    OST_TRY(clear_rollback_pointers(platform_dir));
    // Zero newest are kept beyond the referenced versions; a pruning failure still leaves the
    // start confirmed.
    if (auto pruned = prune_launcher_versions(platform_dir, 0); !pruned) {
        report_line("warning: failed to prune old launcher versions: " + format_core_error(pruned.error()) + "\n");
    }
    return {};
}

Status reset_startup_confirmations(const std::filesystem::path& platform_dir) {
    const auto path = confirmations_path(platform_dir);
    // Nothing to remove takes no lock, so that a platform directory that
    // cannot be written does not turn a failed start into a lock error.
    struct stat st {};
    // Any lstat failure other than a missing file goes on to lock and unlink, so the real error is
    // reported there.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
    const UniqueFd lock = OST_TRY(lock_pointers(platform_dir));
    // ENOENT is accepted here because another run may remove the file between the check and the
    // lock.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(io_error_errno(path));
    return {};
}

}  // namespace ostrune
