#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/platform/core_error.hpp"
#include "core/state/launcher_state.hpp"

namespace ostrune {

// "<state name>.lock" beside the state file.
std::filesystem::path state_lock_path_for(const std::filesystem::path& state_path);

// The one way a launch writes the state file. Launches of different games share
// one state file, and each used to write back the whole file it read at its
// start, silently dropping the other launch's changes. Under an exclusive lock
// beside the state file this reads the file again (backup fallback and
// migration included), applies `change` to this game's record only, and writes
// the state with its backup. The lock is held for milliseconds, so it blocks.
Status update_installation_record(const std::filesystem::path& state_path, std::string_view game_id,
                                  const std::function<void(InstallationRecord&)>& change);

}  // namespace ostrune
