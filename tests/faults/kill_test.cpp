// SIGKILL at random moments while the state file is being written: after
// every kill the file parses on its own (no backup needed) and holds the old
// or the new record, and nothing else in it is lost.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include "core/launcher_update/launcher_pointer.hpp"
#include "core/state/launcher_state.hpp"
#include "core/store/json_file.hpp"
#include "tests/e2e/launch_fixture.hpp"
#include "tests/support/velkorr_platform.hpp"

extern char** environ;

namespace ostrune {
namespace {

// Starts a program with its standard streams on /dev/null, waits `delay`,
// kills it with SIGKILL (it may have ended already) and reaps it.
void run_and_kill(const std::vector<std::string>& argv, std::chrono::microseconds delay,
                  const std::vector<std::string>& extra_env = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_storage(extra_env);
    for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_storage) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// How long one whole run of `argv` takes: the median of a few measured here,
// as the machine's load makes single runs far longer at times. `prepare`
// runs before each.
std::chrono::microseconds median_run_time(const std::vector<std::string>& argv, const std::function<void()>& prepare) {
    std::vector<std::chrono::microseconds> measured;
    for (int i = 0; i < 5; ++i) {
        prepare();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(test::run_program(argv[0], {argv.begin() + 1, argv.end()}).exit_code, 0);
        measured.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started));
    }
    std::sort(measured.begin(), measured.end());
    return measured[measured.size() / 2];
}

// The state file read straight, without falling back to its backup.
Result<LauncherState> state_file_alone(const std::filesystem::path& path) {
    return parse_launcher_state(path, OST_TRY(read_json_document(path)));
}

std::uint64_t counter_of(const InstallationRecord& record) {
    const std::string text = record.last_exit_state.value_or("n=0");
    return std::stoull(text.substr(2));
}

// The driver bumps alpha's counter over and over; each kill must leave a state
// whose counter never went back and whose other record is untouched.
TEST(Kills, StateUpdatesKilledAtRandom) {
    constexpr int kKills = 300;
    test::LaunchWorld world;
    world.add_record("alpha", "b1");
    world.add_record("beta", "b7").launch_arguments = {"--keep", "me"};
    world.write_state();
    const InstallationRecord beta = world.stored_record("beta");
    // The delays span a few whole single updates, start included, so most
    // kills land after at least one of them whatever the machine's load.
    const std::string driver = test::standin("fault_driver").string();
    const auto one_update = median_run_time({driver, "update", world.state().string(), "alpha", "1"}, [] {});
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long> delay_us(0, 4 * one_update.count());

    std::uint64_t last = counter_of(*find_installation(*state_file_alone(world.state()), "alpha").value());
    int advanced = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        run_and_kill({driver, "update", world.state().string(), "alpha", "1000000"},
                     std::chrono::microseconds(delay_us(random)));
        const auto state = state_file_alone(world.state());
        ASSERT_TRUE(state) << format_core_error(state.error());
        if (std::filesystem::exists(backup_path_for(world.state()))) {
            ASSERT_TRUE(state_file_alone(backup_path_for(world.state())));
        }
        const std::uint64_t now = counter_of(*find_installation(*state, "alpha").value());
        EXPECT_GE(now, last);
        if (now > last) ++advanced;
        last = now;
        EXPECT_EQ(*find_installation(*state, "beta").value(), beta);
    }
    // Most kills land after at least one whole update.
    EXPECT_GT(advanced, kKills / 4);
}

// Launches of a game that ends at once, each killed after a random delay:
// the state file always parses, holds the old or the new outcome, and the
// other game's record and the installation's own fields stay as they were.
TEST(Kills, LaunchesKilledAtRandom) {
    constexpr int kKills = 200;
    test::LaunchWorld world;
    world.install("g1");
    world.add_record("g2", "b2").launch_arguments = {"--keep"};
    world.write_state();
    const InstallationRecord first = world.stored_record("g1");
    const InstallationRecord other = world.stored_record("g2");
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 30000);

    int recorded = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        // Each launch's outcome differs from the last one, so old and new can be told apart.
        const int code = 10 + kill % 2;
        std::vector<std::string> argv{OSTRUNE_BIN};
        const auto words = world.launch_args("g1", {"--allow-local-dev-launch"});
        argv.insert(argv.end(), words.begin(), words.end());
        const auto before = state_file_alone(world.state());
        ASSERT_TRUE(before);
        const auto old_exit = find_installation(*before, "g1").value()->last_exit_state;
        run_and_kill(argv, std::chrono::microseconds(delay_us(random)),
                     {"FAKE_GAME_ACTIONS=event startup_ready\nexit " + std::to_string(code)});

        const auto state = state_file_alone(world.state());
        ASSERT_TRUE(state) << format_core_error(state.error());
        if (std::filesystem::exists(backup_path_for(world.state()))) {
            ASSERT_TRUE(state_file_alone(backup_path_for(world.state())));
        }
        InstallationRecord record = *find_installation(*state, "g1").value();
        const std::string fresh = "exit_status:exit status: " + std::to_string(code);
        EXPECT_TRUE(record.last_exit_state == old_exit || record.last_exit_state == fresh)
            << record.last_exit_state.value_or("(none)");
        if (record.last_exit_state == fresh) ++recorded;
        EXPECT_EQ(record.install_path, first.install_path);
        EXPECT_EQ(record.active_build_id, first.active_build_id);
        EXPECT_EQ(*find_installation(*state, "g2").value(), other);
        // A game being started at the kill holds a copy of the lock's descriptor
        // until its exec closes it: the lock comes free within moments.
        // A launch killed before it got that far has made no lock file at all.
        const auto lock = running_lock_path(world.root("g1"));
        bool free = false;
        for (int i = 0; i < 200 && !free; ++i) {
            free = !std::filesystem::exists(lock) || test::lock_is_free(lock);
            if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(free);
    }
    // The delays span whole launches, so some finish and record their outcome.
    EXPECT_GT(recorded, 0);
}

