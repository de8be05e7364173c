/*
 * Turns a Launch request into either a game ready to run or a handover to management. The steps
 * run in a fixed order. The installation is reconciled and moved build ids are written back before
 * the management check, so that check reads the rewritten health state. The executable, the
 * running lock and the policy check come only after management is ruled out, so a managed launch
 * never holds the lock. The PreparedLaunch returned carries the lock and the repository context on
 * to the run.
 */
#include "app/launch_prepare.hpp"

#include <string>

#include "app/sibling_commands.hpp"
#include "core/installer/installation_files.hpp"
#include "core/installer/reconcile.hpp"
#include "core/platform/fs.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/report.hpp"
#include "core/state/state_update.hpp"

namespace ostrune {
namespace {

// A local development build may run straight from a directory that no
// installer ever committed; everything else is made consistent first.
bool skips_reconciliation(const Launch& launch, const InstallationRecord& record) {
    // Both must hold: a development launch whose install directory already has the active build
    // file is still reconciled.
    return launch.allow_local_dev_launch &&
           !names_regular_file(join(record.install_path, std::string(kActiveBuildFile)));
}

// A change in either id counts; equal ids leave the state file untouched and report nothing.
bool committed_build_moved(const ActiveBuild& committed, const InstallationRecord& record) {
    return committed.active_build_id != record.active_build_id ||
           committed.previous_build_id != record.previous_build_id;
}

// Checked in precedence order, so a repair request wins over manage, and both win over a record
// needing recovery.
std::optional<ManagementReason> pre_launch_management(const Launch& launch, const InstallationRecord& record) {
    if (launch.repair) return ManagementReason::Repair;
    if (launch.manage) return ManagementReason::Manage;
    if (record.health_state == HealthState::NeedsRecovery) return ManagementReason::Recovery;
    return std::nullopt;
}

}  // namespace

Result<Preparation> prepare_launch(const Launch& launch) {
    const LauncherState state = OST_TRY(load_launcher_state(launch.state));
    // Copied out of the loaded state so it can be replaced by the rewritten record below and moved
    // into the result.
    InstallationRecord record = *OST_TRY(find_installation(state, launch.game_id));

    if (!skips_reconciliation(launch, record)) {
        const ReconciledInstallation reconciled = OST_TRY(reconcile_installation(
            record.install_path, record.game_id, record.executable_path, record.active_build_id));
        const ActiveBuild& committed = reconciled.active_build;
        if (committed_build_moved(committed, record)) {
            // Written under the state file's lock against a fresh read, so a
            // concurrent launch of another game keeps its own changes; the
            // record as written is the one this launch goes on with.
            OST_TRY(update_installation_record(launch.state, launch.game_id, [&](InstallationRecord& stored) {
                stored.active_build_id = committed.active_build_id;
                stored.previous_build_id = committed.previous_build_id;
                // Done before the management check reads health_state, so a recovered record is
                // judged with its health as rewritten.
                reset_installation_health(stored);
                record = stored;
            }));
            report_line("recovered launcher state from committed installation metadata for " + launch.game_id +
                        "\n");
        }
    }

    if (const auto reason = pre_launch_management(launch, record)) {
        // Management can only be opened through velkorr, so a missing path is an error here, not a
        // silent launch.
        if (!launch.core) {
            return fail(CoreError::invalid_state("velkorr path is required for " +
                                                 std::string(management_reason_text(*reason)) + " path"));
        }
        // The child's exit code, cut to eight bits, becomes the launch's result instead of running
        // the game.
        const std::uint8_t code = OST_TRY(open_management(*launch.core, launch.state, launch.data_dir,
                                                          launch.game_id, *reason, launch.repair,
                                                          launch.install_plan));
        return ManagedBeforeGame{code};
    }

    std::filesystem::path executable = installed_executable_path(record);
    if (!names_regular_file(executable)) return fail(CoreError::not_found("active executable " + display(executable)));

    // Taken only once management is ruled out and the executable exists; any failure after this
    // returns an error instead of the prepared launch.
    LockFile running_lock = OST_TRY(acquire_running_lock(record.install_path));
    std::optional<RepositoryContext> repository = OST_TRY(validate_repository_context(
        launch.core, launch.artifact_store, launch.origin_base, launch.root_public, launch.root_threshold,
        launch.metadata_state, launch.allow_local_dev_launch));
    // An empty context, which only a local development launch given no repository options yields,
    // skips the policy check.
    if (repository) {
        OST_TRY(check_cached_launch_policy(*repository, launch.state, record.game_id, record.active_build_id));
    }
    return PreparedLaunch{std::move(record), std::move(executable), std::move(running_lock), std::move(repository)};
}

}  // namespace ostrune
