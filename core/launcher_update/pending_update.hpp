#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/platform/core_error.hpp"
#include "core/store/record.hpp"

// The update waiting to be applied, as the installer leaves it in
// pending-launcher-update.json. Only read here: its version must survive
// pruning, and a record that does not hold together stops the pruning.
namespace ostrune {

inline constexpr std::string_view kPendingUpdateFile = "pending-launcher-update.json";
inline constexpr std::string_view kSingleExecutableKind = "single-executable";
inline constexpr std::string_view kBundleArchiveKind = "linux-elf-bundle-tar-zst";

struct PendingLauncherUpdate {
    std::uint32_t schema = 1;
    std::string version;
    // Absent (or null) means a single executable.
    std::optional<std::string> package_kind;
    std::filesystem::path candidate_path;
    std::string candidate_sha256;
    std::optional<std::filesystem::path> signature_receipt_path;
    std::optional<std::string> signature_receipt_sha256;
    std::filesystem::path active_path;
    std::filesystem::path backup_path;
    std::filesystem::path executable_path;

    std::string_view kind() const { return package_kind ? std::string_view(*package_kind) : kSingleExecutableKind; }
};

template <>
struct RecordTraits<PendingLauncherUpdate> {
    using R = PendingLauncherUpdate;
    static constexpr std::string_view name = "PendingLauncherUpdate";
    static constexpr auto fields = std::make_tuple(
        field("schema", &R::schema), field("version", &R::version), field("package_kind", &R::package_kind),
        field("candidate_path", &R::candidate_path), field("candidate_sha256", &R::candidate_sha256),
        field("signature_receipt_path", &R::signature_receipt_path),
        field("signature_receipt_sha256", &R::signature_receipt_sha256), field("active_path", &R::active_path),
        field("backup_path", &R::backup_path), field("executable_path", &R::executable_path));
};

// None when the file is absent; otherwise the record after every check.
Result<std::optional<PendingLauncherUpdate>> read_pending_launcher_update(const std::filesystem::path& platform_dir);
// Where the candidate of this package kind must have been put.
Result<std::filesystem::path> expected_update_candidate_path(const std::filesystem::path& platform_dir,
                                                             std::string_view package_kind,
                                                             const PendingLauncherUpdate& update);
// launcher-update-archives/<version>.tar.zst in the platform directory.
std::filesystem::path update_archive_path(const std::filesystem::path& platform_dir, std::string_view version);
// 64 hexadecimal digits, either case; InvalidState "{label} has invalid sha256".
Status ensure_sha256_hex(std::string_view label, std::string_view value);
// Same components, or the same canonical path when both exist.
bool paths_equivalent(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace ostrune
