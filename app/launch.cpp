#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/flows.hpp"
#include "app/launch_crash_intake.hpp"
#include "app/launch_prepare.hpp"
#include "app/sibling_commands.hpp"
#include "core/crash/upload_policy.hpp"
#include "core/platform/clock.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/process.hpp"
#include "core/platform/signal_relay.hpp"
#include "core/session/crashpad_plan.hpp"
#include "core/session/session.hpp"
#include "core/session/supervision.hpp"
#include "core/state/state_update.hpp"

namespace ostrune {
namespace {

// The game finds its session and its crash handler plan both on its command
// line and in its environment. A signal meant to end the launch goes on to
// the game, and the launch ends when the game does, with its outcome recorded.
SpawnRequest game_command(const Launch& launch, const PreparedLaunch& prepared, const Session& session,
                          const std::optional<std::filesystem::path>& plan) {
    const InstallationRecord& record = prepared.record;
    SpawnRequest request{prepared.executable, record.launch_arguments, {}, Stdio::Inherit, true};
    request.args.insert(request.args.end(), launch.args.begin(), launch.args.end());
    if (plan) {
        request.args.push_back("--zv-crashpad-handler-plan=" + display(*plan));
        request.env.push_back({"ZV_CRASHPAD_HANDLER_PLAN", plan->native()});
    }
    request.args.push_back("--zv-session-dir=" + display(session.directory));
    request.env.push_back({"ZV_GAME_ID", record.game_id});
    request.env.push_back({"ZV_BUILD_ID", record.active_build_id});
    request.env.push_back({"ZV_SESSION_DIR", session.directory.native()});
    return request;
}

// Everything between the game's start and its exit. A failure here does not
// end the launch while the game still runs: the launch keeps the running lock
// until the game is gone, so neither another launch nor a reconciliation
// changes the installation under it, and then reports the failure. No outcome
// is recorded for such a run, since what the game reported is not known.
Result<GameRunOutcome> watch_game(ChildProcess& game, const Launch& launch, const PreparedLaunch& prepared,
                                  const Session& session, std::uint64_t& lifecycle_counter) {
    auto watched = [&]() -> Result<GameRunOutcome> {
        OST_TRY(record_lifecycle_event(launch.lifecycle_events, lifecycle_counter,
                                       LaunchLifecycleKind::ProcessStarted, session,
                                       static_cast<std::uint32_t>(game.pid()), std::nullopt, false, false));
        if (prepared.repository) OST_TRY(start_headless_refresh(*prepared.repository, launch.refresh_grace_ms));
        return supervise_game(game, session, launch.lifecycle_events, lifecycle_counter);
    }();
    if (!watched) (void)game.wait();
    return watched;
}

std::string exit_state_of(const GameRunOutcome& outcome) {
    if (outcome.manage_requested) return "manage_requested";
    if (outcome.clean_shutdown) return "clean";
    return "exit_status:" + wait_status_text(outcome.status);
}

std::optional<ManagementReason> post_exit_management(const Launch& launch, const GameRunOutcome& outcome) {
    if (!launch.core) return std::nullopt;
    if (outcome.manage_requested) return ManagementReason::GameRequest;
    if (launch.open_management_on_failure && run_failed(outcome)) {
        return outcome.startup_ready ? ManagementReason::Crash : ManagementReason::StartupFailure;
    }
    return std::nullopt;
}

Result<int> run_game(const Launch& launch, const PreparedLaunch& prepared) {
    const InstallationRecord& record = prepared.record;
    const std::optional<std::filesystem::path> handler = OST_TRY(find_crashpad_handler(launch.crashpad_handler));
    const bool crash_upload = read_crash_upload_config(launch.data_dir);
    const Session session = OST_TRY(create_session(join(launch.data_dir, "sessions"), record.game_id,
                                                   record.active_build_id, "direct", crash_upload, "none"));
    std::uint64_t lifecycle_counter = 0;
    OST_TRY(record_lifecycle_event(launch.lifecycle_events, lifecycle_counter, LaunchLifecycleKind::SessionCreated,
                                   session, std::nullopt, std::nullopt, false, false));
    const std::optional<std::filesystem::path> plan =
        OST_TRY(write_crashpad_plan(launch.data_dir, session.directory, session.info.session_id, handler,
                                    launch.crash_upload_url, crash_upload, check_upload_url));
    const CrashIntake intake = CrashIntake::before_game(plan);

    ChildProcess game = OST_TRY(ChildProcess::spawn(game_command(launch, prepared, session, plan)));
    const GameRunOutcome outcome = OST_TRY(watch_game(game, launch, prepared, session, lifecycle_counter));
    OST_TRY(record_lifecycle_event(launch.lifecycle_events, lifecycle_counter, LaunchLifecycleKind::ProcessExited,
                                   session, static_cast<std::uint32_t>(game.pid()), outcome.status,
                                   outcome.startup_ready, outcome.clean_shutdown));

    intake.after_game(launch.data_dir, session, outcome);

    // Re-read and written under the state file's lock, so a launch of another
    // game that shares the file keeps its own outcome.
    const std::string exit_state = exit_state_of(outcome);
    const u128 now_ms = unix_millis();
    OST_TRY(update_installation_record(launch.state, launch.game_id, [&](InstallationRecord& stored) {
        record_launch_outcome(stored, outcome.startup_ready, outcome.clean_shutdown, exit_state, now_ms);
        if (outcome.manage_requested) stored.health_state = HealthState::NeedsRecovery;
    }));

    // A launch asked to end by a signal, during the game or after it, starts
    // nothing more: its outcome is recorded, and it ends with the game's code.
    if (const auto reason = post_exit_management(launch, outcome); reason && !end_requested()) {
        // Management runs with the running lock still held, so the game cannot
        // be started again under it.
        return OST_TRY(open_management(*launch.core, launch.state, launch.data_dir, launch.game_id, *reason, false,
                                       launch.install_plan));
    }
    return outcome.status.exit_code_or_one();
}

}  // namespace

Result<int> run_launch(const Launch& launch) {
    Preparation preparation = OST_TRY(prepare_launch(launch));
    if (const auto* managed = std::get_if<ManagedBeforeGame>(&preparation)) return managed->exit_code;
    // The running lock inside is released when this returns, by any path.
    const PreparedLaunch prepared = std::get<PreparedLaunch>(std::move(preparation));
    return run_game(launch, prepared);
}

}  // namespace ostrune
