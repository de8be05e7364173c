/*
 * Tests update_installation_record, which loads the state file, changes the record for one game
 * through a callback and writes the file back. The concurrency test forks two processes that
 * update different games of one file. It needs every change from both to survive, and expects a
 * lock file and a backup beside the state file afterwards. The not-found test requires that a
 * missing game leaves the file byte-for-byte unchanged and creates no backup.
 */
#include "core/state/state_update.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/store/json_file.hpp"
#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

// Builds a complete schema-1 record for the given game, with installation id "i-<game>", install
// path /games/<game> and health_state unknown.
std::string record_json(const std::string& game) {
    return R"({"installation_id":"i-)" + game + R"(","game_id":")" + game + R"(","install_path":"/games/)" + game +
           R"(","executable_path":"bin/game","active_build_id":"b1","channel":"stable","health_state":"unknown"})";
}

TEST(StateUpdate, ConcurrentWritersOfDifferentGamesKeepEachOthersChanges) {
    test::TempDir dir;
    const auto state_path = dir / "state.json";
    // Both records start in one file, so each child's rewrite of the whole file holds the other
    // child's record too.
    test::write_file(state_path, R"({"schema":1,"installations":[)" + record_json("a") + "," + record_json("b") + "]}");

    // Two processes update their own record many times over; without the lock
    // one writer's whole-file rewrite drops the other's last change.
    constexpr int kRounds = 40;
    std::vector<pid_t> children;
    for (const std::string game : {"a", "b"}) {
        // Each child loops only inside its own branch and leaves through _exit, so it never
        // returns into the parent's loop or test framework. _exit also skips atexit handlers and
        // stdio flushing in the copy.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 1; i <= kRounds; ++i) {
                // Round i stores "round i". After all 40 rounds each record must read "round 40",
                // which fails if either process ever wrote over a newer change from the other.
                auto done = update_installation_record(state_path, game, [&](InstallationRecord& r) {
                    r.last_exit_state = "round " + std::to_string(i);
                });
                // A failed update is reported only through exit status 1, which the parent checks
                // after waitpid.
                if (!done) ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // WEXITSTATUS is read only when WIFEXITED holds, so a child killed by a signal also fails
        // here.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto state = load_launcher_state(state_path);
    ASSERT_TRUE(state) << format_core_error(state.error());
    for (const auto& record : state->installations) {
        EXPECT_EQ(record.last_exit_state, "round " + std::to_string(kRounds)) << record.game_id;
    }
    // The lock file is left in place after the updates, and the writes went through the backup
    // path, so a .bak exists.
    EXPECT_TRUE(std::filesystem::exists(dir / "state.json.lock"));
    EXPECT_TRUE(std::filesystem::exists(dir / "state.json.bak"));
}

TEST(StateUpdate, MissingRecordIsNotFoundAndNothingIsWritten) {
    test::TempDir dir;
    const auto state_path = dir / "state.json";
    // A schema-less legacy document is used, so a rewrite would be visible even if only for
    // migration. The later byte comparison proves no rewrite happened.
    const std::string original = R"({"installations":[)" + record_json("a") + "]}";
    test::write_file(state_path, original);
    auto done = update_installation_record(state_path, "zzz", [](InstallationRecord&) {});
    ASSERT_FALSE(done);
    EXPECT_EQ(format_core_error(done.error()), "not found: installation for game 'zzz'");
    EXPECT_EQ(test::read_file_text(state_path), original);
    EXPECT_FALSE(std::filesystem::exists(dir / "state.json.bak"));
}

}  // namespace
}  // namespace ostrune
