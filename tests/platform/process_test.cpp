#include "core/platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

using namespace std::chrono_literals;

WaitStatus run_to_end(SpawnRequest request) {
    auto child = ChildProcess::spawn(request);
    EXPECT_TRUE(child) << format_core_error(child.error());
    auto status = child->wait();
    EXPECT_TRUE(status);
    return *status;
}

TEST(WaitStatusText, Forms) {
    struct Case {
        int raw;
        const char* text;
        int exit_code;
    } cases[] = {
        {0, "exit status: 0", 0},
        {3 << 8, "exit status: 3", 3},
        {200 << 8, "exit status: 200", 200},
        {9, "signal: 9 (SIGKILL)", 1},
        {11 | 0x80, "signal: 11 (SIGSEGV) (core dumped)", 1},
        {16, "signal: 16 (SIGSTKFLT)", 1},
        {31, "signal: 31 (SIGSYS)", 1},
        {34, "signal: 34", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wait_status_text(WaitStatus{c.raw}), c.text) << c.raw;
        EXPECT_EQ(WaitStatus{c.raw}.exit_code_or_one(), c.exit_code) << c.raw;
    }
}

TEST(ChildProcess, ExitCodesAndSignals) {
    EXPECT_TRUE(run_to_end({"/bin/true", {}, {}, Stdio::Null}).success());
    EXPECT_EQ(run_to_end({"/bin/sh", {"-c", "exit 42"}, {}, Stdio::Null}).exit_code(), 42);
    const WaitStatus killed = run_to_end({"/bin/sh", {"-c", "kill -TERM $$"}, {}, Stdio::Null});
    EXPECT_TRUE(killed.signaled());
    EXPECT_EQ(killed.signal(), SIGTERM);
}

TEST(ChildProcess, MissingProgramIsIoAtItsPath) {
    auto child = ChildProcess::spawn({"/nonexistent/velkorr", {}, {}, Stdio::Null});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind, CoreError::Kind::Io);
    EXPECT_EQ(child.error().path, "/nonexistent/velkorr");
    EXPECT_TRUE(is_not_found(child.error()));
}

TEST(ChildProcess, TextHoldingANulStartsNothing) {
    // Cut at the NUL, each of these would start the script.
    test::TempDir tmp;
    const std::string script = "touch " + (tmp / "started").string();
    const std::string nul(1, '\0');
    const SpawnRequest requests[] = {
        {"/bin/sh", {"-c", script, "arg" + nul + "rest"}, {}, Stdio::Null},
        {"/bin/sh", {"-c", script}, {{"OSTRUNE_TEST_SET", "a" + nul + "b"}}, Stdio::Null},
        {"/bin/sh" + nul + ".disabled", {"-c", script}, {}, Stdio::Null},
    };
    for (const auto& request : requests) {
        auto child = ChildProcess::spawn(request);
        ASSERT_FALSE(child);
        EXPECT_EQ(format_core_error(child.error()),
                  "I/O error at " + request.program.string() + ": Invalid argument (os error 22)");
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "started"));
}

TEST(ChildProcess, CapturesBothStreamsWhole) {
    // More than a pipe buffer on both streams: reading one side only would deadlock.
    auto child = ChildProcess::spawn(
        {"/bin/sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2; exit 5"},
         {}, Stdio::Capture});
    ASSERT_TRUE(child);
    auto out = child->wait_with_output();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, std::string(200000, 'o'));
    EXPECT_EQ(out->err, std::string(200000, 'e'));
    EXPECT_EQ(out->status.exit_code(), 5);
}

TEST(ChildProcess, EnvironmentChangesAndArgvZero) {
    ::setenv("OSTRUNE_TEST_REMOVED", "x", 1);
    auto child = ChildProcess::spawn({"/bin/sh",
                                      {"-c", "echo \"$0|${OSTRUNE_TEST_SET}|${OSTRUNE_TEST_REMOVED-unset}\""},
                                      {{"OSTRUNE_TEST_SET", "a b"}, {"OSTRUNE_TEST_REMOVED", std::nullopt}},
                                      Stdio::Capture});
    ASSERT_TRUE(child);
    auto out = child->wait_with_output();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, "/bin/sh|a b|unset\n");
    ::unsetenv("OSTRUNE_TEST_REMOVED");
}

TEST(ChildProcess, SigpipeIsDefaultInTheChild) {
    // The launcher ignores SIGPIPE; an ignored disposition survives exec, so
    // without the reset `yes` would see EPIPE and exit 1 instead of dying of
    // SIGPIPE (status 141 in the shell).
    ::signal(SIGPIPE, SIG_IGN);
    auto child = ChildProcess::spawn(
        {"/bin/sh", {"-c", "(yes; echo $? >&2) | head -c 1 >/dev/null"}, {}, Stdio::Capture});
    ::signal(SIGPIPE, SIG_DFL);
    ASSERT_TRUE(child);
    auto out = child->wait_with_output();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->err, "141\n");
}

