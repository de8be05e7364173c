#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/platform/core_error.hpp"
#include "core/platform/process.hpp"
#include "core/session/lifecycle.hpp"
#include "core/session/session.hpp"

namespace ostrune {

// What the game has reported during one supervision; a flag, once set, stays set.
struct GameSignals {
    bool startup_ready = false;
    bool startup_ready_recorded = false;
    bool clean_shutdown = false;
    bool manage_requested = false;
};

struct GameRunOutcome {
    WaitStatus status;
    bool startup_ready = false;
    bool clean_shutdown = false;
    bool manage_requested = false;
};

// The longest the game's events go unread while it runs (plus one read).
inline constexpr std::chrono::milliseconds kGamePollInterval{50};

// Reads the session's events afresh and sets the flags their kinds call for.
// On error the flags stay as they were.
Status scan_game_events(const std::filesystem::path& session_dir, std::string_view session_token,
                        GameSignals& signals);

// Watches the game until it exits: its events every poll interval, its exit
// at once, and a last read of its events after the exit. Records the
// "startup_ready" lifecycle event the first time the game reports it.
Result<GameRunOutcome> supervise_game(ChildProcess& game, const Session& session,
                                      const std::optional<std::filesystem::path>& lifecycle_file,
                                      std::uint64_t& lifecycle_counter);

// Appends one lifecycle line numbered from the launch's counter; without a
// lifecycle file nothing happens and the counter stays.
Status record_lifecycle_event(const std::optional<std::filesystem::path>& lifecycle_file,
                              std::uint64_t& lifecycle_counter, LaunchLifecycleKind kind, const Session& session,
                              std::optional<std::uint32_t> process_id, std::optional<WaitStatus> wait_status,
                              bool startup_ready, bool clean_shutdown);

}  // namespace ostrune
