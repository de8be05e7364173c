// Launches and run-core runs started at the same moment against shared files.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "tests/e2e/launch_fixture.hpp"
#include "tests/support/velkorr_platform.hpp"

namespace ostrune {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::LaunchWorld;
using test::RunResult;

// Runs every command at once and returns their results in order.
std::vector<RunResult> run_together(const std::vector<std::function<RunResult()>>& commands) {
    std::vector<std::future<RunResult>> running;
    for (const auto& command : commands) running.push_back(std::async(std::launch::async, command));
    std::vector<RunResult> results;
    for (auto& r : running) results.push_back(r.get());
    return results;
}

// A local launch whose game does not record its command line, so that games
// running at once do not share a file.
RunResult launch_alone(const LaunchWorld& world, const std::string& game_id, const std::string& actions) {
    test::RunOptions options = world.run_options(actions);
    options.set_env.erase("FAKE_GAME_RECORD");
    options.unset_env.push_back("FAKE_GAME_RECORD");
    return test::run_ostrune(world.launch_args(game_id, {"--allow-local-dev-launch"}), options);
}

TEST(Races, TwoLaunchesOfOneInstallationRunOneGame) {
    constexpr int kRounds = 15;
    LaunchWorld world;
    world.install("g1");
    world.write_state();
    const std::string refused = "error: invalid state: game is already running for " + world.root("g1").string() + "\n";
    const fs::path release = world.dir() / "release";
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove(release);
        // The game runs until the other launch has ended, so that the two
        // overlap however slowly either one starts; a second game that ran
        // all the same is let go after a while.
        std::atomic<int> ended = 0;
        const auto launch = [&] {
            RunResult r = launch_alone(
                world, "g1", "event startup_ready\nwait_for " + release.string() + "\nevent clean_shutdown\nexit 0");
            ++ended;
            return r;
        };
        const auto let_go = [&] {
            for (int waited = 0; ended == 0 && waited < 10000; waited += 5) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            test::write_file(release, "");
            return RunResult{};
        };
        auto results = run_together({launch, launch, let_go});
        results.pop_back();
        int ran = 0;
        for (const auto& r : results) {
            if (r.exit_code == 0 && r.err.empty()) {
                ++ran;
            } else {
                EXPECT_EQ(r.exit_code, 1);
                EXPECT_EQ(r.err, refused);
            }
        }
        EXPECT_EQ(ran, 1);
        EXPECT_TRUE(test::lock_is_free(running_lock_path(world.root("g1"))));
    }
}

TEST(Races, LaunchesOfTwoGamesKeepBothOutcomes) {
    constexpr int kRounds = 25;
    LaunchWorld world;
    world.install("g1");
    world.install("g2");  // the same library directory: both share its installation lock
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        world.write_state();  // both records without an outcome
        const auto results = run_together({
            [&] { return launch_alone(world, "g1", "event startup_ready\nevent clean_shutdown\nexit 0"); },
            [&] { return launch_alone(world, "g2", "event startup_ready\nexit 4"); },
        });
        EXPECT_EQ(results[0].exit_code, 0) << results[0].err;
        EXPECT_EQ(results[1].exit_code, 4) << results[1].err;
        EXPECT_EQ(world.stored_record("g1").last_exit_state, "clean");
        EXPECT_EQ(world.stored_record("g2").last_exit_state, "exit_status:exit status: 4");
    }
}

struct Platform : test::VelkorrPlatform {
    Platform() {
        install_fake("2.4.1", {{"exit_code", 3}});
        install_fake("2.4.0", {{"health", "ready"}});
    }
    void reset() const {
        pointer("active-launcher.json", "2.4.1");
        pointer("active-launcher.prev.json", "2.4.0");
        pointer("active-launcher.failed.json", "2.3.9");
    }
    RunResult run_core(const std::vector<std::string>& trailing, const std::string& required = "2") const {
        std::vector<std::string> args{"run-core", "--platform-dir", dir().string(), "--health-timeout-ms", "5000",
                                      "--confirm-starts-required", required};
        if (!trailing.empty()) args.push_back("--");
        args.insert(args.end(), trailing.begin(), trailing.end());
        return test::run_ostrune(args);
    }
};

const std::string kRestored = "warning: velkorr 2.4.1 failed; restored 2.4.0\n";