// Failed supervised starts of 2.4.1 that roll back to 2.4.0, each killed
// after a random delay within one such run: after every kill the active
// pointer exists and is valid, and the next run-core works. The failed
// pointer's name holds an older pointer, or with `dangling_failed` a dangling
// link. In CI the loop stops after 20 s; OSTRUNE_ROLLBACK_KILLS sets the count
// and lifts that limit.
void expect_killed_rollbacks_keep_an_active_pointer(bool dangling_failed) {
    const int kills = test::count_from_env("OSTRUNE_ROLLBACK_KILLS", 150);
    const bool time_boxed = std::getenv("OSTRUNE_ROLLBACK_KILLS") == nullptr;
    test::VelkorrPlatform platform;
    platform.install_fake("2.4.1", {{"exit_code", 3}});
    platform.install_fake("2.4.0", {{"health", "ready"}});
    const std::string dir = platform.dir().string();
    // Never committed, so that no version is pruned between rounds.
    const std::vector<std::string> run_core{OSTRUNE_BIN, "run-core", "--platform-dir", dir,
                                            "--confirm-starts-required", "1000", "--", "--ui"};
    const auto failed = platform_entry(platform.dir(), kFailedPointer);
    const auto reset = [&] {
        platform.pointer("active-launcher.json", "2.4.1");
        platform.pointer("active-launcher.prev.json", "2.4.0");
        std::filesystem::remove(failed);
        if (dangling_failed) {
            std::filesystem::create_symlink("nowhere.json", failed);
        } else {
            platform.pointer("active-launcher.failed.json", "2.3.9");
        }
    };
    // The delays span one whole run.
    const std::chrono::microseconds whole_run = median_run_time(run_core, reset);
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long> delay_us(0, whole_run.count());

    int untouched = 0, part_way = 0, rolled_back = 0, done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (; done < kills && (!time_boxed || std::chrono::steady_clock::now() < deadline); ++done) {
        SCOPED_TRACE("kill " + std::to_string(done));
        reset();
        run_and_kill(run_core, std::chrono::microseconds(delay_us(random)));
        const auto active = resolve_launcher_pointer(platform.dir(), kActivePointer);
        ASSERT_TRUE(active) << format_core_error(active.error());
        for (const auto name : {kPreviousPointer, kFailedPointer}) {
            const auto path = platform_entry(platform.dir(), name);
            if (std::filesystem::exists(path)) {
                ASSERT_TRUE(read_active_launcher(platform.dir(), path)) << path;
            }
        }
        const bool failed_as_before = dangling_failed ? std::filesystem::is_symlink(failed)
                                                      : platform.version_of("active-launcher.failed.json") == "2.3.9";
        if (active->record.active_version == "2.4.0") {
            ++rolled_back;
        } else if (failed_as_before) {
            ++untouched;
        } else {
            ++part_way;
        }
        const test::RunResult next = test::run_program(run_core[0], {run_core.begin() + 1, run_core.end()});
        ASSERT_EQ(next.exit_code, 0) << next.err;
        EXPECT_EQ(platform.version_of("active-launcher.json"), "2.4.0");
    }
    std::cout << "[ figures  ] " << done << " kills in rollbacks (run of " << whole_run.count() / 1000
              << " ms): " << untouched << " before the rollback, " << part_way << " part-way, " << rolled_back
              << " after it; active pointer missing or invalid: 0\n";
    EXPECT_GT(done, 0);
}

TEST(Kills, RollbacksKilledAtRandom) { expect_killed_rollbacks_keep_an_active_pointer(false); }

TEST(Kills, RollbacksOverADanglingFailedPointerKilledAtRandom) { expect_killed_rollbacks_keep_an_active_pointer(true); }

}  // namespace
}  // namespace ostrune
