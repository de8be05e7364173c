#include "core/crash/crash_queue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <deque>

#include "core/installer/reservation.hpp"
#include "core/manifest/dir_walk.hpp"
#include "core/platform/fs.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/uuid.hpp"
#include "core/session/session_events.hpp"
#include "core/store/json_file.hpp"

namespace ostrune {
namespace {

constexpr std::size_t kCopyBufferBytes = 65536;

// The two lists of a report from the game's events, in file order.
void collect_report_events(const std::vector<SessionEvent>& events, std::vector<CrashAnnotation>& annotations,
                           std::vector<CrashBreadcrumb>& breadcrumbs) {
    std::deque<CrashBreadcrumb> latest;
    for (const SessionEvent& event : events) {
        if (event.kind == SessionEventKind::Breadcrumb) {
            if (latest.size() == kMaxReportBreadcrumbs) latest.pop_front();
            latest.push_back(CrashBreadcrumb{event.timestamp_ms, event.category, event.message});
        } else if (event.kind == SessionEventKind::CrashAnnotation && annotations.size() < kMaxReportAnnotations) {
            // Copied as the game wrote them: the plan's own length and
            // character rules are not applied to the game's annotations.
            if (event.key && event.value) annotations.push_back(CrashAnnotation{*event.key, *event.value});
        }
    }
    breadcrumbs.assign(latest.begin(), latest.end());
}

Result<std::size_t> read_retrying(int fd, char* buffer, std::size_t size, const std::filesystem::path& path) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(io_error_errno(path));
    }
}

}  // namespace

Result<std::uint64_t> unix_now_secs() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return fail(CoreError::invalid_state("system time is before UNIX epoch"));
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

Status copy_file_exact(const std::filesystem::path& source, const std::filesystem::path& destination,
                       std::uint64_t bytes) {
    OST_TRY(create_reservation(destination, bytes));
    UniqueFd in = OST_TRY(open_regular_file(source, O_RDONLY));
    // The reserved file is written in place: truncating it would give its
    // blocks back. A link swapped in since the reservation is not followed.
    UniqueFd out = OST_TRY(open_regular_file_no_follow(destination, O_WRONLY));
    if (::lseek(out.get(), 0, SEEK_SET) < 0) return fail(io_error_errno(destination));

    std::array<char, kCopyBufferBytes> buffer;
    std::uint64_t remaining = bytes;
    while (remaining > 0) {
        const std::size_t want = remaining < buffer.size() ? static_cast<std::size_t>(remaining) : buffer.size();
        const std::size_t got = OST_TRY(read_retrying(in.get(), buffer.data(), want, source));
        if (got == 0) break;
        OST_TRY(write_all(out.get(), std::string_view(buffer.data(), got), destination));
        remaining -= got;
    }
    // A source that shrank leaves zeros, not whatever an earlier file at the
    // destination held there; the length alone would keep those bytes.
    if (remaining > 0) {
        buffer.fill('\0');
        while (remaining > 0) {
            const std::size_t chunk = remaining < buffer.size() ? static_cast<std::size_t>(remaining) : buffer.size();
            OST_TRY(write_all(out.get(), std::string_view(buffer.data(), chunk), destination));
            remaining -= chunk;
        }
    }
    while (::ftruncate(out.get(), static_cast<off_t>(bytes)) != 0) {
        if (errno != EINTR) return fail(io_error_errno(destination));
    }
    OST_TRY(fsync_fd(out.get(), destination));
    if (const int error = out.close(); error != 0) return fail(io_error_at(destination, error));
    return {};
}

Status check_crash_queue_capacity(const std::filesystem::path& queue_dir, std::uint64_t dump_bytes) {
    const std::filesystem::path reports_dir = queue_dir / "reports";
    std::vector<CrashReport> reports;
    struct stat status {};
    if (::stat(reports_dir.c_str(), &status) == 0) {
        for (const std::string& name : OST_TRY(list_directory(reports_dir))) {
            // Only these are records: the temporary files that interrupted writes
            // leave behind are not.
            if (!has_extension(name, "json")) continue;
            reports.push_back(OST_TRY(read_json<CrashReport>(reports_dir / name)));
        }
    }
    if (reports.size() >= kLocalQueueMaxReports) {
        return fail(CoreError::invalid_state("local crash queue already contains the maximum of " +
                                             std::to_string(kLocalQueueMaxReports) + " reports"));
    }
    std::uint64_t total = dump_bytes;
    for (const CrashReport& report : reports) {
        if (__builtin_add_overflow(total, report.dump_size, &total)) {
            return fail(CoreError::invalid_state("crash queue size overflow"));
        }
    }
    if (total > kLocalQueueMaxBytes) {
        return fail(CoreError::invalid_state("local crash queue would exceed " + std::to_string(kLocalQueueMaxBytes) +
                                             " bytes"));
    }
    return {};
}

Result<CrashReport> queue_crash_dump(const std::filesystem::path& queue_dir, const Session& session,
                                     const std::filesystem::path& dump_path, std::uint64_t max_dump_bytes) {
    const SessionInfo info = OST_TRY(read_json<SessionInfo>(session.directory / kSessionFileName));
    const std::vector<SessionEvent> events = OST_TRY(read_session_events(session.directory, info.session_token));

    // The size taken here is the size of the copy, whatever the file does later.
    struct stat dump_status {};
    if (::stat(dump_path.c_str(), &dump_status) != 0) return fail(io_error_errno(dump_path));
    const auto dump_size = static_cast<std::uint64_t>(dump_status.st_size);
    if (dump_size > max_dump_bytes) {
        return fail(CoreError::invalid_state("crash dump exceeds max size of " + std::to_string(max_dump_bytes) +
                                             " bytes"));
    }
    OST_TRY(check_crash_queue_capacity(queue_dir, dump_size));

    const std::filesystem::path reports_dir = queue_dir / "reports";
    OST_TRY(create_dir_all(queue_dir / "dumps"));
    OST_TRY(create_dir_all(reports_dir));

    CrashReport report;
    // The id names both the report and its dump, so a failing random source
    // is reported at the queue that holds them.
    report.report_id = OST_TRY(new_uuid_v4(queue_dir));
    report.dump_path = std::filesystem::path("dumps") / (report.report_id + ".dmp");
    OST_TRY(copy_file_exact(dump_path, queue_dir / report.dump_path, dump_size));

    collect_report_events(events, report.annotations, report.breadcrumbs);
    report.created_unix = OST_TRY(unix_now_secs());
    report.game_id = info.game_id;
    report.build_id = info.build_id;
    report.session_id = info.session_id;
    report.dump_size = dump_size;
    report.state = CrashReportState::PendingReview;
    OST_TRY(write_json_atomic(reports_dir / (report.report_id + ".json"), report));
    return report;
}

}  // namespace ostrune