// Two failed supervised starts of 2.4.1 at once: one rolls back to 2.4.0; the
// other finds the rollback done. Every pointer stays whole, and neither
// version's pointer is lost.
TEST(Races, TwoRollbacksAtOnceLoseNoPointer) {
    constexpr int kRounds = 25;
    Platform platform;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        platform.reset();
        const auto rollback = [&] { return platform.run_core({"--ui"}); };
        const auto results = run_together({rollback, rollback});
        // Exactly one rolls back. The other one either lost the race for the
        // previous pointer, which ends it quietly with 2.4.1's code, or
        // started after the rollback and so ran 2.4.0.
        int warned = 0;
        for (const auto& r : results) {
            const bool rolled_back = r.exit_code == 0 && r.err == kRestored;
            const bool lost_race = r.exit_code == 3 && r.err.empty();
            const bool ran_restored = r.exit_code == 0 && r.err == "velkorr 2.4.0 startup confirmation 1/2\n";
            EXPECT_TRUE(rolled_back || lost_race || ran_restored) << r.exit_code << ": " << r.err;
            if (rolled_back) ++warned;
        }
        EXPECT_EQ(warned, 1);
        EXPECT_EQ(platform.version_of("active-launcher.json"), "2.4.0");
        EXPECT_EQ(platform.version_of("active-launcher.failed.json"), "2.4.1");
        EXPECT_FALSE(platform.has("active-launcher.prev.json"));
    }
}

// resolve-core and plain run-cores read the active pointer while failed
// supervised starts roll back again and again: no reader ever fails. The
// installer's part, putting the pointers back, writes each one whole; with
// `dangling_failed` it also leaves a dangling link at the failed pointer's
// name. OSTRUNE_READER_RACE_ROLLBACKS sets the number of rollbacks.
void expect_readers_never_fail_during_rollbacks(bool dangling_failed) {
    const int rollbacks = test::count_from_env("OSTRUNE_READER_RACE_ROLLBACKS", 40);
    Platform platform;
    std::atomic<bool> rolling{true};
    std::atomic<int> resolves{0}, runs{0};
    std::mutex failures_lock;
    std::vector<std::string> failures;
    const auto note_failure = [&](const std::string& what, const RunResult& r) {
        const std::lock_guard guard(failures_lock);
        failures.push_back(what + " exited " + std::to_string(r.exit_code) + ": " + r.err);
    };
    const auto reader = [&] {
        while (rolling) {
            const RunResult resolved = test::run_ostrune({"resolve-core", "--platform-dir", platform.dir().string()});
            ++resolves;
            if (resolved.exit_code != 0) note_failure("resolve-core", resolved);
            // Plain starts: 2.4.1 exits with 3, 2.4.0 with 0, and nothing is committed.
            const RunResult ran = platform.run_core({}, "1000");
            ++runs;
            if ((ran.exit_code != 0 && ran.exit_code != 3) || ran.err.find("error:") != std::string::npos) {
                note_failure("run-core", ran);
            }
        }
    };
    const auto publish = [&] {
        if (dangling_failed) {
            fs::remove(platform / "active-launcher.failed.json");
            fs::create_symlink("nowhere.json", platform / "active-launcher.failed.json");
        }
        platform.publish_pointer("active-launcher.prev.json", "2.4.0");
        platform.publish_pointer("active-launcher.json", "2.4.1");
    };
    publish();
    std::vector<std::future<void>> readers;
    for (int i = 0; i < 3; ++i) readers.push_back(std::async(std::launch::async, reader));
    int rolled_back = 0;
    for (int round = 0; round < rollbacks; ++round) {
        if (round > 0) publish();
        const RunResult r = platform.run_core({"--ui"}, "1000");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (r.err == kRestored) ++rolled_back;
    }
    rolling = false;
    for (auto& r : readers) r.get();
    std::cout << "[ figures  ] " << rolled_back << " rollbacks of " << rollbacks << "; readers meanwhile: " << resolves
              << " resolve-core, " << runs << " run-core; " << failures.size() << " failed\n";
    for (const auto& f : failures) ADD_FAILURE() << f;
    EXPECT_EQ(rolled_back, rollbacks);
}

TEST(Races, ReadersDuringRollbacksNeverFail) { expect_readers_never_fail_during_rollbacks(false); }

// A dangling link at the failed pointer's name is replaced without the active
// pointer ever being absent.
TEST(Races, ReadersDuringRollbacksOverADanglingFailedPointerNeverFail) {
    expect_readers_never_fail_during_rollbacks(true);
}

