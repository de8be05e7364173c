/*
 * Runs velkorr as a child process for the launcher's side tasks. open_management waits for velkorr
 * manage and passes on its exit code. check_cached_launch_policy captures velkorr's output so a
 * denial can quote it. start_headless_refresh gives a metadata refresh a bounded grace period; a
 * refresh still running at the deadline is handed to a detached thread running
 * wait_for_metadata_refresh. Both repository commands end with the same key and metadata
 * arguments, built by append_root_keys.
 */
#include "app/sibling_commands.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/platform/paths.hpp"
#include "core/platform/report.hpp"
#include "core/platform/utf8.hpp"

namespace ostrune {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRefreshPoll = std::chrono::milliseconds(10);

// The operating system's text for an error, without the path around it.
std::string os_text(const CoreError& error) {
    // Zero means no operating system error was recorded, so the error's own message is used.
    return error.os_error != 0 ? os_error_text(error.os_error) : error.message;
}

// The arguments both repository commands end with.
void append_root_keys(std::vector<std::string>& args, const RepositoryContext& context) {
    // Each key gets its own --root-public flag, so two keys add four arguments in context order.
    for (const auto& key : context.root_public_keys) {
        args.emplace_back("--root-public");
        args.push_back(key.native());
    }
    if (context.metadata_state) {
        args.emplace_back("--metadata-state");
        args.push_back(context.metadata_state->native());
    }
}

std::string denial_detail(const CapturedOutput& output) {
    // Standard error is tried before standard output, and the first stream not blank after
    // trimming wins.
    for (const std::string* stream : {&output.err, &output.out}) {
        const std::string text = lossy_utf8(*stream);
        const std::string_view trimmed = trim_unicode_white_space(text);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    // Used when both streams are empty or only white space.
    return "velkorr exited unsuccessfully";
}

// Now plus the grace period, held at the clock's end instead of overflowing.
Clock::time_point deadline_after(std::uint64_t grace_ms) {
    const Clock::time_point now = Clock::now();
    // room is how far the clock can still advance from now; it is never negative, since now cannot
    // pass max.
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    // A grace at or beyond that room yields max instead of overflowing now plus the grace.
    if (grace_ms >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
    return now + std::chrono::milliseconds(static_cast<std::int64_t>(grace_ms));
}

}  // namespace

std::string_view management_reason_text(ManagementReason reason) {
    switch (reason) {
        case ManagementReason::Repair: return "repair";
        case ManagementReason::Manage: return "manage";
        case ManagementReason::Recovery: return "recovery";
        case ManagementReason::GameRequest: return "game_request";
        case ManagementReason::Crash: return "crash";
        case ManagementReason::StartupFailure: return "startup_failure";
    }
    // Reached only for a value outside the listed cases, which is given the manage text.
    return "manage";
}

Result<std::uint8_t> open_management(const std::filesystem::path& velkorr, const std::filesystem::path& state_file,
                                     const std::filesystem::path& data_dir, std::string_view game_id,
                                     ManagementReason reason, bool repair,
                                     const std::optional<std::filesystem::path>& install_plan) {
    std::vector<std::string> args{"manage",    "--state",   state_file.native(),
                                  "--data-dir", data_dir.native(), "--game-id",
                                  std::string(game_id), "--reason", std::string(management_reason_text(reason))};
    if (install_plan) {
        args.emplace_back("--install-plan");
        args.push_back(install_plan->native());
    }
    if (repair) args.emplace_back("--repair");
    // True only for the three reasons raised after a game run, and passed as the spawn request's
    // last field.
    const bool after_game = reason == ManagementReason::GameRequest || reason == ManagementReason::Crash ||
                            reason == ManagementReason::StartupFailure;
    auto child = OST_TRY(ChildProcess::spawn({velkorr, std::move(args), {}, Stdio::Inherit, after_game}));
    const WaitStatus status = OST_TRY(child.wait());
    // exit_code_or_one gives 1 for a status without an exit code; codes 0 to 255 pass the cast
    // unchanged.
    return static_cast<std::uint8_t>(status.exit_code_or_one());
}

Status check_cached_launch_policy(const RepositoryContext& context, const std::filesystem::path& state_file,
                                  std::string_view game_id, std::string_view build_id) {
    std::vector<std::string> args{"check-launch-policy",
                                  "--artifact-store",
                                  context.artifact_store.native(),
                                  "--root-threshold",
                                  std::to_string(context.root_threshold),
                                  "--state",
                                  state_file.native(),
                                  "--game-id",
                                  std::string(game_id),
                                  "--build-id",
                                  std::string(build_id)};
    append_root_keys(args, context);
    // Output is captured, not inherited, so the denial text ends up in the returned error.
    auto child = OST_TRY(ChildProcess::spawn({context.velkorr, std::move(args), {}, Stdio::Capture}));
    const CapturedOutput output = OST_TRY(child.wait_with_output());
    // Any unsuccessful end is a denial; for example, build b1 with expired on standard error
    // yields: cached launch policy denied build 'b1': expired.
    if (output.status.success()) return {};
    return fail(CoreError::invalid_state("cached launch policy denied build '" + std::string(build_id) +
                                         "': " + denial_detail(output)));
}

Status start_headless_refresh(const RepositoryContext& context, std::uint64_t grace_ms) {
    std::vector<std::string> args{"headless-refresh",  "--artifact-store", context.artifact_store.native(),
                                  "--origin-base",     context.origin_base, "--root-threshold",
                                  std::to_string(context.root_threshold)};
    append_root_keys(args, context);
    // Output is sent to Stdio::Null, so the refresh writes nothing to the launcher's own streams.
    auto started = ChildProcess::spawn({context.velkorr, std::move(args), {}, Stdio::Null});
    if (!started) {
        // The refresh only freshens metadata for next time; the launch goes on.
        report_line("warning: could not start headless metadata refresh " + display(context.velkorr) + ": " +
                        os_text(started.error()) + "\n");
        return {};
    }
    ChildProcess child = std::move(*started);
    // Set once, after the spawn, so time spent starting the child counts against the grace.
    const Clock::time_point deadline = deadline_after(grace_ms);
    for (;;) {
        // Polled at once, so a refresh that ends right away costs no sleep.
        if (const auto status = OST_TRY(child.try_wait())) {
            if (!status->success()) {
                report_line("warning: headless metadata refresh exited unsuccessfully: " +
                                wait_status_text(*status) + "\n");
            }
            return {};
        }
        const Clock::time_point now = Clock::now();
        // With a grace of zero the deadline has already passed after the first poll, so nothing is
        // waited for.
        if (now >= deadline) break;
        // Bounded by the poll interval, but woken as soon as the refresh ends.
        const Clock::duration pause = std::min<Clock::duration>(kRefreshPoll, deadline - now);
        // ceil turns a remaining 0.4 ms into a 1 ms wait, so the wait is never zero while time
        // remains.
        OST_TRY(child.wait_for(std::chrono::ceil<std::chrono::milliseconds>(pause)));
    }
    report_line("metadata refresh still running after " + std::to_string(grace_ms) +
                    " ms; launching from cached policy\n");
    try {
        // The child moves into the thread, which becomes its only owner and the only one to wait
        // on it.
        std::thread(wait_for_metadata_refresh, std::move(child)).detach();
    } catch (const std::system_error&) {
        // Without a thread the refresh runs on unwatched: waiting for it here
        // would hold up the supervision of the game that is already running.
    }
    return {};
}

// Runs on the detached thread and is never joined, so its results reach only the report lines.
void wait_for_metadata_refresh(ChildProcess refresh) {
    const auto status = refresh.wait();
    // Failing to wait is reported apart from an unsuccessful exit.
    if (!status) {
        report_line("warning: failed waiting for background metadata refresh: " + os_text(status.error()) + "\n");
    } else if (!status->success()) {
        report_line("warning: background metadata refresh exited unsuccessfully\n");
    }
}

}  // namespace ostrune