TEST(ChildProcess, BoundedWaitWakesAtExitAndKillReaps) {
    auto quick = ChildProcess::spawn({"/bin/sh", {"-c", "sleep 0.05"}, {}, Stdio::Null});
    ASSERT_TRUE(quick);
    const auto start = std::chrono::steady_clock::now();
    auto ended = quick->wait_for(5s);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(ended->has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    auto slow = ChildProcess::spawn({"/bin/sleep", {"30"}, {}, Stdio::Null});
    ASSERT_TRUE(slow);
    auto running = slow->wait_for(20ms);
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value());
    auto polled = slow->try_wait();
    ASSERT_TRUE(polled);
    EXPECT_FALSE(polled->has_value());
    ASSERT_TRUE(slow->kill());
    auto status = slow->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(wait_status_text(*status), "signal: 9 (SIGKILL)");
    // Killing a reaped child touches nothing.
    EXPECT_TRUE(slow->kill());
}

// The game stand-in logging the ending signals it gets: it says when it is
// ready, and exits with 5 once the test lets it.
struct SignalLoggingChild {
    test::TempDir dir;
    std::optional<ChildProcess> child;

    // Starts it and waits until it is ready.
    bool start() {
        const std::string actions = "log_signals " + (dir / "signals").string() + "\nwrite " +
                                    (dir / "ready").string() + "\nwait_for " + (dir / "release").string() +
                                    "\nexit 5";
        auto spawned = ChildProcess::spawn(
            {test::standin("fake_game"), {}, {{"FAKE_GAME_ACTIONS", actions}}, Stdio::Null, true});
        EXPECT_TRUE(spawned) << format_core_error(spawned.error());
        if (!spawned) return false;
        child = std::move(*spawned);
        return wait_until([&] { return std::filesystem::exists(dir / "ready"); });
    }
    // Waits through the child, so that the relay runs meanwhile.
    bool wait_until(const std::function<bool()>& done) {
        for (int i = 0; i < 2000 && !done(); ++i) {
            if (!child->wait_for(10ms)) return false;
        }
        EXPECT_TRUE(done());
        return done();
    }
    void pause(std::chrono::milliseconds how_long) {
        const auto until = std::chrono::steady_clock::now() + how_long;
        wait_until([&] { return std::chrono::steady_clock::now() >= until; });
    }
    std::string signals() const {
        return std::filesystem::exists(dir / "signals") ? test::read_file_text(dir / "signals") : "";
    }
    // Lets the child exit and waits for it.
    int finish() {
        test::write_file(dir / "release", "");
        const auto status = child->wait();
        EXPECT_TRUE(status);
        return status ? status->exit_code_or_one() : -1;
    }
};

bool blocked_here(int sig) {
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, sig) == 1;
}

TEST(SignalRelay, PassesEachSignalOnWhileTheChildRunsAndLetsGoAtItsEnd) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        SignalLoggingChild game;
        ASSERT_TRUE(game.start());
        EXPECT_TRUE(blocked_here(sig));
        ASSERT_EQ(::raise(sig), 0);
        ASSERT_TRUE(game.wait_until([&] { return !game.signals().empty(); }));
        EXPECT_TRUE(game.child->signal_received());
        EXPECT_EQ(game.finish(), 5);
        EXPECT_EQ(game.signals(), std::to_string(sig) + " from " + std::to_string(::getpid()) + "\n");
        EXPECT_FALSE(blocked_here(sig));
    }
}

// What the terminal sends goes to its whole foreground process group, the
// child included: it is not sent a second time.
TEST(SignalRelay, ASignalFromTheTerminalIsNotSentAgain) {
    SignalLoggingChild game;
    ASSERT_TRUE(game.start());
    siginfo_t info{};
    info.si_signo = SIGINT;
    info.si_code = SI_KERNEL;
    ASSERT_EQ(::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::gettid(), SIGINT, &info), 0) << std::strerror(errno);
    ASSERT_TRUE(game.wait_until([&] { return game.child->signal_received(); }));
    game.pause(100ms);
    EXPECT_EQ(game.finish(), 5);
    EXPECT_EQ(game.signals(), "");
}

// A caller that ignores a signal (nohup) keeps it ignored, for the child too.
TEST(SignalRelay, AnIgnoredSignalStaysIgnored) {
    ::signal(SIGHUP, SIG_IGN);
    SignalLoggingChild game;
    const bool started = game.start();
    ::signal(SIGHUP, SIG_DFL);
    ASSERT_TRUE(started);
    EXPECT_FALSE(blocked_here(SIGHUP));
    ::signal(SIGHUP, SIG_IGN);
    ASSERT_EQ(::raise(SIGHUP), 0);
    ::signal(SIGHUP, SIG_DFL);
    game.pause(100ms);
    EXPECT_FALSE(game.child->signal_received());
    EXPECT_EQ(game.finish(), 5);
    EXPECT_EQ(game.signals(), "");
}

}  // namespace
}  // namespace ostrune
