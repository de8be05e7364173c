#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/platform/exclusive_lock.hpp"
#include "tests/installer/foreign_lock.hpp"
#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

using namespace std::chrono_literals;

// A holder that lets go during the wait hands the lock on; the wait does not
// run to its limit.
TEST(LockWait, TheLockIsTakenOnceItsHolderLetsGo) {
    test::TempDir dir;
    const auto path = dir / "sub" / "state.json.lock";
    std::optional<test::ForeignLock> holder(std::in_place, path);
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        holder.reset();
    });
    const auto started = std::chrono::steady_clock::now();
    auto lock = hold_exclusive_lock(path);
    const auto waited = std::chrono::steady_clock::now() - started;
    release.join();
    ASSERT_TRUE(lock) << format_core_error(lock.error());
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, kLockWaitLimit);
    EXPECT_FALSE(test::lock_is_free(path));
}

// Each take rewrites the whole file with the taker's pid and the next turn,
// whatever stood there, so that no two takes leave the same line, even from
// one process.
TEST(LockWait, EveryTakeLeavesAMarkNoEarlierTakeLeft) {
    const std::string me = "pid=" + std::to_string(::getpid());
    const struct {
        const char* name;
        std::string before;
        std::string first_mark;
    } cases[] = {
        {"new file", "", me + " turn=1\n"},
        {"another run's mark", "pid=77 turn=41\n", me + " turn=42\n"},
        {"a longer mark", "pid=4194304 turn=18446744073709551614\n", me + " turn=18446744073709551615\n"},
        {"something else, longer than a mark", std::string(300, 'x'), me + " turn=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto path = dir / "state.json.lock";
        test::write_file(path, c.before);
        std::set<std::string> marks{c.before};
        for (int take = 0; take < 3; ++take) {
            ASSERT_TRUE(hold_exclusive_lock(path));  // released at once
            const std::string mark = test::read_file_text(path);
            if (take == 0) {
                EXPECT_EQ(mark, c.first_mark);
            }
            EXPECT_TRUE(marks.insert(mark).second) << "mark seen before: " << mark;
        }
    }
}

int voluntary_switches(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoi(line.substr(24));
    }
    ADD_FAILURE() << "no voluntary_ctxt_switches for thread " << tid;
    return 0;
}

bool same_signals(const sigset_t& a, const sigset_t& b) {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
    }
    return true;
}

// A lock whose mark keeps changing (its holders hand it on) for longer than
// the limit is waited for; once the mark stands still for the limit, the wait
// ends with the error it always had. The waiter sleeps all along instead of
// polling, and the signal that ends its wait reaches it alone: a thread
// beside it that sleeps in a read is not disturbed. The caller's signal
// state is left as it was: the relayed signals and the waking signal itself
// blocked, that signal ignored.
TEST(LockWait, AWaiterSleepsThroughHandOversAndGivesUpOnceTheMarkStandsStill) {
    test::TempDir dir;
    const auto path = dir / "state.json.lock";
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGURG, &ignore, &saved), 0);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const UniqueFd read_end(pipe_fds[0]);
    const UniqueFd write_end(pipe_fds[1]);
    ssize_t bystander_read = 0;
    std::thread bystander([&] {
        sigset_t urg;
        sigemptyset(&urg);
        sigaddset(&urg, SIGURG);
        ::pthread_sigmask(SIG_UNBLOCK, &urg, nullptr);
        char byte = 0;
        bystander_read = ::read(read_end.get(), &byte, 1);
    });

    const test::HandedOnLock holder(path, std::chrono::duration_cast<std::chrono::milliseconds>(kLockWaitLimit) + 2s,
                                    test::HandedOnLock::Then::Stall);
    std::optional<Result<UniqueFd>> result;
    bool changing_when_it_ended = true;
    int wakes = 0;
    sigset_t mask_before;
    sigset_t mask_after;
    sigset_t pending;
    std::thread waiter([&] {
        sigset_t caller_blocks;
        sigemptyset(&caller_blocks);
        for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGURG}) sigaddset(&caller_blocks, sig);
        ::pthread_sigmask(SIG_BLOCK, &caller_blocks, nullptr);
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);
        const int switches_before = voluntary_switches(::gettid());
        result.emplace(hold_exclusive_lock(path));
        changing_when_it_ended = holder.changing();
        wakes = voluntary_switches(::gettid()) - switches_before;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
        ::sigpending(&pending);
    });
    waiter.join();
    ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
    bystander.join();
    struct sigaction after {};
    ::sigaction(SIGURG, &saved, &after);

    ASSERT_FALSE(*result);
    EXPECT_EQ(format_core_error(result->error()), "invalid state: timed out waiting for lock " + path.string());
    EXPECT_FALSE(changing_when_it_ended) << "gave up while the lock was still being handed on";
    // A poll every few milliseconds would wake it thousands of times.
    EXPECT_LT(wakes, 100) << wakes << " wake-ups";
    EXPECT_EQ(bystander_read, 1) << "the bystander's read was interrupted";
    EXPECT_TRUE(same_signals(mask_before, mask_after));
    EXPECT_EQ(sigismember(&pending, SIGURG), 0);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace ostrune
