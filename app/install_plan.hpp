#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/core_error.hpp"
#include "core/store/record.hpp"

namespace ostrune {

// An installed release plan, written by the installer for a desktop shortcut.
// It has no schema field: the installer and this reader change together.
struct ShortcutInstallPlan {
    std::filesystem::path artifact_store;
    std::string origin_base;
    std::vector<std::filesystem::path> root_public;
    std::uint32_t root_threshold = 1;
    std::optional<std::filesystem::path> metadata_state;
    std::filesystem::path state;
    std::string game_id;
    std::optional<std::string> crash_upload_endpoint;
    std::optional<std::filesystem::path> crash_upload_access_token_file;
    std::optional<std::filesystem::path> launcher_platform_dir;
};

template <>
struct RecordTraits<ShortcutInstallPlan> {
    using P = ShortcutInstallPlan;
    static constexpr std::string_view name = "ShortcutInstallPlan";
    // The array form must reach `game_id`; only the last three may be left off.
    static constexpr auto fields = std::make_tuple(
        field("artifact_store", &P::artifact_store), field("origin_base", &P::origin_base),
        field("root_public", &P::root_public), field("root_threshold", &P::root_threshold, kDefault),
        field("metadata_state", &P::metadata_state, kNullInArray), field("state", &P::state),
        field("game_id", &P::game_id), field("crash_upload_endpoint", &P::crash_upload_endpoint),
        field("crash_upload_access_token_file", &P::crash_upload_access_token_file),
        field("launcher_platform_dir", &P::launcher_platform_dir));
};

Result<ShortcutInstallPlan> read_install_plan(const std::filesystem::path& plan_path);

}  // namespace ostrune
