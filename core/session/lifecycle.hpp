#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/platform/core_error.hpp"
#include "core/store/json_value.hpp"
#include "core/store/record.hpp"

namespace ostrune {

enum class LaunchLifecycleKind { SessionCreated, ProcessStarted, StartupReady, ProcessExited };

template <>
struct EnumTraits<LaunchLifecycleKind> {
    static constexpr std::array<std::string_view, 4> names{"session_created", "process_started", "startup_ready",
                                                           "process_exited"};
};

// One line of the lifecycle file that a caller of `launch` may name.
struct LaunchLifecycleEvent {
    std::uint32_t schema = 1;
    std::uint64_t seq = 0;
    u128 timestamp_ms = 0;
    LaunchLifecycleKind kind = LaunchLifecycleKind::SessionCreated;
    std::string session_id;
    std::string game_id;
    std::string build_id;
    std::optional<std::uint32_t> process_id;
    // The game's wait status as text ("exit status: 0", "signal: 9 (SIGKILL)").
    std::optional<std::string> exit_status;
    bool startup_ready = false;
    bool clean_shutdown = false;
    bool operator==(const LaunchLifecycleEvent&) const = default;
};

template <>
struct RecordTraits<LaunchLifecycleEvent> {
    using R = LaunchLifecycleEvent;
    static constexpr std::string_view name = "LaunchLifecycleEvent";
    static constexpr auto fields = std::make_tuple(
        field("schema", &R::schema), field("seq", &R::seq), field("timestamp_ms", &R::timestamp_ms),
        field("kind", &R::kind), field("session_id", &R::session_id), field("game_id", &R::game_id),
        field("build_id", &R::build_id), field("process_id", &R::process_id),
        field("exit_status", &R::exit_status), field("startup_ready", &R::startup_ready),
        field("clean_shutdown", &R::clean_shutdown));
};

inline constexpr std::size_t kMaxLifecycleEventBytes = 65536;

// Appends the event as one compact JSON line to an existing file (never
// created here) and flushes it to the device.
Status append_lifecycle_event(const std::filesystem::path& lifecycle_file, const LaunchLifecycleEvent& event);

}  // namespace ostrune