// Good plain starts at once: each one is counted.
TEST(Races, ConfirmationsAtOnceAreAllCounted) {
    constexpr int kRounds = 20;
    test::VelkorrPlatform platform;
    platform.install_fake("2.4.1", {{"exit_code", 0}});
    platform.pointer("active-launcher.json", "2.4.1");
    const auto start = [&] {
        return test::run_ostrune({"run-core", "--platform-dir", platform.dir().string(), "--confirm-starts-required",
                                  "1000"});
    };
    for (int round = 0; round < kRounds; ++round) {
        const auto results = run_together({start, start});
        for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    const json count = json::parse(test::read_file_text(platform / "launcher-startup-confirmations.json"));
    EXPECT_EQ(count["successful_starts"], 2 * kRounds);
}

// Games of one state file that all end at the same moment: every launch
// queues for the state file's lock to record its outcome, and none is lost.
// The other records (6,000 unless OSTRUNE_CROWD_OTHER_RECORDS says otherwise)
// make each write as slow as in a large library, so the queue lasts far
// longer than a lock may stay with one holder. OSTRUNE_CROWD_GAMES sets the
// number of games (200).
TEST(Races, GamesEndingTogetherAllKeepTheirOutcomes) {
    const int games = test::count_from_env("OSTRUNE_CROWD_GAMES", 200);
    const int others = test::count_from_env("OSTRUNE_CROWD_OTHER_RECORDS", 6000);
    LaunchWorld world;
    const auto id = [](int i) { return "g" + std::to_string(i); };
    world.install(id(0));
    // The other installations share the first one's game by hard links.
    const fs::path build = fs::path("versions") / "b1";
    for (int i = 1; i < games; ++i) {
        fs::create_directories(world.root(id(i)) / build / "bin");
        fs::create_hard_link(world.root(id(0)) / build / "bin" / "game", world.root(id(i)) / build / "bin" / "game");
        fs::create_directories(world.root(id(i)) / "manifests");
        fs::copy_file(world.root(id(0)) / "manifests" / "b1.json", world.root(id(i)) / "manifests" / "b1.json");
        world.commit(id(i), "b1");
        world.add_record(id(i), "b1");
    }
    for (int i = 0; i < others; ++i) world.add_record("other" + std::to_string(i), "b1");
    world.write_state();

    const fs::path ready = world.dir() / "ready";
    fs::create_directories(ready);
    const fs::path gate = world.dir() / "gate";
    test::ForeignLock closed_gate(gate);
    std::vector<test::StartedProgram> launches;
    launches.reserve(static_cast<std::size_t>(games));
    for (int i = 0; i < games; ++i) {
        test::RunOptions options = world.run_options("event startup_ready\nwrite " + (ready / id(i)).string() +
                                                     "\nwait_unlocked " + gate.string() +
                                                     "\nevent clean_shutdown\nexit 0");
        options.set_env.erase("FAKE_GAME_RECORD");
        options.unset_env.push_back("FAKE_GAME_RECORD");
        options.deadline = std::chrono::minutes(5);
        launches.push_back(test::start_ostrune(world.launch_args(id(i), {"--allow-local-dev-launch"}), options));
    }
    const auto waiting = [&] {
        int n = 0;
        for (const auto& name : test::list_dir(ready)) n += name.find(".fake-game-tmp") == std::string::npos;
        return n;
    };
    const auto ramp_limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (waiting() < games) {
        bool all_running = true;
        for (const auto& launch : launches) all_running = all_running && launch.running();
        ASSERT_TRUE(all_running) << "a launch ended before its game waited";
        ASSERT_LT(std::chrono::steady_clock::now(), ramp_limit) << waiting() << " games waiting";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    closed_gate.release();

    int failed = 0;
    for (int i = 0; i < games; ++i) {
        const RunResult r = launches[static_cast<std::size_t>(i)].finish();
        if (r.exit_code != 0 && ++failed <= 3) ADD_FAILURE() << id(i) << " exited " << r.exit_code << ": " << r.err;
    }
    EXPECT_EQ(failed, 0);
    const LauncherState state = world.read_state();
    int recorded = 0;
    for (int i = 0; i < games; ++i) recorded += find_installation(state, id(i)).value()->last_exit_state == "clean";
    EXPECT_EQ(recorded, games);
    EXPECT_EQ(state.installations.size(), static_cast<std::size_t>(games + others));
}

}  // namespace
}  // namespace ostrune
