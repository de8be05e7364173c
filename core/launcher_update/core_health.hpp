#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/platform/core_error.hpp"
#include "core/platform/process.hpp"
#include "core/store/record.hpp"

// The health file that a supervised velkorr writes once it is ready, and the
// supervised start that waits for it.
namespace ostrune {

inline constexpr std::string_view kCoreHealthEnv = "KOLVANE_CORE_HEALTH_FILE";

struct LauncherCoreHealth {
    std::uint32_t schema = 1;
    std::string status;
    std::uint32_t pid = 0;
    std::uint64_t ready_unix = 0;
};

template <>
struct RecordTraits<LauncherCoreHealth> {
    using R = LauncherCoreHealth;
    static constexpr std::string_view name = "LauncherCoreHealth";
    static constexpr auto fields = std::make_tuple(field("schema", &R::schema), field("status", &R::status),
                                                   field("pid", &R::pid), field("ready_unix", &R::ready_unix));
};

// launcher-health/<version>.json in the platform directory, which is used as given.
std::filesystem::path core_health_path(const std::filesystem::path& platform_dir, std::string_view version);
// The health record, which must say "ready" with a nonzero pid and time.
Result<LauncherCoreHealth> read_core_health(const std::filesystem::path& path);

struct CoreStartOutcome {
    // velkorr reported itself ready; it is still running and still to be waited for.
    struct Healthy {
        ChildProcess child;
    };
    // velkorr ended before a health file naming it was seen.
    struct Exited {
        WaitStatus status;
    };
    // The deadline passed; velkorr has been killed and reaped.
    struct TimedOut {};
    // A signal to end it came from outside before it was healthy, and was
    // passed on; velkorr has then ended. That end says nothing about the
    // version (a shutdown, say), so it is not judged as a start.
    struct Interrupted {
        WaitStatus status;
    };

    std::variant<Healthy, Exited, TimedOut, Interrupted> result;
};

// Starts velkorr with the health file's path in its environment and watches
// for a health file naming the child, for the child's end, or for the
// timeout. The first look is immediate; later ones are at most 50 ms apart,
// and an exit is noticed the moment it happens. An invalid health file is an
// error and leaves velkorr running. Once a signal has been passed on to
// velkorr, neither the health file nor the timeout counts any more: velkorr is
// waited for.
Result<CoreStartOutcome> start_core_and_wait_healthy(const std::filesystem::path& executable,
                                                     const std::vector<std::string>& args,
                                                     const std::filesystem::path& health_file,
                                                     std::chrono::milliseconds timeout);

}  // namespace ostrune
