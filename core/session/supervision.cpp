#include "core/session/supervision.hpp"

#include <limits>

#include "core/platform/clock.hpp"
#include "core/session/session_events.hpp"

namespace ostrune {
namespace {

Status record_startup_ready_once(GameSignals& signals, const ChildProcess& game, const Session& session,
                                 const std::optional<std::filesystem::path>& lifecycle_file,
                                 std::uint64_t& lifecycle_counter) {
    if (!signals.startup_ready || signals.startup_ready_recorded) return {};
    OST_TRY(record_lifecycle_event(lifecycle_file, lifecycle_counter, LaunchLifecycleKind::StartupReady, session,
                                   static_cast<std::uint32_t>(game.pid()), std::nullopt, true,
                                   signals.clean_shutdown));
    signals.startup_ready_recorded = true;
    return {};
}

}  // namespace

Status scan_game_events(const std::filesystem::path& session_dir, std::string_view session_token,
                        GameSignals& signals) {
    // Only the flags are kept, not the events: the file grows for as long as
    // the game runs and is reread at every poll. They are folded into a copy
    // so that a read failing part way leaves the caller's flags as they were.
    GameSignals seen = signals;
    OST_TRY(for_each_session_event(session_dir, session_token, [&](const SessionEventView& event) {
        switch (event.kind) {
            case SessionEventKind::StartupReady: seen.startup_ready = true; break;
            case SessionEventKind::CleanShutdown: seen.clean_shutdown = true; break;
            case SessionEventKind::RequestManageAfterExit: seen.manage_requested = true; break;
            case SessionEventKind::Breadcrumb:
            case SessionEventKind::CrashAnnotation: break;
        }
    }));
    signals = seen;
    return {};
}

Result<GameRunOutcome> supervise_game(ChildProcess& game, const Session& session,
                                      const std::optional<std::filesystem::path>& lifecycle_file,
                                      std::uint64_t& lifecycle_counter) {
    GameSignals signals;
    const std::string& token = session.info.session_token;
    OST_TRY(scan_game_events(session.directory, token, signals));
    WaitStatus status;
    for (;;) {
        OST_TRY(record_startup_ready_once(signals, game, session, lifecycle_file, lifecycle_counter));
        // Waiting on the exit itself, rather than sleeping, keeps the cadence
        // and notices the exit the moment it happens.
        auto exited = game.wait_for(kGamePollInterval);
        if (!exited) {
            // A failed poll is reported at the session it supervises.
            CoreError error = std::move(exited).error();
            error.path = session.directory;
            return fail(std::move(error));
        }
        if (*exited) {
            status = **exited;
            break;
        }
        OST_TRY(scan_game_events(session.directory, token, signals));
    }
    // Events written just before the exit still count.
    OST_TRY(scan_game_events(session.directory, token, signals));
    OST_TRY(record_startup_ready_once(signals, game, session, lifecycle_file, lifecycle_counter));
    return GameRunOutcome{status, signals.startup_ready, signals.clean_shutdown, signals.manage_requested};
}

Status record_lifecycle_event(const std::optional<std::filesystem::path>& lifecycle_file,
                              std::uint64_t& lifecycle_counter, LaunchLifecycleKind kind, const Session& session,
                              std::optional<std::uint32_t> process_id, std::optional<WaitStatus> wait_status,
                              bool startup_ready, bool clean_shutdown) {
    if (!lifecycle_file) return {};
    if (lifecycle_counter < std::numeric_limits<std::uint64_t>::max()) ++lifecycle_counter;
    LaunchLifecycleEvent event;
    event.seq = lifecycle_counter;
    event.timestamp_ms = unix_millis();
    event.kind = kind;
    event.session_id = session.info.session_id;
    event.game_id = session.info.game_id;
    event.build_id = session.info.build_id;
    event.process_id = process_id;
    if (wait_status) event.exit_status = wait_status_text(*wait_status);
    event.startup_ready = startup_ready;
    event.clean_shutdown = clean_shutdown;
    return append_lifecycle_event(*lifecycle_file, event);
}

}  // namespace ostrune
