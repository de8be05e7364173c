/*
 * Exercises how `ostrune` prepares a local launch before any game runs. Each case builds a
 * LaunchWorld with installations and a state file, then starts the launcher through launch_local
 * or run_ostrune with a short game script. It then inspects the velkorr invocations, whether the
 * game started, the session directories, the running lock and the stored record. The cases cover
 * hand-over to velkorr management, launches that need velkorr but lack it, missing repository
 * context, a denied cached policy, the signed launch order, the checks on the executable, a held
 * running lock, errors in the state file, and rewriting a record from committed installation
 * metadata.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/launch_fixture.hpp"

namespace ostrune {
namespace {

namespace fs = std::filesystem;
using test::ForeignLock;
using test::LaunchWorld;
using test::lock_is_free;
using test::read_file_text;
using test::repository_options;

// Game script that reports startup_ready, then clean_shutdown, then exits 0; launches that get as
// far as the game run it so that they succeed and store the outcome "clean".
const char* const kCleanRun = "event startup_ready\nevent clean_shutdown\nexit 0";

// The repair and manage flags decide whether --repair and --manage are passed, health is set on
// g1's record before the launch, and reason is the --reason that velkorr manage must receive.
struct ManagementCase {
    bool repair;
    bool manage;
    HealthState health;
    std::string reason;
};

// When management applies, velkorr manage runs in place of the game and its exit code, scripted as
// 42, becomes the exit code of the launch.
TEST(LaunchPreparation, ManagementBeforeTheGameTakesOverWithItsExitCode) {
    // The cases give the order in which the reason is chosen: --repair gives "repair" even beside
    // --manage or with a Healthy record, --manage alone gives "manage" whatever the health, and a
    // NeedsRecovery record with neither flag gives "recovery".
    const std::vector<ManagementCase> cases = {
        {true, false, HealthState::Healthy, "repair"},
        {true, true, HealthState::NeedsRecovery, "repair"},
        {false, true, HealthState::Unknown, "manage"},
        {false, true, HealthState::NeedsRecovery, "manage"},
        {false, false, HealthState::NeedsRecovery, "recovery"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason + (c.manage ? " with --manage" : ""));
        LaunchWorld world;
        world.install("g1").health_state = c.health;
        world.write_state();
        const std::string state_before = read_file_text(world.state());
        // Only the manage subcommand is scripted, so a 42 exit code can come from nowhere but the
        // management run.
        world.script_velkorr({{"manage", {{"exit_code", 42}}}});
        const fs::path plan = world.dir() / "plan.json";

        std::vector<std::string> extra{"--core", world.velkorr().string(), "--install-plan", plan.string()};
        if (c.repair) extra.emplace_back("--repair");
        if (c.manage) extra.emplace_back("--manage");
        const auto result = world.launch_local("g1", kCleanRun, extra);

        EXPECT_EQ(result.exit_code, 42) << result.err;
        std::vector<std::string> expected{"manage",    "--state",  world.state().string(),
                                          "--data-dir", world.data_dir().string(), "--game-id",
                                          "g1",        "--reason", c.reason,
                                          "--install-plan", plan.string()};
        // --repair is passed on only for the repair reason and comes after --install-plan;
        // --manage is never forwarded as a flag.
        if (c.reason == "repair") expected.emplace_back("--repair");
        // Exactly one velkorr run is expected: there is no policy check or refresh before
        // management.
        EXPECT_EQ(world.velkorr_runs(), std::vector<std::vector<std::string>>{expected});
        // Management alone: no game, no session, no running lock, no state write.
        EXPECT_FALSE(world.game_started());
        EXPECT_TRUE(world.sessions().empty());
        EXPECT_FALSE(fs::exists(running_lock_path(world.root("g1"))));
        // The state file is compared byte for byte, so even a rewrite with identical content would
        // be caught.
        EXPECT_EQ(read_file_text(world.state()), state_before);
    }
}

// A management run killed by a signal has no exit code to pass on, so the launch exits 1; here
// SIGKILL is used.
TEST(LaunchPreparation, ManagementEndedBySignalGivesOne) {
    LaunchWorld world;
    world.install("g1");
    world.write_state();
    world.script_velkorr({{"manage", {{"signal", 9}}}});
    const auto result = world.launch_local("g1", kCleanRun, {"--core", world.velkorr().string(), "--manage"});
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(world.velkorr_runs().size(), 1u);
    EXPECT_FALSE(world.game_started());
}

// Without --core every management path stops at once, and the error names the reason that needed
// velkorr.
TEST(LaunchPreparation, ManagementWithoutVelkorrFailsAndStartsNothing) {
    const std::vector<ManagementCase> cases = {
        {true, true, HealthState::Healthy, "repair"},
        {false, true, HealthState::Healthy, "manage"},
        {false, false, HealthState::NeedsRecovery, "recovery"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        LaunchWorld world;
        world.install("g1").health_state = c.health;
        world.write_state();
        std::vector<std::string> extra;
        if (c.repair) extra.emplace_back("--repair");
        if (c.manage) extra.emplace_back("--manage");
        const auto result = world.launch_local("g1", kCleanRun, extra);
        EXPECT_EQ(result.exit_code, 1);
        // For example, reason "recovery" gives "error: invalid state: velkorr path is required for
        // recovery path".
        EXPECT_EQ(result.err, "error: invalid state: velkorr path is required for " + c.reason + " path\n");
        EXPECT_FALSE(world.game_started());
        EXPECT_TRUE(world.sessions().empty());
        EXPECT_FALSE(fs::exists(running_lock_path(world.root("g1"))));
    }
}

// Failures once the running lock was taken: the lock is free again afterwards.
TEST(LaunchPreparation, RepositoryContextErrorsEndTheLaunchAndReleaseTheLock) {
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::string message;
    };
    // The store and key paths come from a separate LaunchWorld, so each case gets well-formed
    // option values that point outside its own world.
    LaunchWorld paths;
    const std::string store = (paths.dir() / "artifacts").string();
    const std::string key = (paths.dir() / "root.pub").string();
    // With no options at all the signed-context message is given; local development with only an
    // origin asks for all four repository options; full repository options without --core ask only
    // for --core.
    const std::vector<Case> cases = {
        {"no repository and no local development",
         {},
         "direct launcher launch requires signed repository context: --core, --artifact-store, --origin-base, and "
         "--root-public; use --allow-local-dev-launch only for local development"},
        {"origin without a store under local development",
         {"--allow-local-dev-launch", "--origin-base", "https://origin.invalid"},
         "headless refresh requires --core, --artifact-store, --origin-base, and --root-public"},
        {"no velkorr",
         {"--artifact-store", store, "--origin-base", "https://origin.invalid", "--root-public", key},
         "headless refresh requires --core"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchWorld world;
        world.install("g1");
        world.write_state();
        const auto result = run_ostrune(world.launch_args("g1", c.options), world.run_options(kCleanRun));
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "error: invalid state: " + c.message + "\n");
        EXPECT_FALSE(world.game_started());
        EXPECT_TRUE(world.sessions().empty());
        // lock_is_free is checked rather than absence, since the lock was taken here and its file
        // may remain once released.
        EXPECT_TRUE(lock_is_free(running_lock_path(world.root("g1"))));
    }
}

// check-launch-policy exiting 3 is a denial: the launch reports the build and velkorr's stderr
// with its trailing newline dropped, and starts nothing.
TEST(LaunchPreparation, DeniedCachedPolicyEndsTheLaunchAfterTheLock) {
    LaunchWorld world;
    world.install("g1");
    world.write_state();
    world.script_velkorr({{"check-launch-policy", {{"exit_code", 3}, {"stderr", "build b1 is revoked\n"}}}});
    const auto result =
        run_ostrune(world.launch_args("g1", repository_options(world)), world.run_options(kCleanRun));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "error: invalid state: cached launch policy denied build 'b1': build b1 is revoked\n");
    const auto runs = world.velkorr_runs();
    // The single run shows that headless-refresh is not reached after a denial.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0][0], "check-launch-policy");
    EXPECT_FALSE(world.game_started());
    EXPECT_TRUE(world.sessions().empty());
    EXPECT_TRUE(lock_is_free(running_lock_path(world.root("g1"))));
}

// A signed launch runs check-launch-policy first and headless-refresh second, writes nothing to
// stderr and then starts the game.
TEST(LaunchPreparation, SignedLaunchChecksPolicyThenRefreshesBesideTheGame) {
    LaunchWorld world;
    world.install("g1");
    world.write_state();
    const auto result = run_ostrune(world.launch_args("g1", repository_options(world)), world.run_options(kCleanRun));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const auto runs = world.velkorr_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0][0], "check-launch-policy");
    EXPECT_EQ(runs[1][0], "headless-refresh");
    EXPECT_TRUE(world.game_started());
}

// A missing executable and a directory at its path both give the same not-found error.
TEST(LaunchPreparation, ActiveExecutableMustBeARegularFile) {
    for (const bool as_directory : {false, true}) {
        SCOPED_TRACE(as_directory ? "directory" : "missing");
        LaunchWorld world;
        world.install("g1");
        world.write_state();
        const fs::path exe = world.root("g1") / "versions" / "b1" / "bin" / "game";
        fs::remove(exe);
        if (as_directory) fs::create_directory(exe);
        const auto result = world.launch_local("g1", kCleanRun);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "error: not found: active executable " + exe.string() + "\n");
        // Unlike the repository errors, no lock file exists at all, so the executable is checked
        // before the running lock is taken.
        EXPECT_FALSE(fs::exists(running_lock_path(world.root("g1"))));
        EXPECT_TRUE(world.sessions().empty());
    }
}

TEST(LaunchPreparation, HeldRunningLockStartsNothing) {
    LaunchWorld world;
    world.install("g1");
    world.write_state();
    // ForeignLock holds the running lock for the whole test, so the launch sees the game as
    // already running.
    const ForeignLock running(running_lock_path(world.root("g1")));
    const auto result = world.launch_local("g1", kCleanRun);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "error: invalid state: game is already running for " + world.root("g1").string() + "\n");
    EXPECT_FALSE(world.game_started());
    EXPECT_TRUE(world.sessions().empty());
}

// With no state file written, the launch fails with the OS error text for the missing file.
TEST(LaunchPreparation, StateFileErrorsEndTheLaunch) {
    LaunchWorld world;
    auto result = world.launch_local("g1", kCleanRun);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "error: I/O error at " + world.state().string() +
                              ": No such file or directory (os error 2)\n");

    world.install("g1");
    world.write_state();
    // Once the state exists, an unknown game id gives a not-found error for that installation.
    result = world.launch_local("g2", kCleanRun);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "error: not found: installation for game 'g2'\n");
    EXPECT_FALSE(world.game_started());
}

// When committed installation metadata differs from the record, the launch rewrites the record's
// builds from it and resets every health field, while keeping the launch arguments.
TEST(LaunchPreparation, CommittedBuildReplacesTheRecordsBuildsAndResetsItsHealth) {
    struct Case {
        std::string name;
        std::string committed_active;
        std::optional<std::string> committed_previous;
        std::string record_active;
        std::optional<std::string> record_previous;
    };
    // Each case differs from the committed metadata in one way: another active build, or a
    // previous build that is gone, new, or another id.
    const std::vector<Case> cases = {
        {"another active build", "b2", "b1", "b1", std::nullopt},
        {"previous build gone", "b1", std::nullopt, "b1", "b0"},
        {"previous build appeared", "b1", "b0", "b1", std::nullopt},
        {"another previous build", "b1", "b0", "b1", "b9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchWorld world;
        world.add_build("g1", "b1");
        // A build that is committed as active must exist, so b2 is added only when it is not b1.
        if (c.committed_active != "b1") world.add_build("g1", c.committed_active);
        world.commit("g1", c.committed_active, c.committed_previous);
        InstallationRecord& record = world.add_record("g1", c.record_active);
        record.previous_build_id = c.record_previous;
        record.launch_arguments = {"--windowed"};
        // A health in need of recovery is reset by the rewrite, so the game runs.
        record.health_state = HealthState::NeedsRecovery;
        record.last_ready_at = u128{1000};
        record.last_exit_state = "exit_status:exit status: 1";
        record.startup_failures = {{"b1", 2000, "exit_status:exit status: 1"}};
        // The record as written is kept, so the expected record is this copy with only the
        // rewritten fields changed.
        const InstallationRecord original = record;
        world.write_state();

        const auto result = world.launch_local("g1", kCleanRun);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // The rewrite is reported on stderr once, and the launch then succeeds.
        EXPECT_EQ(result.err, "recovered launcher state from committed installation metadata for g1\n");
        // The game is started with the committed active build, not the one from the old record.
        EXPECT_EQ(world.recorded_game()["env"]["ZV_BUILD_ID"], c.committed_active);

        // The backup made by the outcome write holds the state as rewritten.
        const InstallationRecord rewritten =
            *find_installation(load_launcher_state(world.dir() / "state.json.bak").value(), "g1").value();
        InstallationRecord expected = original;
        expected.active_build_id = c.committed_active;
        expected.previous_build_id = c.committed_previous;
        expected.health_state = HealthState::Unknown;
        expected.last_ready_at.reset();
        expected.last_exit_state.reset();
        expected.startup_failures.clear();
        EXPECT_EQ(rewritten, expected);
        // The stored record after the run also names the committed build, so the rewrite was not
        // lost when the outcome was written.
        EXPECT_EQ(world.stored_record("g1").active_build_id, c.committed_active);
    }
}

// With no active.json or installation.json, a local development launch keeps the record as it is
// and starts the game.
TEST(LaunchPreparation, LocalDevelopmentWithoutActiveBuildSkipsReconciliation) {
    LaunchWorld world;
    world.add_build("g1", "b1");  // no active.json, no installation.json
    world.add_record("g1", "b1").previous_build_id = "b0";
    world.write_state();
    const auto result = world.launch_local("g1", kCleanRun);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(world.game_started());
    // Reconciliation writes no installation.json of its own.
    EXPECT_FALSE(fs::exists(world.root("g1") / "installation.json"));
    EXPECT_EQ(world.stored_record("g1").previous_build_id, "b0");

    // Without the local development flag the same installation is refused.
    const auto signed_launch =
        run_ostrune(world.launch_args("g1", repository_options(world)), world.run_options(kCleanRun));
    EXPECT_EQ(signed_launch.exit_code, 1);
    // Only the mention of active.json is checked, not the whole message.
    EXPECT_NE(signed_launch.err.find("active.json"), std::string::npos) << signed_launch.err;
}

}  // namespace
}  // namespace ostrune
