#include "app/flows.hpp"
#include "app/install_plan.hpp"
#include "core/launcher_update/launcher_pointer.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/report.hpp"
#include "core/platform/signal_relay.hpp"

namespace ostrune {
namespace {

constexpr std::uint64_t kHandOverHealthTimeoutMs = 10000;
constexpr std::uint32_t kHandOverConfirmations = 3;
constexpr std::uint64_t kPlanRefreshGraceMs = 300;

Launch launch_from_plan(const ShortcutInstallPlan& plan, const LaunchPlan& request,
                        const std::filesystem::path& data_dir, const std::filesystem::path& velkorr) {
    Launch launch;
    launch.state = plan.state;
    launch.data_dir = data_dir;
    launch.game_id = plan.game_id;
    launch.core = velkorr;
    launch.artifact_store = plan.artifact_store;
    launch.origin_base = plan.origin_base;
    launch.root_public = plan.root_public;
    launch.root_threshold = plan.root_threshold;
    launch.metadata_state = plan.metadata_state;
    launch.refresh_grace_ms = kPlanRefreshGraceMs;
    launch.allow_local_dev_launch = false;
    launch.crash_upload_url = plan.crash_upload_endpoint;
    launch.crash_upload_token_file = plan.crash_upload_access_token_file;
    launch.install_plan = request.plan;
    launch.open_management_on_failure = true;
    launch.args = request.args;
    return launch;
}

}  // namespace

// The fast path from a desktop shortcut. Errors before the launch (the plan,
// the active velkorr pointer) end the run; an error of the launch itself hands
// the game over to the full launcher under health supervision.
Result<int> run_launch_plan(const LaunchPlan& request) {
    const ShortcutInstallPlan plan = OST_TRY(read_install_plan(request.plan));
    const auto plan_dir = parent(request.plan);
    if (!plan_dir) {
        return fail(CoreError::invalid_state("install plan has no parent directory: " + display(request.plan)));
    }
    const std::filesystem::path platform_dir =
        plan.launcher_platform_dir ? *plan.launcher_platform_dir : join(*plan_dir, "platform");
    const ResolvedLauncher velkorr = OST_TRY(resolve_launcher_pointer(platform_dir, "active-launcher.json"));
    const auto data_dir = parent(plan.state);
    if (!data_dir) {
        return fail(
            CoreError::invalid_state("install plan state path has no parent directory: " + display(plan.state)));
    }

    auto launched = run_launch(launch_from_plan(plan, request, *data_dir, velkorr.executable));
    // A launch that failed after a signal asked it to end hands nothing over.
    if (launched || end_requested()) return launched;

    report_line("fast launch requires management: " + format_core_error(launched.error()) + "\n");
    return run_core(platform_dir, kHandOverHealthTimeoutMs, kHandOverConfirmations,
                    {"--ui", "--state", display(plan.state), "--data-dir", display(*data_dir), "--install-plan",
                     display(request.plan)});
}

}  // namespace ostrune
