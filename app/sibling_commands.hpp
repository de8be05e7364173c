#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/repository_context.hpp"
#include "core/platform/core_error.hpp"
#include "core/platform/process.hpp"

// The commands of the full launcher `velkorr` that a game launch calls: the
// hand-over to management, the cached policy check and the background
// metadata refresh.
namespace ostrune {

// Why the installation is handed to `velkorr manage`: the first three before
// the game, the last three after it.
enum class ManagementReason { Repair, Manage, Recovery, GameRequest, Crash, StartupFailure };

// The value given to "--reason".
std::string_view management_reason_text(ManagementReason reason);

// Runs `velkorr manage` on the launcher's own streams and gives its exit code
// (1 when a signal ended it). `Io` at the velkorr path when it cannot be
// started or waited for. After the game, the launch still holds the running
// lock: the ending signals are passed on to manage, and the launch keeps the
// lock until manage has ended, rather than freeing it while manage works.
Result<std::uint8_t> open_management(const std::filesystem::path& velkorr, const std::filesystem::path& state_file,
                                     const std::filesystem::path& data_dir, std::string_view game_id,
                                     ManagementReason reason, bool repair,
                                     const std::optional<std::filesystem::path>& install_plan);

// Asks `velkorr check-launch-policy` whether the cached signed policy allows
// the build. A denial is `InvalidState` quoting what velkorr said.
Status check_cached_launch_policy(const RepositoryContext& context, const std::filesystem::path& state_file,
                                  std::string_view game_id, std::string_view build_id);

// Starts `velkorr headless-refresh` and watches it for up to `grace_ms`. A
// refresh that cannot start or fails is only a warning on standard error; one
// still running afterwards is left to a detached thread that reaps it.
Status start_headless_refresh(const RepositoryContext& context, std::uint64_t grace_ms);

// Body of the background thread: waits for the refresh and warns when it
// ended unsuccessfully or could not be waited for.
void wait_for_metadata_refresh(ChildProcess refresh);

}  // namespace ostrune
