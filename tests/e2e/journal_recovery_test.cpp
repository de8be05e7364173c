#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/launch_fixture.hpp"

namespace ostrune {
namespace {

namespace fs = std::filesystem;
using test::LaunchWorld;
using test::write_file;

const char* const kCleanRun = "event startup_ready\nevent clean_shutdown\nexit 0";

// An installation of g1 with b1 active and an unfinished transaction of b2,
// whose journal names `staging_dir` and b2's final directory.
void install_with_journal(LaunchWorld& world, const fs::path& install_path, const fs::path& staging_dir) {
    world.add_build("g1", "b2");
    world.install("g1").install_path = install_path;
    world.write_state();
    const InstallTransactionJournal journal{
        1, "t1", "install", "g1", "b2", TransactionPhase::Verified, staging_dir, world.root("g1") / "versions" / "b2",
        {}};
    ASSERT_TRUE(write_json_atomic(transactions_dir(world.root("g1")) / "t1.json", journal));
}

// The refusal leaves the journal and everything it names for a later look.
void expect_refused(const LaunchWorld& world, const test::RunResult& result, const fs::path& named) {
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "error: invalid state: refusing to remove unsafe journal path " + named.string() + "\n");
    EXPECT_FALSE(world.game_started());
    EXPECT_TRUE(fs::exists(transactions_dir(world.root("g1")) / "t1.json"));
    EXPECT_TRUE(fs::exists(world.root("g1") / "versions" / "b2" / "bin" / "game"));
    EXPECT_TRUE(fs::exists(world.root("g1") / "manifests" / "b2.json"));
}

// Launched from a shortcut, the working directory is often the user's home:
// a journal naming it relatively must not empty it, nor its parent.
TEST(JournalRecovery, StagingDirNamingTheWorkingDirectoryOrItsParentIsRefused) {
    for (const char* staging : {".", "./", "..", "../desk/.", "sub/.."}) {
        SCOPED_TRACE(staging);
        LaunchWorld world;
        const fs::path home = world.dir() / "home";
        const fs::path desk = home / "desk";
        write_file(home / "keep", "parent");
        write_file(desk / "keep", "working");
        fs::create_directory(desk / "sub");
        install_with_journal(world, world.root("g1"), staging);

        test::RunOptions options = world.run_options(kCleanRun);
        options.cwd = desk;
        const auto result = run_ostrune(world.launch_args("g1", {"--allow-local-dev-launch"}), options);
        expect_refused(world, result, staging);
        for (const fs::path& kept : {home / "keep", desk / "keep", desk / "sub"}) {
            EXPECT_TRUE(fs::exists(kept)) << kept;
        }
    }
}

// An installation reached through a link: a journal naming the root, or the
// linked ancestor, as the state file records it must leave the link in place,
// or the installation could no longer be found.
TEST(JournalRecovery, LinkOnTheWayToTheRootSurvivesAJournalNamingIt) {
    struct Case {
        const char* what;
        const char* link;         // made in the world, pointing at `target`
        const char* target;       // relative to the world
        const char* install_path; // relative to the world
        const char* staging;      // relative to the world
    } cases[] = {
        {"root is a link, journal names the root", "g1-link", "games/g1", "g1-link", "g1-link"},
        {"root is a link, journal names it with a trailing slash", "g1-link", "games/g1", "g1-link", "g1-link/"},
        {"linked ancestor, journal names the ancestor", "library", "games", "library/g1", "library"},
        {"linked ancestor, journal names the root", "library", "games", "library/g1", "library/g1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LaunchWorld world;
        fs::create_directories(world.root("g1"));
        fs::create_directory_symlink(world.dir() / c.target, world.dir() / c.link);
        const fs::path staging = world.dir().native() + "/" + c.staging;
        install_with_journal(world, world.dir() / c.install_path, staging);

        const auto result = world.launch_local("g1", kCleanRun);
        expect_refused(world, result, staging);
        EXPECT_TRUE(fs::is_symlink(world.dir() / c.link));
        EXPECT_TRUE(fs::exists(world.dir() / c.install_path / "active.json"));
    }
}

}  // namespace
}  // namespace ostrune
