#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "core/platform/core_error.hpp"
#include "core/store/record.hpp"

// The count of good starts of the active velkorr version. A version is
// committed once the count reaches the required number; a failed supervised
// start forgets the count.
namespace ostrune {

inline constexpr std::string_view kStartupConfirmationsFile = "launcher-startup-confirmations.json";

struct LauncherStartupConfirmations {
    std::uint32_t schema = 1;
    std::string active_version;
    std::uint32_t successful_starts = 0;
    std::uint32_t required_starts = 1;
    bool operator==(const LauncherStartupConfirmations&) const = default;
};

template <>
struct RecordTraits<LauncherStartupConfirmations> {
    using R = LauncherStartupConfirmations;
    static constexpr std::string_view name = "LauncherStartupConfirmations";
    static constexpr auto fields =
        std::make_tuple(field("schema", &R::schema), field("active_version", &R::active_version),
                        field("successful_starts", &R::successful_starts), field("required_starts", &R::required_starts));
};

// Counts one good start of `version` (a required number of 0 counts as 1) and
// returns the record as written. A record of another version, required number
// or schema is replaced by a fresh count.
Result<LauncherStartupConfirmations> record_startup_confirmation(const std::filesystem::path& platform_dir,
                                                                 std::string_view version, std::uint32_t required);
// Counts a good start; below the required number it prints the progress line,
// at it the version is committed: rollback pointers cleared, old versions
// pruned (a pruning failure is only a warning).
Status confirm_core_start(const std::filesystem::path& platform_dir, std::string_view version,
                          std::uint32_t required);
// Forgets the count; no file is fine.
Status reset_startup_confirmations(const std::filesystem::path& platform_dir);

}  // namespace ostrune
