// run-core: start the active velkorr version, count its good starts, and roll
// back to the previous version when a supervised start fails.
#include <algorithm>
#include <chrono>
#include <limits>

#include "app/flows.hpp"
#include "core/launcher_update/core_health.hpp"
#include "core/launcher_update/launcher_pointer.hpp"
#include "core/launcher_update/startup_confirmations.hpp"
#include "core/platform/process.hpp"
#include "core/platform/report.hpp"
#include "core/platform/signal_relay.hpp"

namespace ostrune {
namespace {

std::chrono::milliseconds timeout_of(std::uint64_t ms) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, max)));
}

Result<int> wait_for_exit_code(ChildProcess& child) {
    const WaitStatus status = OST_TRY(child.wait());
    return status.exit_code_or_one();
}

Result<CoreStartOutcome> start_supervised(const std::filesystem::path& platform_dir, const ResolvedLauncher& launcher,
                                          const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    return start_core_and_wait_healthy(launcher.executable, args,
                                       core_health_path(platform_dir, launcher.record.active_version), timeout);
}

// A start says something about the version that the active pointer names
// only while it still names the one started. The program that installs
// versions, velkorr itself among them, may have moved the pointers while it
// ran: judging then would count, commit or roll back a version that never
// started, and prune the one it could fall back to.
bool still_active(const std::filesystem::path& platform_dir, const std::string& version) {
    const auto active = read_active_launcher(platform_dir, platform_entry(platform_dir, kActivePointer));
    return active && active->active_version == version;
}

// Without --ui velkorr runs to its end, never sees a health file path, and a
// clean exit counts as a good start.
Result<int> run_plain(const std::filesystem::path& platform_dir, const ResolvedLauncher& active,
                      std::uint32_t required, const std::vector<std::string>& args) {
    ChildProcess child = OST_TRY(ChildProcess::spawn(SpawnRequest{
        active.executable, args, {EnvChange{std::string(kCoreHealthEnv), std::nullopt}}, Stdio::Inherit, true}));
    const WaitStatus status = OST_TRY(child.wait());
    const std::string& version = active.record.active_version;
    // An end asked for by a signal says nothing about the version.
    if (status.success() && !child.signal_received() && still_active(platform_dir, version)) {
        OST_TRY(confirm_core_start(platform_dir, version, required));
    }
    return status.exit_code_or_one();
}

// The one start of the restored version after a rollback: never counted and
// never rolled back again.
Result<int> run_restored(const std::filesystem::path& platform_dir, const ResolvedLauncher& restored,
                         const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    CoreStartOutcome outcome = OST_TRY(start_supervised(platform_dir, restored, args, timeout));
    if (auto* healthy = std::get_if<CoreStartOutcome::Healthy>(&outcome.result)) {
        return wait_for_exit_code(healthy->child);
    }
    if (auto* exited = std::get_if<CoreStartOutcome::Exited>(&outcome.result)) return exited->status.exit_code_or_one();
    if (auto* interrupted = std::get_if<CoreStartOutcome::Interrupted>(&outcome.result)) {
        return interrupted->status.exit_code_or_one();
    }
    return 1;
}

// The previous pointer was gone when the rollback looked for it, so nothing
// was changed: another run-core that failed at the same time rolled back
// first and used it up. An error at any later step is a real one.
bool previous_pointer_was_gone(const CoreError& error, const std::filesystem::path& platform_dir) {
    return is_not_found(error) && error.path == platform_entry(platform_dir, kPreviousPointer);
}

// A failed supervised start of the active version: the count is forgotten and
// the previous version, when usable, is made active and started once. A
// signal that came after velkorr ended leaves the files rolled back but starts
// nothing more.
Result<int> roll_back(const std::filesystem::path& platform_dir, const std::string& failed_version,
                      int failure_code, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    OST_TRY(reset_startup_confirmations(platform_dir));
    // Without a usable version to fall back to, the failed start is the answer.
    if (!resolve_launcher_pointer(platform_dir, kPreviousPointer)) return failure_code;
    auto rolled_back = rollback_launcher_pointer(platform_dir);
    if (!rolled_back && previous_pointer_was_gone(rolled_back.error(), platform_dir)) return failure_code;
    const ActiveLauncher restored_record = OST_TRY(std::move(rolled_back));
    const ResolvedLauncher restored = OST_TRY(resolve_launcher_pointer(platform_dir, kActivePointer));
    report_line("warning: velkorr " + failed_version + " failed; restored " + restored_record.active_version + "\n");
    if (end_requested()) return failure_code;
    return run_restored(platform_dir, restored, args, timeout);
}

}  // namespace

Result<int> run_core(const std::filesystem::path& platform_dir, std::uint64_t health_timeout_ms,
                     std::uint32_t confirm_starts_required, const std::vector<std::string>& args) {
    const ResolvedLauncher active = OST_TRY(resolve_launcher_pointer(platform_dir, kActivePointer));
    const auto timeout = timeout_of(health_timeout_ms);
    if (std::find(args.begin(), args.end(), "--ui") == args.end()) {
        return run_plain(platform_dir, active, confirm_starts_required, args);
    }

    CoreStartOutcome outcome = OST_TRY(start_supervised(platform_dir, active, args, timeout));
    const std::string& version = active.record.active_version;
    // Nothing is judged, counted, reset or rolled back.
    if (auto* interrupted = std::get_if<CoreStartOutcome::Interrupted>(&outcome.result)) {
        return interrupted->status.exit_code_or_one();
    }
    if (auto* healthy = std::get_if<CoreStartOutcome::Healthy>(&outcome.result)) {
        if (still_active(platform_dir, version)) {
            OST_TRY(confirm_core_start(platform_dir, version, confirm_starts_required));
        }
        return wait_for_exit_code(healthy->child);
    }
    int failure_code = 1;
    if (const auto* exited = std::get_if<CoreStartOutcome::Exited>(&outcome.result)) {
        if (exited->status.success()) {
            if (still_active(platform_dir, version)) {
                OST_TRY(confirm_core_start(platform_dir, version, confirm_starts_required));
            }
            return 0;
        }
        failure_code = exited->status.exit_code_or_one();
    }
    if (!still_active(platform_dir, version)) return failure_code;
    return roll_back(platform_dir, version, failure_code, args, timeout);
}

}  // namespace ostrune
