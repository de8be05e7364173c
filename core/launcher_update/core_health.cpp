/*
 * Supervises the start of velkorr. It clears any stale health file, spawns the child with the
 * file's path in its environment, and then polls. Polling ends when a valid file naming the
 * child's pid appears, the child exits, a forwarded signal arrives, or the timeout passes.
 * read_core_health validates each record seen. saturating_nanoseconds and stop_unresponsive serve
 * the timeout path.
 */
#include "core/launcher_update/core_health.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/platform/fs.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/report.hpp"
#include "core/platform/utf8.hpp"
#include "core/store/json_file.hpp"

namespace ostrune {
namespace {

constexpr std::chrono::milliseconds kPollInterval{50};

Status remove_stale_health_file(const std::filesystem::path& path) {
    // A missing file is fine. Any other unlink failure stops the start before a child is spawned.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(io_error_errno(path));
    return {};
}

// The timeout as nanoseconds, saturated so that huge values cannot overflow.
std::chrono::nanoseconds saturating_nanoseconds(std::chrono::milliseconds timeout) {
    using std::chrono::nanoseconds;
    // Largest millisecond count that still fits in nanoseconds.
    constexpr auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(nanoseconds::max());
    if (timeout >= limit) return nanoseconds::max();
    // A negative timeout becomes 0, so the deadline passes after the first look.
    return std::chrono::duration_cast<nanoseconds>(std::max(timeout, std::chrono::milliseconds(0)));
}

// Kills a child that missed its deadline and reaps it. A failed kill is only
// reported: the start has failed either way.
void stop_unresponsive(ChildProcess& child) {
    if (auto killed = child.kill(); !killed) {
        const CoreError& error = killed.error();
        // Prefers the OS error text when the kill failure carries an error number.
        const std::string reason = error.os_error != 0 ? os_error_text(error.os_error) : error.message;
        report_line("warning: failed to stop unresponsive velkorr: " + reason + "\n");
    }
    (void)child.wait();
}

}  // namespace

std::filesystem::path core_health_path(const std::filesystem::path& platform_dir, std::string_view version) {
    // Platform directory "p" and version "1.2" give "p/launcher-health/1.2.json".
    return join(platform_dir, std::filesystem::path("launcher-health") / (std::string(version) + ".json"));
}

Result<LauncherCoreHealth> read_core_health(const std::filesystem::path& path) {
    LauncherCoreHealth health = OST_TRY(read_json<LauncherCoreHealth>(path));
    // Checks run in this order, and the first failure is returned.
    if (health.schema != 1) {
        return fail(CoreError::invalid_state("unsupported velkorr health schema " + std::to_string(health.schema)));
    }
    if (health.status != "ready") {
        // The status is shown through lossy_utf8, so invalid UTF-8 in it cannot break the message.
        return fail(CoreError::invalid_state("velkorr health status is '" + lossy_utf8(health.status) +
                                             "', expected 'ready'"));
    }
    if (health.pid == 0) return fail(CoreError::invalid_state("velkorr health pid must be nonzero"));
    if (health.ready_unix == 0) return fail(CoreError::invalid_state("velkorr health timestamp must be nonzero"));
    return health;
}

Result<CoreStartOutcome> start_core_and_wait_healthy(const std::filesystem::path& executable,
                                                     const std::vector<std::string>& args,
                                                     const std::filesystem::path& health_file,
                                                     std::chrono::milliseconds timeout) {
    OST_TRY(remove_stale_health_file(health_file));
    if (const auto dir = parent(health_file); dir && !dir->empty()) OST_TRY(create_dir_all(*dir));

    ChildProcess child = OST_TRY(ChildProcess::spawn(SpawnRequest{
        executable, args, {EnvChange{std::string(kCoreHealthEnv), health_file.native()}}, Stdio::Inherit, true}));
    const auto started = std::chrono::steady_clock::now();
    const auto budget = saturating_nanoseconds(timeout);
    auto interrupted = [&]() -> Result<CoreStartOutcome> {
        // Waits, blocking, for the child to end after the forwarded signal.
        return CoreStartOutcome{CoreStartOutcome::Interrupted{OST_TRY(child.wait())}};
    };

    for (;;) {
        // Checked before the health file, so a forwarded signal takes precedence over readiness.
        if (child.signal_received()) return interrupted();
        struct stat st {};
        if (::stat(health_file.c_str(), &st) == 0) {
            // An unreadable or invalid file is returned at once as an error, leaving the child
            // running.
            const LauncherCoreHealth health = OST_TRY(read_core_health(health_file));
            // A record left by another process is not this start's answer.
            if (health.pid == static_cast<std::uint32_t>(child.pid())) {
                return CoreStartOutcome{CoreStartOutcome::Healthy{std::move(child)}};
            }
        }
        const auto ended = OST_TRY(child.try_wait());
        // Checked again after try_wait, so a signal forwarded in the meantime makes even an exit
        // count as Interrupted.
        if (child.signal_received()) return interrupted();
        if (ended) return CoreStartOutcome{CoreStartOutcome::Exited{*ended}};

        const auto elapsed = std::chrono::steady_clock::now() - started;
        if (elapsed >= budget) {
            stop_unresponsive(child);
            return CoreStartOutcome{CoreStartOutcome::TimedOut{}};
        }
        // Sleep on the child's exit rather than blindly, so an exit ends the wait at once.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(budget - elapsed);
        OST_TRY(child.wait_for(std::min(kPollInterval, left)));
    }
}

}  // namespace ostrune
