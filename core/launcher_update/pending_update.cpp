/*
 * Reads and checks the pending update record that the installer leaves in the platform directory,
 * so that pruning can protect its version. A missing file means no update; otherwise a record
 * whose schema, version name, package kind, receipt pair, executable path or candidate path does
 * not hold together is an error. The expected candidate location depends on the kind: a single
 * executable sits at its executable path, a bundle archive at the per-version archive path.
 * Candidate paths are compared by components first, then by canonical form when both exist.
 */
#include "core/launcher_update/pending_update.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/launcher_update/launcher_pointer.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/utf8.hpp"
#include "core/store/json_file.hpp"

namespace ostrune {
namespace {

// Equal only when both paths are absolute or both relative and their split parts match one for
// one.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    const PathComponents ca = split_components(a);
    const PathComponents cb = split_components(b);
    return ca.absolute == cb.absolute && ca.parts == cb.parts;
}

CoreError unsupported_kind(std::string_view kind) {
    return CoreError::invalid_state("unsupported launcher update package kind: " + lossy_utf8(kind));
}

}  // namespace

// For example version "1.2.0" gives <platform_dir>/launcher-update-archives/1.2.0.tar.zst; the
// version is not checked here.
std::filesystem::path update_archive_path(const std::filesystem::path& platform_dir, std::string_view version) {
    return join(platform_dir, std::filesystem::path("launcher-update-archives") / (std::string(version) + ".tar.zst"));
}

Result<std::filesystem::path> expected_update_candidate_path(const std::filesystem::path& platform_dir,
                                                             std::string_view package_kind,
                                                             const PendingLauncherUpdate& update) {
    // A single executable is its own candidate, so the candidate must be the installed executable
    // under the platform directory.
    if (package_kind == kSingleExecutableKind) return join(platform_dir, update.executable_path);
    if (package_kind == kBundleArchiveKind) return update_archive_path(platform_dir, update.version);
    return fail(unsupported_kind(package_kind));
}

Status ensure_sha256_hex(std::string_view label, std::string_view value) {
    // The length test comes first, so a value of any other length, such as 63 digits, fails
    // without scanning.
    const bool hex = value.size() == 64 && std::all_of(value.begin(), value.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                     });
    if (!hex) return fail(CoreError::invalid_state(std::string(label) + " has invalid sha256"));
    return {};
}

bool paths_equivalent(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (same_components(a, b)) return true;
    // A C path ends at its first NUL byte, so such paths are called different rather than passed
    // to canonical.
    if (holds_nul(a) || holds_nul(b)) return false;
    std::error_code ec;
    // canonical fails on a path that does not exist, so a missing candidate spelled differently is
    // never equivalent.
    const auto canonical_a = std::filesystem::canonical(a, ec);
    if (ec) return false;
    const auto canonical_b = std::filesystem::canonical(b, ec);
    if (ec) return false;
    return same_components(canonical_a, canonical_b);
}

Result<std::optional<PendingLauncherUpdate>> read_pending_launcher_update(const std::filesystem::path& platform_dir) {
    const auto path = platform_entry(platform_dir, kPendingUpdateFile);
    struct stat st {};
    // Any stat failure, a dangling link included, counts as no pending update.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;

    PendingLauncherUpdate update = OST_TRY(read_json<PendingLauncherUpdate>(path));
    if (update.schema != 1) {
        return fail(CoreError::invalid_state("unsupported pending launcher update schema " +
                                             std::to_string(update.schema)));
    }
    OST_TRY(ensure_path_safe(kVersionLabel, update.version));
    // kind() falls back to single-executable when the field is absent, so only an explicit unknown
    // kind fails.
    if (update.kind() != kSingleExecutableKind && update.kind() != kBundleArchiveKind) {
        return fail(unsupported_kind(update.kind()));
    }
    // The receipt path and its hash come as a pair; either one alone is an error.
    if (update.signature_receipt_path.has_value() != update.signature_receipt_sha256.has_value()) {
        return fail(CoreError::invalid_state(
            "pending launcher signature receipt path and sha256 must be provided together"));
    }
    if (update.signature_receipt_sha256) {
        OST_TRY(ensure_sha256_hex("launcher signature receipt sha256", *update.signature_receipt_sha256));
    }
    OST_TRY(ensure_normalized_relative(kExecutablePathLabel, update.executable_path));
    // The version has already passed the path-safe check, so it is compared here as one whole
    // component.
    OST_TRY(ensure_under_version_dir(update.executable_path, update.version));
    const auto expected = OST_TRY(expected_update_candidate_path(platform_dir, update.kind(), update));
    if (!paths_equivalent(update.candidate_path, expected)) {
        return fail(CoreError::invalid_state("pending launcher candidate path mismatch: expected " + display(expected) +
                                             ", got " + display(update.candidate_path)));
    }
    return update;
}

}  // namespace ostrune
