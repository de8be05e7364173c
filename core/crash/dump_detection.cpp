#include "core/crash/dump_detection.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <thread>

#include "core/crash/crash_queue.hpp"
#include "core/manifest/dir_walk.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/report.hpp"
#include "core/platform/signal_relay.hpp"
#include "core/session/crashpad_plan.hpp"
#include "core/store/json_file.hpp"

namespace ostrune {

namespace {

Result<DumpSet> collect_plan_dumps(const std::filesystem::path& plan_path) {
    const CrashpadHandlerPlan plan = OST_TRY(read_json<CrashpadHandlerPlan>(plan_path));
    return collect_crash_dumps(plan.database_path);
}

}  // namespace

std::optional<DumpSet> snapshot_crashpad_database(const std::filesystem::path& plan_path) {
    auto dumps = collect_plan_dumps(plan_path);
    if (!dumps) {
        report_line("warning: failed to snapshot crashpad database before launch: " +
                    format_core_error(dumps.error()) + "\n");
        return std::nullopt;
    }
    return std::move(*dumps);
}

Result<DumpSet> collect_crash_dumps(const std::filesystem::path& dir) {
    DumpSet dumps;
    struct stat status {};
    if (holds_nul(dir) || ::stat(dir.c_str(), &status) != 0) return dumps;
    OST_TRY(walk_crash_dumps(dir, dumps));
    return dumps;
}

Status walk_crash_dumps(const std::filesystem::path& dir, DumpSet& dumps) {
    // The database itself is listed here, so that a link naming it is
    // followed; everything below it goes through the walker, which never
    // follows one.
    for (const std::string& name : OST_TRY(list_directory(dir))) {
        OST_TRY(walk_directory(dir / name, [&](const WalkEntry& entry) -> Status {
            if (S_ISREG(entry.status.st_mode) && has_extension(entry.path.filename().native(), "dmp")) {
                dumps.insert(entry.path);
            }
            return {};
        }));
    }
    return {};
}

Result<std::vector<std::string>> queue_crashpad_reports(const std::filesystem::path& data_dir,
                                                        const Session& session,
                                                        const std::filesystem::path& plan_path,
                                                        const DumpSet& snapshot, const DumpPolling& polling) {
    const CrashpadHandlerPlan plan = OST_TRY(read_json<CrashpadHandlerPlan>(plan_path));
    const auto deadline = std::chrono::steady_clock::now() + polling.total_wait;
    std::vector<std::filesystem::path> fresh;
    for (;;) {
        const DumpSet scan = OST_TRY(collect_crash_dumps(plan.database_path));
        fresh.clear();
        std::set_difference(scan.begin(), scan.end(), snapshot.begin(), snapshot.end(), std::back_inserter(fresh));
        // The first scan that shows a new dump is the one queued. A run asked
        // to end once the game was gone does not wait on for a dump.
        if (!fresh.empty() || std::chrono::steady_clock::now() >= deadline || end_requested_after_child()) break;
        std::this_thread::sleep_for(polling.pause);
    }

    std::vector<std::string> report_ids;
    const std::filesystem::path queue_dir = data_dir / kCrashQueueDirName;
    for (const std::filesystem::path& dump : fresh) {
        const CrashReport report = OST_TRY(queue_crash_dump(queue_dir, session, dump, plan.local_queue_max_bytes));
        report_ids.push_back(report.report_id);
    }
    return report_ids;
}

}  // namespace ostrune
