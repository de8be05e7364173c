#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/core_error.hpp"
#include "core/store/record.hpp"

namespace ostrune {

struct CrashAnnotation {
    std::string key;
    std::string value;
    bool operator==(const CrashAnnotation&) const = default;
};

template <>
struct RecordTraits<CrashAnnotation> {
    static constexpr std::string_view name = "CrashAnnotation";
    static constexpr auto fields =
        std::make_tuple(field("key", &CrashAnnotation::key), field("value", &CrashAnnotation::value));
};

// The limits of the local crash queue, also handed to the handler in its plan.
inline constexpr std::uint64_t kLocalQueueMaxReports = 5;
inline constexpr std::uint64_t kLocalQueueMaxBytes = 524288000;  // 500 MiB
inline constexpr std::uint64_t kLocalRetentionDays = 13;

// What the game needs to start its Crashpad handler for one session.
struct CrashpadHandlerPlan {
    std::uint32_t schema = 1;
    std::filesystem::path handler_path;
    std::filesystem::path database_path;
    std::filesystem::path metrics_path;
    std::filesystem::path local_queue_path;
    bool automatic_upload_enabled = false;
    std::optional<std::string> automatic_upload_url;
    std::vector<CrashAnnotation> annotations;
    std::vector<std::string> handler_arguments;
    bool restartable = true;
    bool asynchronous_start = false;
    std::uint64_t local_queue_max_reports = kLocalQueueMaxReports;
    std::uint64_t local_queue_max_bytes = kLocalQueueMaxBytes;
    std::uint64_t local_retention_days = kLocalRetentionDays;
    bool operator==(const CrashpadHandlerPlan&) const = default;
};

template <>
struct RecordTraits<CrashpadHandlerPlan> {
    using R = CrashpadHandlerPlan;
    static constexpr std::string_view name = "CrashpadHandlerPlan";
    static constexpr auto fields = std::make_tuple(
        field("schema", &R::schema), field("handler_path", &R::handler_path),
        field("database_path", &R::database_path), field("metrics_path", &R::metrics_path),
        field("local_queue_path", &R::local_queue_path),
        field("automatic_upload_enabled", &R::automatic_upload_enabled),
        field("automatic_upload_url", &R::automatic_upload_url, kNullInArray),
        field("annotations", &R::annotations), field("handler_arguments", &R::handler_arguments),
        field("restartable", &R::restartable), field("asynchronous_start", &R::asynchronous_start),
        field("local_queue_max_reports", &R::local_queue_max_reports),
        field("local_queue_max_bytes", &R::local_queue_max_bytes),
        field("local_retention_days", &R::local_retention_days));
};

inline constexpr std::string_view kCrashpadHandlerName = "crashpad-handler";
inline constexpr std::string_view kBundleBinDirVariable = "KOLVANE_BUNDLE_BIN_DIR";

// Decides whether an upload URL may go into a plan; the launch passes the
// crash upload URL rule. It must be set whenever a URL may be passed on.
using UploadUrlCheck = std::function<Status(const std::string& url)>;

// The `--crashpad-handler` option unchanged when given; else a
// `crashpad-handler` beside this program, else one in KOLVANE_BUNDLE_BIN_DIR.
Result<std::optional<std::filesystem::path>> find_crashpad_handler(
    const std::optional<std::filesystem::path>& handler_option);

// The search order of find_crashpad_handler, with this program's path and the
// variable's value given (none: not set).
std::optional<std::filesystem::path> find_crashpad_handler_from(
    const std::filesystem::path& current_exe, const std::optional<std::filesystem::path>& bundle_bin_dir);

// Writes `<data_dir>/crashpad/plans/<session_id>.json` and records its
// canonical path in `session.json`; none, with nothing written, without a
// handler. The URL is used only when crash upload is enabled.
Result<std::optional<std::filesystem::path>> write_crashpad_plan(
    const std::filesystem::path& data_dir, const std::filesystem::path& session_dir, std::string_view session_id,
    const std::optional<std::filesystem::path>& handler, const std::optional<std::string>& upload_url,
    bool crash_upload_enabled, const UploadUrlCheck& check_upload_url);

Result<CrashpadHandlerPlan> build_crashpad_handler_plan(
    const std::filesystem::path& plan_path, const std::filesystem::path& handler,
    const std::filesystem::path& database_dir, const std::filesystem::path& metrics_dir,
    const std::filesystem::path& queue_dir, const std::filesystem::path& session_dir,
    const std::optional<std::string>& upload_url, const UploadUrlCheck& check_upload_url);

// A value of 1 to 256 bytes without C0 or C1 control characters.
Result<CrashAnnotation> new_crash_annotation(std::string_view key, std::string_view value);

// The directory with its missing parents; an existing one is fine.
Status ensure_dir(const std::filesystem::path& path);

}  // namespace ostrune
