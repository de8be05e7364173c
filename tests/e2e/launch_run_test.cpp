/*
 * Exercises how `ostrune` runs a game under supervision and records how it ended. Each case builds
 * a LaunchWorld, launches g1 with a scripted game, then reads the stored InstallationRecord,
 * stderr, velkorr runs, the session directory, lifecycle lines and the running lock. The cases map
 * each way a game ends to an exit code, a stored exit state, a health state, a startup failure
 * count and any management run. They also check the argv and environment given to the game, the
 * lifecycle JSONL file, and failures before the game starts or after it ends. Two further tests
 * run launches at the same time: two games sharing one state file, and a supervision step that
 * fails while the game is still running.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/session/lifecycle.hpp"
#include "core/session/session.hpp"
#include "tests/e2e/launch_fixture.hpp"

namespace ostrune {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::LaunchWorld;
using test::lock_is_free;
using test::read_file_text;
using test::RunResult;
using test::write_file;

// Expected argv of velkorr manage for g1; it has no --install-plan because these launches pass
// none.
std::vector<std::string> manage_args(const LaunchWorld& world, const std::string& reason) {
    return {"manage", "--state", world.state().string(), "--data-dir", world.data_dir().string(),
            "--game-id", "g1", "--reason", reason};
}

// Parses each line of the file as one JSON value; a blank line would make json::parse throw.
std::vector<json> json_lines(const fs::path& path) {
    std::vector<json> lines;
    std::istringstream in(read_file_text(path));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

// core passes --core with velkorr, on_failure passes --open-management-on-failure, failures is the
// expected size of startup_failures, fallback expects a queued fallback crash report on stderr,
// and exit_code is what the launch itself returns.
struct OutcomeCase {
    std::string name;
    std::string actions;
    bool core;
    bool on_failure;
    int exit_code;
    std::string exit_state;
    HealthState health;
    std::size_t failures;
    bool fallback;
    std::string management;  // the reason given to velkorr manage, empty for none
};

TEST(LaunchOutcome, EveryWayAGameEndsIsRecordedAndPassedOn) {
    // Traced examples: a crash with exit 7 after startup_ready, with velkorr and
    // --open-management-on-failure, runs manage with reason "crash" and returns its 42; without
    // the flag the 7 is passed on. Exit 0 with no events counts as one startup failure. A clean
    // shutdown sets Healthy only after startup_ready, otherwise the health stays Unknown. Signals
    // give exit 1 and queue a fallback report, as does a failed start that exits 1; exit 7 after
    // startup does not.
    const std::vector<OutcomeCase> cases = {
        {"management requested, velkorr given", "event startup_ready\nevent request_manage_after_exit\nexit 0", true,
         false, 42, "manage_requested", HealthState::NeedsRecovery, 0, false, "game_request"},
        {"management requested, no velkorr", "event request_manage_after_exit\nexit 0", false, false, 0,
         "manage_requested", HealthState::NeedsRecovery, 1, false, ""},
        {"management requested after a failed run", "event startup_ready\nevent request_manage_after_exit\nexit 3",
         false, true, 3, "manage_requested", HealthState::NeedsRecovery, 0, false, ""},
        {"clean shutdown with a nonzero code", "event startup_ready\nevent clean_shutdown\nexit 5", true, true, 5,
         "clean", HealthState::Healthy, 0, false, ""},
        {"clean shutdown without startup", "event clean_shutdown\nexit 0", true, true, 0, "clean",
         HealthState::Unknown, 0, false, ""},
        {"status 0 without events", "exit 0", true, true, 0, "exit_status:exit status: 0", HealthState::Unknown, 1,
         false, ""},
        {"crash after startup, management on failure", "event startup_ready\nexit 7", true, true, 42,
         "exit_status:exit status: 7", HealthState::Healthy, 0, false, "crash"},
        {"crash after startup", "event startup_ready\nexit 7", true, false, 7, "exit_status:exit status: 7",
         HealthState::Healthy, 0, false, ""},
        {"exit code 200 after startup", "event startup_ready\nexit 200", false, true, 200,
         "exit_status:exit status: 200", HealthState::Healthy, 0, false, ""},
        {"killed after startup", "event startup_ready\nsignal 9", false, false, 1,
         "exit_status:signal: 9 (SIGKILL)", HealthState::Healthy, 0, true, ""},
        {"killed after startup, management on failure", "event startup_ready\nsignal 9", true, true, 42,
         "exit_status:signal: 9 (SIGKILL)", HealthState::Healthy, 0, true, "crash"},
        {"failed start, management on failure", "exit 1", true, true, 42, "exit_status:exit status: 1",
         HealthState::Unknown, 1, true, "startup_failure"},
        {"failed start by a signal", "signal 15", false, true, 1, "exit_status:signal: 15 (SIGTERM)",
         HealthState::Unknown, 1, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchWorld world;
        world.install("g1");
        world.write_state();
        // manage is scripted to exit 42 in every case, so an exit code of 42 marks a case where
        // management took over.
        world.script_velkorr({{"manage", {{"exit_code", 42}}}});
        std::vector<std::string> extra;
        if (c.core) extra = {"--core", world.velkorr().string()};
        if (c.on_failure) extra.emplace_back("--open-management-on-failure");

        const RunResult result = world.launch_local("g1", c.actions, extra);

        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        const InstallationRecord record = world.stored_record("g1");
        EXPECT_EQ(record.last_exit_state, c.exit_state);
        EXPECT_EQ(record.health_state, c.health);
        EXPECT_EQ(record.startup_failures.size(), c.failures);
        if (c.fallback) {
            // The stderr must hold the report prefix followed by a UUID line.
            EXPECT_TRUE(test::uuid_line(result.err, "queued fallback crash report: ")) << result.err;
        } else {
            EXPECT_EQ(result.err, "");
        }
        // An empty management string means velkorr must not have run at all.
        const auto expected_runs = c.management.empty()
                                       ? std::vector<std::vector<std::string>>{}
                                       : std::vector<std::vector<std::string>>{manage_args(world, c.management)};
        EXPECT_EQ(world.velkorr_runs(), expected_runs);
        // However the game ended, the running lock is free afterwards.
        EXPECT_TRUE(lock_is_free(running_lock_path(world.root("g1"))));
    }
}

// The game gets its path, the record's launch arguments, then the arguments after "--" with "x y"
// kept as one argument, then an optional crashpad plan flag and last the session directory flag.
TEST(LaunchOutcome, GameReceivesItsArgumentsAndSessionContext) {
    for (const bool with_handler : {false, true}) {
        SCOPED_TRACE(with_handler ? "with a crash handler" : "without a crash handler");
        LaunchWorld world;
        world.install("g1").launch_arguments = {"--windowed", "--lang=en"};
        world.write_state();
        const fs::path handler = world.dir() / "bin" / "crashpad-handler";
        // The handler is a script made executable so that it passes as an existing program.
        write_file(handler, "#!/bin/true\n");
        ::chmod(handler.c_str(), 0755);

        std::vector<std::string> args = world.launch_args("g1", {"--allow-local-dev-launch"}, {"x y", "--z"});
        // The crashpad option goes right after the first element of the launcher arguments.
        if (with_handler) args.insert(args.begin() + 1, {"--crashpad-handler", handler.string()});
        auto options = world.run_options("exit 0");
        // A stale ZV_GAME_ID in the launcher's environment must be replaced by the real game id.
        options.set_env["ZV_GAME_ID"] = "stale";
        const RunResult result = run_ostrune(args, options);
        ASSERT_EQ(result.exit_code, 0) << result.err;

        const auto sessions = world.sessions();
        ASSERT_EQ(sessions.size(), 1u);
        const fs::path session_dir = world.data_dir() / "sessions" / sessions[0];
        const SessionInfo info = read_json<SessionInfo>(session_dir / "session.json").value();
        EXPECT_EQ(info.session_id, sessions[0]);
        EXPECT_EQ(info.game_id, "g1");
        EXPECT_EQ(info.build_id, "b1");
        EXPECT_EQ(info.launch_mode, "direct");
        EXPECT_EQ(info.update_state, "none");

        const json game = world.recorded_game();
        std::vector<std::string> expected_argv{(world.root("g1") / "versions/b1/bin/game").string(), "--windowed",
                                               "--lang=en", "x y", "--z"};
        if (with_handler) {
            // The handler plan lives at crashpad/plans/<session id>.json in the data directory and
            // is compared in canonical form.
            const fs::path plan =
                fs::canonical(world.data_dir() / "crashpad" / "plans" / (info.session_id + ".json"));
            EXPECT_EQ(info.crashpad_handler_plan_path, plan);
            expected_argv.push_back("--zv-crashpad-handler-plan=" + plan.string());
            EXPECT_EQ(game["env"]["ZV_CRASHPAD_HANDLER_PLAN"], plan.string());
        } else {
            EXPECT_FALSE(info.crashpad_handler_plan_path.has_value());
            EXPECT_FALSE(game["env"].contains("ZV_CRASHPAD_HANDLER_PLAN"));
        }
        expected_argv.push_back("--zv-session-dir=" + session_dir.string());
        EXPECT_EQ(game["argv"].get<std::vector<std::string>>(), expected_argv);
        EXPECT_EQ(game["env"]["ZV_GAME_ID"], "g1");
        EXPECT_EQ(game["env"]["ZV_BUILD_ID"], "b1");
        EXPECT_EQ(game["env"]["ZV_SESSION_DIR"], session_dir.string());
        // The game inherits the working directory the test runs in.
        EXPECT_EQ(game["cwd"], fs::current_path().string());
    }
}

// Lifecycle lines are numbered from 1, share the session, game and build ids, and carry process_id
// on every line after session_created.
TEST(LaunchOutcome, LifecycleLinesFollowTheGame) {
    struct Case {
        std::string actions;
        std::vector<std::string> kinds;
        std::string exit_status;
    };
    const std::vector<Case> cases = {
        {"event startup_ready\nexit 3",
         {"session_created", "process_started", "startup_ready", "process_exited"},
         "exit status: 3"},
        {"exit 0", {"session_created", "process_started", "process_exited"}, "exit status: 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.actions);
        LaunchWorld world;
        world.install("g1");
        world.write_state();
        const fs::path lifecycle = world.dir() / "lifecycle.jsonl";
        // The file is created empty first, because a missing lifecycle file is an error.
        write_file(lifecycle, "");
        const RunResult result = world.launch_local("g1", c.actions, {"--lifecycle-events", lifecycle.string()});
        ASSERT_EQ(result.err.find("error"), std::string::npos) << result.err;

        const auto lines = json_lines(lifecycle);
        ASSERT_EQ(lines.size(), c.kinds.size());
        const auto pid = world.recorded_game()["pid"];
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i]["seq"], i + 1);
            EXPECT_EQ(lines[i]["kind"], c.kinds[i]);
            EXPECT_EQ(lines[i]["session_id"], world.sessions().at(0));
            EXPECT_EQ(lines[i]["game_id"], "g1");
            EXPECT_EQ(lines[i]["build_id"], "b1");
            if (i == 0) {
                EXPECT_FALSE(lines[i].contains("process_id"));
            } else {
                EXPECT_EQ(lines[i]["process_id"], pid);
            }
        }
        EXPECT_EQ(lines.back()["exit_status"], c.exit_status);
        // Four kinds in a case means the game reported startup_ready, so the final line must say
        // so.
        EXPECT_EQ(lines.back()["startup_ready"], c.kinds.size() == 4);
    }
}

// A missing lifecycle file ends the launch after the session directory was made but before the
// game starts; no outcome is stored and the lock is freed.
TEST(LaunchOutcome, MissingLifecycleFileFailsBeforeTheGameStarts) {
    LaunchWorld world;
    world.install("g1");
    world.write_state();
    const fs::path lifecycle = world.dir() / "absent.jsonl";
    const RunResult result = world.launch_local("g1", "exit 0", {"--lifecycle-events", lifecycle.string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "error: I/O error at " + lifecycle.string() + ": No such file or directory (os error 2)\n");
    EXPECT_FALSE(world.game_started());
    EXPECT_EQ(world.sessions().size(), 1u);  // left in place
    EXPECT_FALSE(world.stored_record("g1").last_exit_state.has_value());
    EXPECT_TRUE(lock_is_free(running_lock_path(world.root("g1"))));
}

TEST(LaunchOutcome, GameThatCannotStartRecordsNoOutcome) {
    LaunchWorld world;
    world.install("g1");
    world.write_state();
    const fs::path exe = world.root("g1") / "versions/b1/bin/game";
    ::chmod(exe.c_str(), 0644);
    world.script_velkorr({{"manage", {{"exit_code", 42}}}});
    const RunResult result = world.launch_local(
        "g1", "exit 0", {"--core", world.velkorr().string(), "--open-management-on-failure"});
    // A game that never started records no outcome and opens no management, even with
    // --open-management-on-failure.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "error: I/O error at " + exe.string() + ": Permission denied (os error 13)\n");
    EXPECT_FALSE(world.stored_record("g1").last_exit_state.has_value());
    EXPECT_TRUE(world.velkorr_runs().empty());
    EXPECT_TRUE(lock_is_free(running_lock_path(world.root("g1"))));
}

// The game overwrites the state file with text that is not JSON, so writing the outcome fails to
// parse it.
TEST(LaunchOutcome, StateWriteFailureAfterTheGameEndsWithoutManagement) {
    LaunchWorld world;
    world.install("g1");
    world.write_state();
    world.script_velkorr({{"manage", {{"exit_code", 42}}}});
    const RunResult result =
        world.launch_local("g1", "event startup_ready\nwrite " + world.state().string() + " not json\nexit 3",
                           {"--core", world.velkorr().string(), "--open-management-on-failure"});
    // The launch returns 1 and skips management, even though the game exited 3 with
    // --open-management-on-failure given.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.err.starts_with("error: JSON error at " + world.state().string() + ": ")) << result.err;
    EXPECT_TRUE(world.velkorr_runs().empty());
}

// Two games sharing one state file, both running at once: each launch read the
// file before the other wrote its outcome, and both outcomes must survive.
TEST(LaunchOutcome, ConcurrentLaunchesOfTwoGamesKeepBothOutcomes) {
    LaunchWorld world;
    // Side by side in one library: both launches probe its shared installation lock.
    world.install("g1");
    world.install("g2");
    world.write_state();
    const fs::path one_up = world.dir() / "g1-up";
    const fs::path two_up = world.dir() / "g2-up";
    auto launch = [&](const std::string& game, const std::string& actions) {
        auto options = world.run_options(actions);
        // FAKE_GAME_RECORD is removed from the environment of both launches.
        options.set_env.erase("FAKE_GAME_RECORD");
        return run_ostrune(world.launch_args(game, {"--allow-local-dev-launch"}), options);
    };
    // Each game waits for the other to be up, so neither launch writes its
    // outcome before both have read the state; g2 then outlives g1.
    auto first = std::async(std::launch::async, launch, "g1",
                            "write " + one_up.string() + "\nwait_for " + two_up.string() + "\nexit 3");
    auto second = std::async(std::launch::async, launch, "g2",
                             "event startup_ready\nwrite " + two_up.string() + "\nwait_for " + one_up.string() +
                                 "\nsleep 200\nevent clean_shutdown\nexit 0");
    const RunResult one = first.get();
    const RunResult two = second.get();
    EXPECT_EQ(one.exit_code, 3) << one.err;
    EXPECT_EQ(two.exit_code, 0) << two.err;

    const LauncherState state = world.read_state();
    // g1's outcome is still present after g2's later write, so the state was read again when
    // writing rather than overwritten from the copy read at launch.
    EXPECT_EQ(find_installation(state, "g1").value()->last_exit_state, "exit_status:exit status: 3");
    EXPECT_EQ(find_installation(state, "g1").value()->startup_failures.size(), 1u);
    EXPECT_EQ(find_installation(state, "g2").value()->last_exit_state, "clean");
    EXPECT_EQ(find_installation(state, "g2").value()->health_state, HealthState::Healthy);
}

// A step that fails while the game runs must not let go of the game: the
// running lock stays held until the game has exited, and only then does the
// launch end with the error, recording no outcome.
TEST(LaunchOutcome, FailureWhileTheGameRunsKeepsTheLockUntilItExits) {
    // trigger is inserted into the game script, remove_lifecycle makes the test delete the
    // lifecycle file itself, and error_at is a substring the error must contain.
    struct Case {
        std::string name;
        std::string trigger;  // game instructions that make the supervision fail
        bool remove_lifecycle;
        std::string error_at;
    };
    const std::vector<Case> cases = {
        {"events file removed", "delete_events", false, "events.jsonl: No such file or directory (os error 2)"},
        // Read the blocking way, a FIFO would hold the launch, and the lock, for good.
        {"events file turned into a FIFO", "fifo_events", false, "events.jsonl: Invalid argument (os error 22)"},
        {"lifecycle file gone", "event startup_ready", true, "lifecycle.jsonl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchWorld world;
        world.install("g1");
        world.write_state();
        const fs::path lifecycle = world.dir() / "lifecycle.jsonl";
        write_file(lifecycle, "");
        const fs::path started = world.dir() / "started";
        const fs::path go = world.dir() / "go";
        const fs::path failed = world.dir() / "failed";
        const fs::path finish = world.dir() / "finish";
        // The handshake runs: the game writes started, the test may delete the lifecycle file, the
        // test writes go, the game runs the trigger and writes failed, the test checks the lock,
        // then writes finish and the game exits 0.
        const std::string actions = "write " + started.string() + "\nwait_for " + go.string() + "\n" + c.trigger +
                                    "\nwrite " + failed.string() + "\nwait_for " + finish.string() + "\nexit 0";
        auto launch = std::async(std::launch::async, [&] {
            test::RunOptions options = world.run_options(actions);
            // The 60 second deadline turns a hung launch into timed_out instead of blocking the
            // test run.
            options.deadline = std::chrono::seconds(60);
            return test::run_ostrune(
                world.launch_args("g1", {"--allow-local-dev-launch", "--lifecycle-events", lifecycle.string()}),
                options);
        });
        auto wait_for = [](const fs::path& path) {
            // Polls every 5 ms, up to 3000 times, for at most about 15 seconds.
            for (int i = 0; i < 3000 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(fs::exists(path)) << path;
        };
        wait_for(started);
        if (c.remove_lifecycle) fs::remove(lifecycle);
        write_file(go, "");
        wait_for(failed);
        // Several polls later the launcher has seen the failure; the game runs on
        // and its installation stays locked.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(lock_is_free(running_lock_path(world.root("g1"))));
        write_file(finish, "");

        const RunResult result = launch.get();
        // Not timing out shows that the launch ended once the game exited after finish.
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_TRUE(result.err.starts_with("error: I/O error at ")) << result.err;
        EXPECT_NE(result.err.find(c.error_at), std::string::npos) << result.err;
        // The game exited 0, yet no outcome is stored because supervision had already failed.
        EXPECT_FALSE(world.stored_record("g1").last_exit_state.has_value());
        EXPECT_TRUE(lock_is_free(running_lock_path(world.root("g1"))));
    }
}

}  // namespace
}  // namespace ostrune
