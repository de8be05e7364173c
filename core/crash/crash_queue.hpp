#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/core_error.hpp"
#include "core/session/crashpad_plan.hpp"
#include "core/session/session.hpp"
#include "core/store/json_value.hpp"
#include "core/store/record.hpp"

namespace ostrune {

// This program only ever writes `PendingReview`; the others come from
// whatever reviews and uploads the queue, and still count towards its limits.
enum class CrashReportState { PendingReview, Uploaded, Discarded };

template <>
struct EnumTraits<CrashReportState> {
    static constexpr std::array<std::string_view, 3> names{"pending_review", "uploaded", "discarded"};
};

// One `breadcrumb` event of the game, as it goes into a report.
struct CrashBreadcrumb {
    u128 timestamp_ms = 0;
    std::optional<std::string> category;
    std::optional<std::string> message;
    bool operator==(const CrashBreadcrumb&) const = default;
};

template <>
struct RecordTraits<CrashBreadcrumb> {
    using R = CrashBreadcrumb;
    static constexpr std::string_view name = "CrashBreadcrumb";
    static constexpr auto fields = std::make_tuple(field("timestamp_ms", &R::timestamp_ms),
                                                   field("category", &R::category), field("message", &R::message));
};

// `reports/<report_id>.json` of the local crash queue; its dump lies at
// `dump_path`, relative to the queue directory.
struct CrashReport {
    std::uint32_t schema = 1;
    std::string report_id;
    std::string game_id;
    std::string build_id;
    std::string session_id;
    std::uint64_t created_unix = 0;
    std::filesystem::path dump_path;
    std::uint64_t dump_size = 0;
    CrashReportState state = CrashReportState::PendingReview;
    std::vector<CrashAnnotation> annotations;
    std::vector<CrashBreadcrumb> breadcrumbs;
    bool operator==(const CrashReport&) const = default;
};

template <>
struct RecordTraits<CrashReport> {
    using R = CrashReport;
    static constexpr std::string_view name = "CrashReport";
    static constexpr auto fields = std::make_tuple(
        field("schema", &R::schema), field("report_id", &R::report_id), field("game_id", &R::game_id),
        field("build_id", &R::build_id), field("session_id", &R::session_id),
        field("created_unix", &R::created_unix), field("dump_path", &R::dump_path),
        field("dump_size", &R::dump_size), field("state", &R::state), field("annotations", &R::annotations),
        field("breadcrumbs", &R::breadcrumbs));
};

inline constexpr std::string_view kCrashQueueDirName = "crash-queue";
inline constexpr std::size_t kMaxReportBreadcrumbs = 256;
inline constexpr std::size_t kMaxReportAnnotations = 64;

// Copies the dump into `<queue_dir>/dumps` under a new report id and writes
// its report to `<queue_dir>/reports`, after refusing a dump larger than
// `max_dump_bytes` or one the queue has no room for. The identifiers come
// from the session's `session.json` as it is now, the breadcrumbs (the last
// 256) and annotations (the first 64 with key and value) from its events.
// A refused dump leaves the queue untouched; a failure during or after the
// copy may leave an unreferenced file in `dumps`, which counts for nothing.
Result<CrashReport> queue_crash_dump(const std::filesystem::path& queue_dir, const Session& session,
                                     const std::filesystem::path& dump_path, std::uint64_t max_dump_bytes);

// Refuses a new dump of `dump_bytes` when the queue already holds its
// maximum of report records, or when their dump sizes plus the new one would
// pass the byte limit. A queue without a readable `reports` directory is empty.
Status check_crash_queue_capacity(const std::filesystem::path& queue_dir, std::uint64_t dump_bytes);

// Copies exactly `bytes` bytes into a destination whose space is reserved
// first: a source that grew is cut, one that shrank leaves reserved zeros.
Status copy_file_exact(const std::filesystem::path& source, const std::filesystem::path& destination,
                       std::uint64_t bytes);

// Whole seconds since the Unix epoch on the real-time clock.
Result<std::uint64_t> unix_now_secs();

}  // namespace ostrune
