/*
 * Decides after one game run which crash reports to queue. before_game, called before the run,
 * stores the plan and a snapshot of its crash database. after_game passes that snapshot to
 * queue_crashpad_reports and writes a fallback report only when no dump was queued. Nothing is
 * returned: every outcome becomes a report line.
 */
#include "app/launch_crash_intake.hpp"

#include <string>
#include <vector>

#include "core/crash/fallback_report.hpp"
#include "core/platform/report.hpp"

namespace ostrune {

// Both must hold, so a failing status after a clean shutdown is not treated as a failed run.
bool run_failed(const GameRunOutcome& outcome) { return !outcome.status.success() && !outcome.clean_shutdown; }

CrashIntake CrashIntake::before_game(const std::optional<std::filesystem::path>& plan) {
    CrashIntake intake;
    intake.plan_ = plan;
    if (plan) intake.snapshot_ = snapshot_crashpad_database(*plan);
    return intake;
}

void CrashIntake::after_game(const std::filesystem::path& data_dir, const Session& session,
                             const GameRunOutcome& outcome) const {
    if (!run_failed(outcome)) return;
    const bool fallback_wanted = !outcome.startup_ready || outcome.status.signaled();
    bool queued_dump = false;
    // Without a plan no Crashpad queueing is tried, so queued_dump stays false and fallback_wanted
    // alone decides.
    if (plan_ && snapshot_) {
        const auto reports = queue_crashpad_reports(data_dir, session, *plan_, *snapshot_);
        if (reports) {
            for (const std::string& id : *reports) report_line("queued crashpad crash report: " + id + "\n");
            // An empty list counts as no dump, so a fallback may still follow.
            queued_dump = !reports->empty();
        } else {
            report_line("warning: failed to queue crashpad crash report: " + format_core_error(reports.error()) +
                        "\n");
        }
    }
    // For example, a run that became ready and exited with code 1 without a signal gets no
    // fallback.
    if (!fallback_wanted || queued_dump) return;
    const auto report = write_fallback_crash_report(data_dir, session, outcome.status, outcome.startup_ready);
    if (report) {
        report_line("queued fallback crash report: " + *report + "\n");
    } else {
        report_line("warning: failed to queue fallback crash report: " + format_core_error(report.error()) + "\n");
    }
}

}  // namespace ostrune
