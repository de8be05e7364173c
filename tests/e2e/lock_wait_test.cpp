// Runs that find one of ostrune's own locks held by a process that never lets
// go give up after ten seconds and name the lock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/platform/exclusive_lock.hpp"
#include "core/state/state_update.hpp"
#include "tests/e2e/launch_fixture.hpp"
#include "tests/support/velkorr_platform.hpp"

namespace ostrune {
namespace {

using namespace std::chrono_literals;
using test::RunResult;

struct TimedRun {
    RunResult result;
    std::chrono::steady_clock::duration took;
};

TimedRun timed(const std::vector<std::string>& args, const test::RunOptions& options = {}) {
    const auto started = std::chrono::steady_clock::now();
    RunResult result = test::run_ostrune(args, options);
    return {std::move(result), std::chrono::steady_clock::now() - started};
}

std::string timed_out_line(const std::filesystem::path& lock) {
    return "error: invalid state: timed out waiting for lock " + lock.string() + "\n";
}

// Both locks at once, so the test waits its ten seconds once.
TEST(LockWaits, AHolderThatNeverLetsGoEndsTheRunAfterTenSeconds) {
    // run-core counts a good start under the pointer lock.
    test::VelkorrPlatform platform;
    platform.install_fake("2.4.1", {{"exit_code", 0}});
    platform.pointer("active-launcher.json", "2.4.1");
    const auto pointer_lock = platform / "active-launcher.lock";
    const test::ForeignLock pointers_held(pointer_lock);

    // The launch records the game's outcome under the state file's lock.
    test::LaunchWorld world;
    world.install("g1");
    world.write_state();
    const auto state_lock = state_lock_path_for(world.state());
    const test::ForeignLock state_held(state_lock);

    auto core = std::async(std::launch::async, [&] {
        return timed({"run-core", "--platform-dir", platform.dir().string()});
    });
    auto launch = std::async(std::launch::async, [&] {
        return timed(world.launch_args("g1", {"--allow-local-dev-launch"}),
                     world.run_options("event startup_ready\nevent clean_shutdown\nexit 0"));
    });
    const TimedRun counted = core.get();
    const TimedRun launched = launch.get();
    for (const TimedRun* r : {&counted, &launched}) {
        EXPECT_EQ(r->result.exit_code, 1);
        EXPECT_GE(r->took, kLockWaitLimit);
        EXPECT_LT(r->took, kLockWaitLimit + 8s);
    }
    EXPECT_EQ(counted.result.err, timed_out_line(pointer_lock));
    EXPECT_FALSE(platform.has("launcher-startup-confirmations.json"));
    // The game ran; its outcome could not be recorded.
    EXPECT_EQ(launched.result.err, timed_out_line(state_lock));
    EXPECT_TRUE(world.game_started());
    EXPECT_EQ(world.stored_record("g1").last_exit_state, std::nullopt);
}

// The same two runs, with both locks changing hands (their marks changing)
// for longer than the limit before they come free: both wait, and each does
// its step once it has the lock.
TEST(LockWaits, ALockThatKeepsChangingHandsIsWaitedForPastTheLimit) {
    test::VelkorrPlatform platform;
    platform.install_fake("2.4.1", {{"exit_code", 0}});
    platform.pointer("active-launcher.json", "2.4.1");
    test::LaunchWorld world;
    world.install("g1");
    world.write_state();
    const auto busy_for = std::chrono::duration_cast<std::chrono::milliseconds>(kLockWaitLimit) + 3s;
    const test::HandedOnLock pointers_busy(platform / "active-launcher.lock", busy_for,
                                           test::HandedOnLock::Then::LetGo);
    const test::HandedOnLock state_busy(state_lock_path_for(world.state()), busy_for,
                                        test::HandedOnLock::Then::LetGo);

    auto core = std::async(std::launch::async, [&] {
        return test::run_ostrune({"run-core", "--platform-dir", platform.dir().string()});
    });
    const RunResult launched = world.launch_local("g1", "event startup_ready\nevent clean_shutdown\nexit 0");
    const RunResult counted = core.get();
    EXPECT_EQ(counted.exit_code, 0) << counted.err;
    EXPECT_TRUE(platform.has("launcher-startup-confirmations.json"));
    EXPECT_EQ(launched.exit_code, 0) << launched.err;
    EXPECT_EQ(launched.err, "");
    EXPECT_EQ(world.stored_record("g1").last_exit_state, "clean");
}

}  // namespace
}  // namespace ostrune
