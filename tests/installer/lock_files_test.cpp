/*
 * Exercises the installer's advisory locks through flock, using separate open files to play the
 * other holders. Each lock path is derived from the game root. lock_file creates directories, wins
 * the lock before writing, then stamps the file with this process's pid. The two probes take and
 * drop locks to report a transaction or a running game. acquire_running_lock checks the
 * transaction locks before it opens the running lock, and keeps that lock until the returned
 * object is destroyed.
 */
#include "core/installer/lock_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/platform/fs.hpp"
#include "tests/installer/foreign_lock.hpp"
#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

using test::ForeignLock;
using test::lock_is_free;
using test::read_file_text;
using test::TempDir;
using test::write_file;

// The exact text a winning lock leaves in its file, for example "pid=4321\n".
std::string own_stamp() { return "pid=" + std::to_string(::getpid()) + "\n"; }

// Empty for success, so a probe's outcome compares as one string.
std::string message_of(const Status& status) { return status ? "" : format_core_error(status.error()); }

// Running and update locks sit beside the root as <final name>.running.lock and <final
// name>.update.lock; the installation lock lies in the root's parent, so sibling roots share it. A
// trailing slash is ignored, and a final name that is empty, not UTF-8 or ".." becomes
// "installation".
TEST(LockPaths, FollowTheRootsFinalComponent) {
    struct Case {
        std::string root;
        std::string running, update, installation;
    } cases[] = {
        {"/games/a", "/games/a.running.lock", "/games/a.update.lock", "/games/.kolvane-installation.lock"},
        {"/games/a/", "/games/a.running.lock", "/games/a.update.lock", "/games/.kolvane-installation.lock"},
        {"/games/\xff\xfe", "/games/installation.running.lock", "/games/installation.update.lock",
         "/games/.kolvane-installation.lock"},
        {"/", "/installation.running.lock", "/installation.update.lock", "./.kolvane-installation.lock"},
        {"games/a", "games/a.running.lock", "games/a.update.lock", "games/.kolvane-installation.lock"},
        {"/games/a/..", "/games/a/../installation.running.lock", "/games/a/../installation.update.lock",
         "/games/a/.kolvane-installation.lock"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(running_lock_path(c.root).native(), c.running) << c.root;
        EXPECT_EQ(update_lock_path(c.root).native(), c.update) << c.root;
        EXPECT_EQ(installation_lock_path(c.root).native(), c.installation) << c.root;
    }
}

TEST(LockFile, StampsTheFileAndReleasesOnClose) {
    TempDir tmp;
    // lock_file creates the missing parent directories itself, and the lock is held until the
    // result is destroyed at the end of the block.
    const auto path = tmp / "missing" / "dirs" / "x.lock";
    {
        auto lock = lock_file(path, CoreError::invalid_state("held"));
        ASSERT_TRUE(lock) << format_core_error(lock.error());
        EXPECT_EQ(read_file_text(path), own_stamp());
        EXPECT_FALSE(lock_is_free(path));
    }
    EXPECT_TRUE(lock_is_free(path));

    // Older, longer content is replaced whole, and the open does not truncate
    // before the lock is won.
    write_file(path, "pid=123456789\nleftover text from an older holder\n");
    {
        // While another open file holds the lock, the caller's error comes back unchanged and the
        // old text is untouched, so the file is truncated only after the lock is won.
        ForeignLock other(path);
        auto lock = lock_file(path, CoreError::invalid_state("held"));
        ASSERT_FALSE(lock);
        EXPECT_EQ(format_core_error(lock.error()), "invalid state: held");
        EXPECT_EQ(read_file_text(path), "pid=123456789\nleftover text from an older holder\n");
    }
    // Once the lock is free, the longer old text is replaced whole, leaving only our stamp.
    auto lock = lock_file(path, CoreError::invalid_state("held"));
    ASSERT_TRUE(lock);
    EXPECT_EQ(read_file_text(path), own_stamp());
}

TEST(LockFile, SecondOpenFileInTheSameProcessIsExcluded) {
    TempDir tmp;
    const auto path = tmp / "x.lock";
    auto first = lock_file(path, CoreError::invalid_state("held"));
    ASSERT_TRUE(first);
    // flock belongs to the open file description, so a second open of the file in this same
    // process is refused like any other holder, with EWOULDBLOCK and the path.
    UniqueFd second(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    auto refused = try_lock_file(second.get(), path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CoreError::Kind::Io);
    EXPECT_EQ(refused.error().os_error, EWOULDBLOCK);
    EXPECT_EQ(refused.error().path, path);
    first->release();
    EXPECT_TRUE(try_lock_file(second.get(), path));
}

TEST(LockFile, OpenFailureNamesTheLockFile) {
    TempDir tmp;
    // A directory where the lock file should be makes the open fail, and the error is reported
    // against the lock path.
    std::filesystem::create_directories(tmp / "x.lock");
    auto lock = lock_file(tmp / "x.lock", CoreError::invalid_state("held"));
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, CoreError::Kind::Io);
    EXPECT_EQ(lock.error().path, tmp / "x.lock");

    write_file(tmp / "file", "");
    // When a parent is a regular file, the error names the directory that could not be made,
    // tmp/file/sub, rather than the lock file.
    auto below_file = lock_file(tmp / "file" / "sub" / "x.lock", CoreError::invalid_state("held"));
    ASSERT_FALSE(below_file);
    EXPECT_EQ(below_file.error().kind, CoreError::Kind::Io);
    EXPECT_EQ(below_file.error().path, tmp / "file" / "sub");
}

TEST(TransactionProbe, EitherLockHeldMeansATransaction) {
    TempDir tmp;
    const auto root = tmp / "games" / "a";
    // With nothing held the probe passes; it tries the installation lock before the update lock.
    EXPECT_TRUE(ensure_no_transaction_active(root));
    // A successful probe leaves both files unlocked, stamped with our id.
    EXPECT_TRUE(lock_is_free(installation_lock_path(root)));
    EXPECT_EQ(read_file_text(update_lock_path(root)), own_stamp());
    {
        ForeignLock update(update_lock_path(root));
        EXPECT_EQ(message_of(ensure_no_transaction_active(root)),
                  "invalid state: installation transaction already active for " + root.string());
    }
    // Removing the update lock file lets the next block show that the probe stops at the held
    // installation lock without creating the update lock.
    std::filesystem::remove(update_lock_path(root));
    {
        ForeignLock installation(installation_lock_path(root));
        EXPECT_EQ(message_of(ensure_no_transaction_active(root)),
                  "invalid state: installation transaction already active for " + root.string());
        // The update lock is not touched once the installation lock was found held.
        EXPECT_FALSE(std::filesystem::exists(update_lock_path(root)));
    }
}

// Another launch probing the shared installation lock holds it only in shared
// mode: that is no transaction, for its sibling game or for the same one.
TEST(TransactionProbe, ConcurrentProbesDoNotRefuseEachOther) {
    TempDir tmp;
    const auto root = tmp / "games" / "a";
    std::filesystem::create_directories(tmp / "games");
    UniqueFd other_probe(::open(installation_lock_path(root).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    // A shared flock conflicts with any exclusive one, so these passing calls show that neither
    // the probes nor the launch demands the installation lock exclusively.
    ASSERT_EQ(::flock(other_probe.get(), LOCK_SH | LOCK_NB), 0);
    EXPECT_TRUE(ensure_no_transaction_active(root));
    EXPECT_TRUE(ensure_no_transaction_active(tmp / "games" / "b"));
    auto running = acquire_running_lock(root);
    EXPECT_TRUE(running) << (running ? "" : format_core_error(running.error()));
}

TEST(RunningProbe, ReportsARunningGameAndLeavesAFreeLockFree) {
    TempDir tmp;
    const auto root = tmp / "a";
    // A free running lock is taken and dropped again, leaving it free but stamped.
    EXPECT_TRUE(ensure_game_not_running(root));
    EXPECT_TRUE(lock_is_free(running_lock_path(root)));
    EXPECT_EQ(read_file_text(running_lock_path(root)), own_stamp());
    ForeignLock running(running_lock_path(root));
    EXPECT_EQ(message_of(ensure_game_not_running(root)),
              "invalid state: game is running for " + root.string() + "; installation changes are disabled");
}

TEST(RunningLock, HeldUntilClosedAndExclusiveAgainstASecondLaunch) {
    TempDir tmp;
    const auto root = tmp / "a";
    auto first = acquire_running_lock(root);
    ASSERT_TRUE(first) << format_core_error(first.error());
    // The returned object knows its lock path and keeps the lock until it is destroyed.
    EXPECT_EQ(first->path(), running_lock_path(root));
    EXPECT_FALSE(lock_is_free(running_lock_path(root)));

    // A marker proves the refused launch neither truncated nor stamped the file.
    write_file(running_lock_path(root), "pid=1\n");
    auto second = acquire_running_lock(root);
    ASSERT_FALSE(second);
    EXPECT_EQ(format_core_error(second.error()), "invalid state: game is already running for " + root.string());
    EXPECT_EQ(read_file_text(running_lock_path(root)), "pid=1\n");
    EXPECT_FALSE(lock_is_free(running_lock_path(root)));

    // Overwriting the result destroys the held lock, which closes its file and frees the lock.
    first = fail(CoreError::invalid_state("released"));
    EXPECT_TRUE(lock_is_free(running_lock_path(root)));
}

TEST(RunningLock, ATransactionLockRefusesTheLaunchBeforeTheRunningLockIsOpened) {
    TempDir tmp;
    // Roots in one directory share its installation lock.
    for (const auto& held : {installation_lock_path(tmp / "a"), update_lock_path(tmp / "b")}) {
        // Holding sibling a's installation lock or b's own update lock refuses b's launch either
        // way, and b's running lock file is never created.
        ForeignLock transaction(held);
        auto launch = acquire_running_lock(tmp / "b");
        ASSERT_FALSE(launch) << held;
        EXPECT_EQ(format_core_error(launch.error()),
                  "invalid state: installation transaction already active for " + (tmp / "b").string());
        EXPECT_FALSE(std::filesystem::exists(running_lock_path(tmp / "b")));
    }
}

TEST(RunningLock, NonUtf8RootIsShownLossily) {
    TempDir tmp;
    const auto root = tmp / "g\xff";
    ForeignLock running(running_lock_path(root));
    // The name byte \xff makes the running lock fall back to installation.running.lock beside the
    // root, while the message shows the root with that byte replaced by U+FFFD, the bytes EF BF
    // BD.
    EXPECT_EQ(running_lock_path(root), tmp / "installation.running.lock");
    auto launch = acquire_running_lock(root);
    ASSERT_FALSE(launch);
    EXPECT_EQ(format_core_error(launch.error()),
              "invalid state: game is already running for " + tmp.path().string() + "/g\xef\xbf\xbd");
}

}  // namespace
}  // namespace ostrune
