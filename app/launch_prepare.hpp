#pragma once

#include <filesystem>
#include <optional>
#include <variant>

#include "app/cli_records.hpp"
#include "app/repository_context.hpp"
#include "core/installer/lock_files.hpp"
#include "core/platform/core_error.hpp"
#include "core/state/launcher_state.hpp"

namespace ostrune {

// Everything the game run needs once the installation is consistent, the game
// may start and nothing else is running it.
struct PreparedLaunch {
    // The game's record as it stood after any rewrite; the run reads its values here.
    InstallationRecord record;
    std::filesystem::path executable;
    // Held until the launch returns, whatever it returns.
    LockFile running_lock;
    std::optional<RepositoryContext> repository;
};

// `velkorr manage` took over before the game: its exit code ends the launch.
struct ManagedBeforeGame {
    int exit_code = 0;
};

using Preparation = std::variant<PreparedLaunch, ManagedBeforeGame>;

// Reads the state, reconciles the installation (taking the committed build
// into the state file when it moved), hands over to management when asked or
// needed, checks the executable, takes the running lock and checks the
// cached launch policy.
Result<Preparation> prepare_launch(const Launch& launch);

}  // namespace ostrune
