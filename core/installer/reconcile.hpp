#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/installer/installation_files.hpp"
#include "core/platform/core_error.hpp"

namespace ostrune {

struct ReconciledInstallation {
    // active.json as last read by the call.
    ActiveBuild active_build;
    // The committed record: as read on the fast path, else as computed.
    InstallationJson installation_json;
    // Journals replayed and removed by the call; 0 on the fast path.
    std::uint64_t replayed_transactions = 0;
    bool installation_rewritten = false;
};

// Makes the installation at `root` consistent before a launch. When nothing
// needs doing it answers without taking a lock, reading a build file or
// writing anything. Otherwise, under the installation lock and then the update
// lock and only while the game is not running, it rolls back or drops the
// journalled transactions, verifies the active build against its manifest,
// checks the executable and rewrites installation.json when it differs.
Result<ReconciledInstallation> reconcile_installation(const std::filesystem::path& root, std::string_view game_id,
                                                      const std::filesystem::path& executable_path,
                                                      std::string_view expected_build_id);

}  // namespace ostrune
