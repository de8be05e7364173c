#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/core_error.hpp"
#include "core/store/json_value.hpp"
#include "core/store/record.hpp"

namespace ostrune {

enum class SessionEventKind { StartupReady, CleanShutdown, RequestManageAfterExit, Breadcrumb, CrashAnnotation };

template <>
struct EnumTraits<SessionEventKind> {
    static constexpr std::array<std::string_view, 5> names{"startup_ready", "clean_shutdown",
                                                           "request_manage_after_exit", "breadcrumb",
                                                           "crash_annotation"};
};

// One line the game appended to `events.jsonl`.
struct SessionEvent {
    std::uint32_t schema = 1;
    std::string session_token;
    std::uint64_t seq = 0;
    u128 timestamp_ms = 0;
    SessionEventKind kind = SessionEventKind::Breadcrumb;
    // Breadcrumbs.
    std::optional<std::string> category;
    std::optional<std::string> message;
    // Crash annotations.
    std::optional<std::string> key;
    std::optional<std::string> value;
    bool operator==(const SessionEvent&) const = default;
};

// A parsed event line whose texts point into the line, or into the record
// that a line of unusual form was read into: nothing is copied for a line
// the filter drops, nor for an event whose texts its reader does not keep.
struct SessionEventView {
    std::uint32_t schema = 1;
    std::string_view session_token;
    std::uint64_t seq = 0;
    u128 timestamp_ms = 0;
    SessionEventKind kind = SessionEventKind::Breadcrumb;
    std::optional<std::string_view> category;
    std::optional<std::string_view> message;
    std::optional<std::string_view> key;
    std::optional<std::string_view> value;

    SessionEventView() = default;
    explicit SessionEventView(const SessionEvent& event);
    SessionEvent to_event() const;
};

template <>
struct RecordTraits<SessionEvent> {
    using R = SessionEvent;
    static constexpr std::string_view name = "SessionEvent";
    // The array form always holds all nine values, null for an absent text.
    static constexpr auto fields = std::make_tuple(
        field("schema", &R::schema), field("session_token", &R::session_token), field("seq", &R::seq),
        field("timestamp_ms", &R::timestamp_ms), field("kind", &R::kind),
        field("category", &R::category, kNullInArray), field("message", &R::message, kNullInArray),
        field("key", &R::key, kNullInArray), field("value", &R::value, kNullInArray));
};

// Longer lines (line ending excluded) are skipped unread.
inline constexpr std::size_t kMaxSessionEventLineBytes = 65536;

// The events of the session's `events.jsonl` that carry format version 1 and
// the session's token, each with a higher `seq` than the one taken before it,
// in file order. Lines that do not parse are skipped; a line that is not UTF-8
// fails the whole read. Every call reads the file afresh from its start.
Result<std::vector<SessionEvent>> read_session_events(const std::filesystem::path& session_dir,
                                                      std::string_view session_token);

// The same read, streamed: `take` sees each event that `read_session_events`
// would return, in the same order, and the view lives only for that call.
// Memory stays flat however long the file grows. On error the events already
// passed to `take` must be disregarded, as the list would have been dropped.
Status for_each_session_event(const std::filesystem::path& session_dir, std::string_view session_token,
                              const std::function<void(const SessionEventView&)>& take);

}  // namespace ostrune
