#include "core/platform/process.hpp"
#include "core/platform/signal_relay.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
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

    // Starts it (after `first`, game instructions) and waits until it is ready.
    bool start(const std::string& first = "") {
        const std::string actions = first + "log_signals " + (dir / "signals").string() + "\nwrite " +
                                    (dir / "ready").string() + "\nwait_for " + (dir / "release").string() +
                                    "\nexit 5";
        auto spawned = ChildProcess::spawn({test::standin("fake_game"),
                                            {},
                                            {{"FAKE_GAME_ACTIONS", actions},
                                             {"FAKE_GAME_RECORD", (dir / "record.json").string()}},
                                            Stdio::Null,
                                            true});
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
    // The SigBlk mask that the child started with.
    std::uint64_t blocked_at_start() const {
        const auto record = nlohmann::json::parse(test::read_file_text(dir / "record.json"));
        return std::stoull(record["signals"]["blocked"].get<std::string>(), nullptr, 16);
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

std::uint64_t bit(int sig) { return std::uint64_t{1} << (sig - 1); }

// A signal as the kernel sends it (si_code SI_KERNEL), as a terminal does.
int raise_from_kernel(int sig) {
    siginfo_t info{};
    info.si_signo = sig;
    info.si_code = SI_KERNEL;
    return static_cast<int>(::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::gettid(), sig, &info));
}

// The relay belongs to the process: each test ends it, so the next one
// starts as a program does.
class SignalRelayTest : public ::testing::Test {
protected:
    void TearDown() override { SignalRelay::stop(); }
};

TEST_F(SignalRelayTest, PassesEachSignalOnWhileTheChildRunsAndHoldsItAfterwards) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        SignalLoggingChild game;
        ASSERT_TRUE(game.start());
        EXPECT_TRUE(blocked_here(sig));
        EXPECT_FALSE(end_requested());
        ASSERT_EQ(::raise(sig), 0);
        ASSERT_TRUE(game.wait_until([&] { return !game.signals().empty(); }));
        EXPECT_TRUE(game.child->signal_received());
        EXPECT_EQ(game.finish(), 5);
        EXPECT_EQ(game.signals(), std::to_string(sig) + " from " + std::to_string(::getpid()) + "\n");
        EXPECT_TRUE(end_requested());
        EXPECT_FALSE(end_requested_after_child());
        // Once the child has ended, a signal neither ends this process nor
        // goes anywhere: it is held, and the run knows it was asked to end.
        EXPECT_TRUE(blocked_here(sig));
        ASSERT_EQ(::raise(sig), 0);
        EXPECT_TRUE(end_requested_after_child());
        SignalRelay::stop();
        EXPECT_FALSE(blocked_here(sig));
    }
}

// What the kernel sends to a whole process group (a terminal's keys, the exit
// of the session's leader) reached a child still in our group already. One
// that left the group, or a hangup while we lead our session (the kernel sends
// that to the leader alone), must be passed on.
TEST_F(SignalRelayTest, AKernelSignalGoesOnOnlyWhereTheChildLacksIt) {
    struct Case {
        const char* name;
        int sig;
        const char* first;  // game instructions before it logs
        bool lead_session;
        bool passed_on;
    } cases[] = {
        {"Ctrl-C, same group", SIGINT, "", false, false},
        {"Ctrl-\\, same group", SIGQUIT, "", false, false},
        {"leader's exit, same group", SIGHUP, "", false, false},
        {"Ctrl-C, own group", SIGINT, "new_group\n", false, true},
        {"Ctrl-\\, own group", SIGQUIT, "new_group\n", false, true},
        {"leader's exit, own group", SIGHUP, "new_group\n", false, true},
        {"hangup to the session's leader", SIGHUP, "", true, true},
        {"Ctrl-C while leading the session", SIGINT, "", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In a child process of its own, which may lead a session of its own.
        const std::string outcome = test::run_bounded([&]() -> std::string {
            if (c.lead_session && ::setsid() < 0) return "setsid failed";
            SignalLoggingChild game;
            if (!game.start(c.first)) return "the game did not start";
            if (raise_from_kernel(c.sig) != 0) return "cannot raise";
            if (!game.wait_until([&] { return game.child->signal_received(); })) return "not taken";
            game.pause(100ms);
            const std::string signals = game.signals();
            if (game.finish() != 5) return "the game did not end with 5";
            if (signals.empty()) return "dropped";
            return signals == std::to_string(c.sig) + " from " + std::to_string(::getpid()) + "\n" ? "passed on once"
                                                                                                 : signals;
        });
        EXPECT_EQ(outcome, c.passed_on ? "passed on once" : "dropped");
    }
}

// A caller that ignores a signal (nohup) keeps it ignored, for the child too.
TEST_F(SignalRelayTest, AnIgnoredSignalStaysIgnored) {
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

// The child starts with the mask that the caller gave: what the relay
// blocked for itself is lifted, what the caller blocked stays so. A second
// child started while the relay runs gets the same.
TEST_F(SignalRelayTest, AChildKeepsTheCallersMask) {
    sigset_t callers;
    sigemptyset(&callers);
    sigaddset(&callers, SIGINT);
    sigaddset(&callers, SIGUSR1);
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &callers, &before), 0);
    SignalLoggingChild first;
    SignalLoggingChild second;
    const bool started = first.start() && second.start();
    if (started) {
        EXPECT_EQ(first.blocked_at_start(), bit(SIGINT) | bit(SIGUSR1));
        EXPECT_EQ(second.blocked_at_start(), bit(SIGINT) | bit(SIGUSR1));
        EXPECT_EQ(first.finish(), 5);
        EXPECT_EQ(second.finish(), 5);
    }
    SignalRelay::stop();
    EXPECT_TRUE(blocked_here(SIGINT));
    EXPECT_FALSE(blocked_here(SIGTERM));
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
    EXPECT_TRUE(started);
}

// A parent that ignored SIGCHLD passed that on; the kernel would then reap
// the children itself and their exit codes would be lost.
TEST(ChildProcess, AnIgnoredSigchldIsPutBackBeforeAStart) {
    const std::string outcome = test::run_bounded([]() -> std::string {
        ::signal(SIGCHLD, SIG_IGN);
        auto child = ChildProcess::spawn({"/bin/sh", {"-c", "exit 42"}, {}, Stdio::Null});
        if (!child) return format_core_error(child.error());
        const auto status = child->wait();
        if (!status) return format_core_error(status.error());
        struct sigaction now {};
        ::sigaction(SIGCHLD, nullptr, &now);
        return wait_status_text(*status) + (now.sa_handler == SIG_DFL ? ", default again" : ", still ignored");
    });
    EXPECT_EQ(outcome, "exit status: 42, default again");
}

}  // namespace
}  // namespace ostrune
