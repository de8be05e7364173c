// FIFOs where ostrune expects files. Opened the blocking way, each of them
// would hold a run for good; every run here has a deadline of its own, and
// each must end by itself with the error at the FIFO, or with what the
// file's own fallback gives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/launch_fixture.hpp"
#include "tests/support/velkorr_platform.hpp"

namespace ostrune {
namespace {

namespace fs = std::filesystem;
using test::LaunchWorld;
using test::RunResult;

constexpr std::chrono::seconds kDeadline{60};

void make_fifo(const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

std::string invalid_at(const fs::path& path) {
    return "I/O error at " + path.native() + ": Invalid argument (os error 22)";
}

RunResult launch_with_deadline(const LaunchWorld& world, const std::string& actions,
                               const std::vector<std::string>& extra = {}) {
    std::vector<std::string> options{"--allow-local-dev-launch"};
    options.insert(options.end(), extra.begin(), extra.end());
    test::RunOptions run = world.run_options(actions);
    run.deadline = kDeadline;
    return test::run_ostrune(world.launch_args("g1", options), run);
}

TEST(FifoInPlaceOfAFile, LifecycleFileFailsTheLaunchBeforeTheGameStarts) {
    LaunchWorld world;
    world.install("g1");
    world.write_state();
    const fs::path lifecycle = world.dir() / "lifecycle.jsonl";
    make_fifo(lifecycle);

    const RunResult result = launch_with_deadline(world, "exit 0", {"--lifecycle-events", lifecycle.string()});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1);
    // Without a reader the open itself refuses: its own error is the one given.
    EXPECT_EQ(result.err, "error: I/O error at " + lifecycle.native() + ": No such device or address (os error 6)\n");
    EXPECT_FALSE(world.game_started());
}

TEST(FifoInPlaceOfAFile, ConfigFileOnlyDisablesCrashUpload) {
    LaunchWorld world;
    world.install("g1");
    world.write_state();
    const fs::path config = world.data_dir() / "config.json";
    make_fifo(config);

    const RunResult result = launch_with_deadline(world, "event startup_ready\nevent clean_shutdown\nexit 0");
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("warning: failed to read " + config.native() + "; crash upload disabled: " +
                              invalid_at(config) + "\n"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(world.game_started());
}

TEST(FifoInPlaceOfAFile, StateFileFallsBackToItsBackup) {
    LaunchWorld world;
    world.install("g1");
    world.write_state();
    fs::rename(world.state(), world.dir() / "state.json.bak");
    make_fifo(world.state());
    const std::vector<std::string> resolve{"resolve", "--state", world.state().string(), "--game-id", "g1"};
    test::RunOptions options;
    options.deadline = kDeadline;

    const RunResult from_backup = test::run_ostrune(resolve, options);
    ASSERT_FALSE(from_backup.timed_out);
    EXPECT_EQ(from_backup.exit_code, 0) << from_backup.err;
    EXPECT_EQ(from_backup.out, (world.root("g1") / "versions" / "b1" / "bin" / "game").native() + "\n");

    fs::remove(world.dir() / "state.json.bak");
    const RunResult without = test::run_ostrune(resolve, options);
    ASSERT_FALSE(without.timed_out);
    EXPECT_EQ(without.exit_code, 1);
    EXPECT_EQ(without.err, "error: " + invalid_at(world.state()) + "\n");
}

RunResult run_core_ui(const test::VelkorrPlatform& platform) {
    test::RunOptions options;
    options.deadline = kDeadline;
    return test::run_ostrune({"run-core", "--platform-dir", platform.dir().string(), "--health-timeout-ms", "10000",
                              "--", "--ui"},
                             options);
}

// The health deadline cannot be outwaited by a FIFO: the first poll that
// finds it ends the start with the error, and velkorr is left running.
TEST(FifoInPlaceOfAFile, HealthFileEndsTheSupervisedStart) {
    test::VelkorrPlatform platform;
    platform.install_fake("2.4.1", {{"health", "fifo"}, {"sleep_ms", 200}});
    platform.pointer("active-launcher.json", "2.4.1");

    const auto started = std::chrono::steady_clock::now();
    const RunResult result = run_core_ui(platform);
    ASSERT_FALSE(result.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "error: " + invalid_at(platform / "launcher-health" / "2.4.1.json") + "\n");
}

// A previous pointer that cannot be read is no usable one: the failed start
// ends with its own code and nothing is rolled back.
TEST(FifoInPlaceOfAFile, PreviousPointerIsUnusable) {
    test::VelkorrPlatform platform;
    platform.install_fake("2.4.1", {{"exit_code", 3}});
    platform.install_fake("2.4.0", {{"health", "ready"}});
    platform.pointer("active-launcher.json", "2.4.1");
    make_fifo(platform / "active-launcher.prev.json");

    const RunResult result = run_core_ui(platform);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(platform.version_of("active-launcher.json"), "2.4.1");
    EXPECT_EQ(platform.runs().size(), 1u);
}

}  // namespace
}  // namespace ostrune
