#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/core_error.hpp"
#include "core/store/record.hpp"

namespace ostrune {

// `session.json`: who is running, how it was launched, and where its crash
// handler plan lies once one is written.
struct SessionInfo {
    std::uint32_t schema = 1;
    std::string game_id;
    std::string build_id;
    std::string session_id;
    // The game copies it into every event line; lines with another token are ignored.
    std::string session_token;
    std::string launch_mode;
    bool crash_upload_enabled = false;
    std::optional<std::filesystem::path> crashpad_handler_plan_path;
    std::string update_state;
    bool operator==(const SessionInfo&) const = default;
};

template <>
struct RecordTraits<SessionInfo> {
    using R = SessionInfo;
    static constexpr std::string_view name = "SessionInfo";
    static constexpr auto fields = std::make_tuple(
        field("schema", &R::schema), field("game_id", &R::game_id), field("build_id", &R::build_id),
        field("session_id", &R::session_id), field("session_token", &R::session_token),
        field("launch_mode", &R::launch_mode), field("crash_upload_enabled", &R::crash_upload_enabled),
        field("crashpad_handler_plan_path", &R::crashpad_handler_plan_path, kNullInArray),
        field("update_state", &R::update_state));
};

// One launch's session: its private directory and the record as written at
// creation (without a plan path; that is only ever added to the file).
struct Session {
    std::filesystem::path directory;
    SessionInfo info;
};

inline constexpr std::string_view kSessionFileName = "session.json";
inline constexpr std::string_view kSessionEventsFileName = "events.jsonl";

// Creates `<sessions_root>/<new session id>` (mode 0700) with `session.json`
// and an empty `events.jsonl`. Nothing done before a failure is undone.
Result<Session> create_session(const std::filesystem::path& sessions_root, std::string_view game_id,
                               std::string_view build_id, std::string_view launch_mode, bool crash_upload_enabled,
                               std::string_view update_state);

// Records the handler plan's path in the session's `session.json` and returns
// the record as rewritten.
Result<SessionInfo> set_session_crashpad_plan(const std::filesystem::path& session_dir,
                                              const std::filesystem::path& plan_path);

// Owner-only access (0700), whatever the umask gave the directory.
Status restrict_dir_permissions(const std::filesystem::path& dir);

}  // namespace ostrune
