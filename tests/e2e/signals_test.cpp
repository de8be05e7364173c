// SIGTERM, SIGINT, SIGHUP and SIGQUIT sent to a launch or a run-core: while
// its child runs the child gets each one once, and the run ends when the child
// does; after the child has ended one never cuts the run's bookkeeping short.
// The stand-ins log the signals they get instead of dying.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>
#include <thread>

#include "core/store/json_file.hpp"
#include "tests/e2e/launch_fixture.hpp"
#include "tests/support/velkorr_platform.hpp"

namespace ostrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::LaunchWorld;
using test::RunResult;

std::string passed_on(int sig, pid_t from) { return std::to_string(sig) + " from " + std::to_string(from) + "\n"; }

std::string text_or_empty(const fs::path& path) { return fs::exists(path) ? test::read_file_text(path) : ""; }

bool mask_has(const std::string& hex, int sig) { return (std::stoull(hex, nullptr, 16) >> (sig - 1)) & 1u; }

// Waits for `done` for at most 20 s.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(2ms);
    return done();
}

// A time for a signal sent twice to show up twice. A correct run never fails
// for it; a faulty one may, under load, slip through.
void leave_time_for_a_second_copy() { std::this_thread::sleep_for(150ms); }

// A fresh pseudo-terminal: the test types at the master side, a program gets
// the slave side as its controlling terminal.
struct Terminal {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    Terminal() {
        EXPECT_GE(master, 0);
        EXPECT_EQ(::grantpt(master), 0);
        EXPECT_EQ(::unlockpt(master), 0);
    }
    ~Terminal() { hang_up(); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    fs::path slave() const { return ::ptsname(master); }
    bool type(char key) const { return ::write(master, &key, 1) == 1; }
    // Closing the master side hangs the terminal up.
    void hang_up() {
        if (master >= 0) ::close(std::exchange(master, -1));
    }
};

// True once the process is gone, reaped by its parent.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The game logs its signals and writes `ready`, then waits for `release` and
// ends as `ending` says.
struct WaitingGame {
    LaunchWorld world;
    fs::path signals = world.dir() / "signals";
    fs::path ready = world.dir() / "ready";
    fs::path release = world.dir() / "release";

    WaitingGame() {
        world.install("g1");
        world.write_state();
    }
    test::RunOptions options(const std::string& ending = "event startup_ready\nexit 7") const {
        return world.run_options("log_signals " + signals.string() + "\nwrite " + ready.string() + "\nwait_for " +
                                 release.string() + "\n" + ending);
    }
    test::StartedProgram launch(test::RunOptions options) const {
        return launch_with({"--allow-local-dev-launch"}, std::move(options));
    }
    test::StartedProgram launch_with(std::vector<std::string> extra, test::RunOptions options) const {
        return test::start_ostrune(world.launch_args("g1", std::move(extra)), options);
    }
    bool lock_held() const { return !test::lock_is_free(running_lock_path(world.root("g1"))); }
    // Waits until the game has started, ended and been reaped by the launch.
    bool ended() const {
        if (!eventually([&] { return world.game_started(); })) return false;
        const pid_t played = world.recorded_game()["pid"];
        return eventually([&] { return reaped(played); });
    }
    // The game started with none of the four signals blocked.
    void expect_unblocked_at_start() const {
        const std::string blocked = world.recorded_game()["signals"]["blocked"];
        for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) EXPECT_FALSE(mask_has(blocked, sig)) << sig;
    }
};

TEST(LaunchSignals, EachReachesTheGameOnceAndTheLaunchEndsWithIt) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        WaitingGame game;
        auto launch = game.launch(game.options());
        const pid_t launcher = launch.pid();
        ASSERT_TRUE(test::wait_for_path(game.ready));
        ASSERT_EQ(::kill(launcher, sig), 0);
        ASSERT_TRUE(test::wait_for_path(game.signals));
        // The launch goes on watching the game, its running lock held.
        leave_time_for_a_second_copy();
        EXPECT_TRUE(launch.running());
        EXPECT_TRUE(game.lock_held());
        test::write_file(game.release, "");
        const RunResult r = launch.finish();
        EXPECT_EQ(r.exit_code, 7);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(test::read_file_text(game.signals), passed_on(sig, launcher));
        EXPECT_EQ(game.world.stored_record("g1").last_exit_state, "exit_status:exit status: 7");
        EXPECT_FALSE(game.lock_held());
        game.expect_unblocked_at_start();
    }
}

// Ctrl-C and Ctrl-\ reach the whole foreground process group: the game has
// them already and must not get them twice.
TEST(LaunchSignals, FromTheTerminalTheGameGetsItOnce) {
    for (const auto& [key, sig] : {std::pair{'\x03', SIGINT}, std::pair{'\x1c', SIGQUIT}}) {
        SCOPED_TRACE(sig);
        Terminal terminal;
        WaitingGame game;
        test::RunOptions options = game.options();
        options.terminal = terminal.slave();
        auto launch = game.launch(options);
        ASSERT_TRUE(test::wait_for_path(game.ready));
        ASSERT_TRUE(terminal.type(key));
        ASSERT_TRUE(test::wait_for_path(game.signals));
        leave_time_for_a_second_copy();
        test::write_file(game.release, "");
        const RunResult r = launch.finish();
        EXPECT_EQ(r.exit_code, 7);
        EXPECT_EQ(test::read_file_text(game.signals), std::to_string(sig) + " kernel\n");
        EXPECT_EQ(game.world.stored_record("g1").last_exit_state, "exit_status:exit status: 7");
    }
}

TEST(LaunchSignals, ALaunchFromAPlanPassesThemOnToo) {
    WaitingGame game;
    test::VelkorrPlatform platform;
    platform.install_fake("2.4.1");
    platform.pointer("active-launcher.json", "2.4.1");
    const json plan = {{"artifact_store", (game.world.dir() / "store").string()},
                       {"origin_base", "https://origin.example"},
                       {"root_public", {(game.world.dir() / "k1.pub").string()}},
                       {"state", game.world.state().string()},
                       {"game_id", "g1"},
                       {"launcher_platform_dir", platform.dir().string()}};
    test::write_file(game.world.dir() / "plan.json", plan.dump());
    // A launch that fails once the game has ended would hand over to run-core;
    // one that was asked to end starts nothing more.
    for (const bool state_gone : {false, true}) {
        SCOPED_TRACE(state_gone ? "the launch fails after the game" : "the launch ends well");
        std::filesystem::remove_all(game.world.data_dir());
        game.world.write_state();
        std::filesystem::remove(game.ready);
        std::filesystem::remove(game.signals);
        std::filesystem::remove(game.release);
        auto launch = test::start_ostrune({"launch-plan", "--plan", (game.world.dir() / "plan.json").string()},
                                          game.options("event startup_ready\nevent clean_shutdown\nexit 0"));
        ASSERT_TRUE(test::wait_for_path(game.ready));
        ASSERT_EQ(::kill(launch.pid(), SIGTERM), 0);
        ASSERT_TRUE(test::wait_for_path(game.signals));
        EXPECT_TRUE(game.lock_held());
        if (state_gone) {
            std::filesystem::remove(game.world.state());
            std::filesystem::remove(backup_path_for(game.world.state()));
        }
        test::write_file(game.release, "");
        const pid_t launcher = launch.pid();
        const RunResult r = launch.finish();
        EXPECT_EQ(test::read_file_text(game.signals), passed_on(SIGTERM, launcher));
        for (const json& run : platform.runs()) EXPECT_NE(run["args"][0], "--ui") << "handed over to run-core";
        if (state_gone) {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_TRUE(r.err.starts_with("error: I/O error at " + game.world.state().string())) << r.err;
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(game.world.stored_record("g1").last_exit_state, "clean");
        }
    }
}

// Signals that the kernel sent to ostrune alone: a terminal hangup while
// ostrune leads its session reaches the leader only, and a terminal's keys
// reach the foreground group, which a game that moved into a group of its own
// has left. The game gets each one once, from ostrune.
TEST(LaunchSignals, AKernelSignalThatOnlyOstruneGotIsPassedOn) {
    struct Case {
        const char* name;
        int sig;
        const char* first;  // game instructions before it logs
        std::optional<char> key;  // typed at the terminal, else it is hung up
    } cases[] = {
        {"terminal hangup", SIGHUP, "", std::nullopt},
        {"Ctrl-C, game in its own group", SIGINT, "new_group\n", '\x03'},
        {"Ctrl-\\, game in its own group", SIGQUIT, "new_group\n", '\x1c'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal terminal;
        WaitingGame game;
        test::RunOptions options = game.world.run_options(
            std::string(c.first) + "log_signals " + game.signals.string() + "\nwrite " + game.ready.string() +
            "\nwait_for " + game.release.string() + "\nevent startup_ready\nexit 7");
        options.terminal = terminal.slave();
        auto launch = game.launch(options);
        ASSERT_TRUE(test::wait_for_path(game.ready));
        if (c.key) {
            ASSERT_TRUE(terminal.type(*c.key));
        } else {
            terminal.hang_up();
        }
        ASSERT_TRUE(test::wait_for_path(game.signals));
        leave_time_for_a_second_copy();
        EXPECT_TRUE(launch.running());
        test::write_file(game.release, "");
        const pid_t launcher = launch.pid();
        const RunResult r = launch.finish();
        EXPECT_EQ(r.exit_code, 7);
        EXPECT_EQ(test::read_file_text(game.signals), passed_on(c.sig, launcher));
        EXPECT_EQ(game.world.stored_record("g1").last_exit_state, "exit_status:exit status: 7");
    }
}

// A shell that leads the terminal's session ends while ostrune runs in the
// foreground: the kernel sends SIGHUP to that group. A game in the group got
// its own copy; one that left it gets ostrune's.
TEST(LaunchSignals, TheExitOfTheSessionsLeaderReachesTheGameOnce) {
    for (const bool own_group : {false, true}) {
        SCOPED_TRACE(own_group ? "own group" : "same group");
        Terminal terminal;
        WaitingGame game;
        const fs::path launcher_pid = game.world.dir() / "launcher.pid";
        const fs::path leave = game.world.dir() / "leave";
        test::RunOptions options = game.world.run_options(
            std::string(own_group ? "new_group\n" : "") + "log_signals " + game.signals.string() + "\nwrite " +
            game.ready.string() + "\nwait_for " + game.release.string() + "\nevent startup_ready\nexit 7");
        options.terminal = terminal.slave();
        std::vector<std::string> args{launcher_pid.string(), leave.string(), OSTRUNE_BIN};
        const auto launch_args = game.world.launch_args("g1", {"--allow-local-dev-launch"});
        args.insert(args.end(), launch_args.begin(), launch_args.end());
        auto leader = test::start_program(test::standin("session_leader"), args, options);
        ASSERT_TRUE(test::wait_for_path(game.ready));
        ASSERT_TRUE(test::wait_for_path(launcher_pid));
        const pid_t launcher = std::stoi(test::read_file_text(launcher_pid));
        test::write_file(leave, "");
        ASSERT_TRUE(test::wait_for_path(game.signals));
        leave_time_for_a_second_copy();
        EXPECT_TRUE(game.lock_held());
        test::write_file(game.release, "");
        const RunResult r = leader.finish();  // its output ends with ostrune's
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(test::read_file_text(game.signals), own_group ? passed_on(SIGHUP, launcher) : "1 kernel\n");
        EXPECT_TRUE(eventually([&] { return reaped(launcher); }));
        EXPECT_EQ(game.world.stored_record("g1").last_exit_state, "exit_status:exit status: 7");
    }
}

// A parent that ignores SIGCHLD passes that on; the kernel would then reap
// ostrune's children itself and their exit codes would be lost.
TEST(LaunchSignals, AnInheritedIgnoredSigchldLosesNoChild) {
    WaitingGame game;
    test::RunOptions options = game.world.run_options("event startup_ready\nexit 7");
    options.ignore_sigchld = true;
    const RunResult launched = test::run_ostrune(game.world.launch_args("g1", {"--allow-local-dev-launch"}), options);
    EXPECT_EQ(launched.exit_code, 7);
    EXPECT_EQ(launched.err, "");
    EXPECT_EQ(game.world.stored_record("g1").last_exit_state, "exit_status:exit status: 7");
    const std::string ignored = game.world.recorded_game()["signals"]["ignored"];
    EXPECT_FALSE(mask_has(ignored, SIGCHLD));

    test::VelkorrPlatform platform;
    platform.install_fake("2.4.1");
    platform.pointer("active-launcher.json", "2.4.1");
    test::RunOptions core_options;
    core_options.ignore_sigchld = true;
    const RunResult core = test::run_ostrune({"run-core", "--platform-dir", platform.dir().string()}, core_options);
    EXPECT_EQ(core.exit_code, 0);
    EXPECT_EQ(core.err, "velkorr 2.4.1 startup confirmation 1/3\n");
}

// Every child starts with the mask that ostrune was given: the caller's
// blocked SIGINT and SIGTERM stay blocked, for a manage before any game and
// for the game alike.
TEST(LaunchSignals, ChildrenKeepTheCallersMask) {
    const std::string callers = "0000000000004002";
    WaitingGame game;
    test::RunOptions options = game.world.run_options("exit 0");
    options.blocked_signals = {SIGINT, SIGTERM};
    const RunResult managed = test::run_ostrune(
        game.world.launch_args("g1", {"--allow-local-dev-launch", "--manage", "--core", game.world.velkorr().string()}),
        options);
    EXPECT_EQ(managed.exit_code, 0) << managed.err;
    const RunResult launched = test::run_ostrune(game.world.launch_args("g1", {"--allow-local-dev-launch"}), options);
    EXPECT_EQ(launched.exit_code, 0) << launched.err;
    const json manage = json::parse(test::read_file_text(game.world.velkorr_log()));
    EXPECT_EQ(manage["blocked"], callers);
    EXPECT_EQ(game.world.recorded_game()["signals"]["blocked"], callers);
}

// The manage that runs after the game holds the running lock as the game
// did: a signal goes on to it, and the lock is kept until it has ended.
TEST(LaunchSignals, AManageAfterTheGameGetsThemAndKeepsTheLock) {
    WaitingGame game;
    const fs::path manage_signals = game.world.dir() / "manage-signals";
    const fs::path manage_release = game.world.dir() / "manage-release";
    game.world.script_velkorr({{"manage",
                                {{"signal_log", manage_signals.string()},
                                 {"wait_signal", true},
                                 {"wait_for", manage_release.string()},
                                 {"exit_code", 4}}}});
    auto launch = test::start_ostrune(
        game.world.launch_args("g1", {"--allow-local-dev-launch", "--core", game.world.velkorr().string()}),
        game.world.run_options("event request_manage_after_exit\nexit 0"));
    ASSERT_TRUE(eventually([&] { return game.world.velkorr_runs().size() == 1; }));
    const pid_t launcher = launch.pid();
    ASSERT_EQ(::kill(launcher, SIGTERM), 0);
    ASSERT_TRUE(test::wait_for_path(manage_signals));
    leave_time_for_a_second_copy();
    EXPECT_TRUE(launch.running());
    EXPECT_TRUE(game.lock_held());
    const RunResult second = test::run_ostrune(game.world.launch_args("g1", {"--allow-local-dev-launch"}),
                                               game.world.run_options("exit 0"));
    EXPECT_EQ(second.exit_code, 1);
    test::write_file(manage_release, "");
    const RunResult r = launch.finish();
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(test::read_file_text(manage_signals), passed_on(SIGTERM, launcher));
    EXPECT_FALSE(game.lock_held());
    EXPECT_EQ(game.world.stored_record("g1").health_state, HealthState::NeedsRecovery);
}

// Signals that come once the game has ended, here while the launch waits for
// the state file's lock to record the outcome: they do not end it, the
// outcome is recorded, no manage is started, and the launch ends with the
// game's code.
TEST(LaunchSignals, ASignalAfterTheGameEndedCutsNoBookkeepingShort) {
    WaitingGame game;
    std::optional<test::ForeignLock> state_lock;
    state_lock.emplace(sibling_path_for(game.world.state(), ".lock"));
    auto launch = test::start_ostrune(
        game.world.launch_args("g1", {"--allow-local-dev-launch", "--core", game.world.velkorr().string(),
                                      "--open-management-on-failure"}),
        game.world.run_options("event startup_ready\nexit 7"));
    ASSERT_TRUE(game.ended());
    for (const int sig : {SIGTERM, SIGINT, SIGTERM}) ASSERT_EQ(::kill(launch.pid(), sig), 0);
    leave_time_for_a_second_copy();
    EXPECT_TRUE(launch.running());
    state_lock.reset();
    const RunResult r = launch.finish();
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(game.world.stored_record("g1").last_exit_state, "exit_status:exit status: 7");
    EXPECT_TRUE(game.world.velkorr_runs().empty());
}

// The wait for a crash dump after a failed game lasts seconds: a launch
// asked to end once the game is gone stops waiting and queues what it has.
TEST(LaunchSignals, ASignalAfterTheGameEndedCutsTheWaitForDumpsShort) {
    WaitingGame game;
    const fs::path handler = game.world.dir() / "crashpad-handler";
    test::write_file(handler, "#!/bin/true\n");
    ::chmod(handler.c_str(), 0755);
    auto launch = game.launch_with({"--allow-local-dev-launch", "--crashpad-handler", handler.string()},
                                   game.world.run_options("exit 3"));
    ASSERT_TRUE(game.ended());
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(launch.pid(), SIGTERM), 0);
    const RunResult r = launch.finish();
    // Ten seconds when waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 6s);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find("queued fallback crash report: "), std::string::npos) << r.err;
    EXPECT_EQ(game.world.stored_record("g1").last_exit_state, "exit_status:exit status: 3");
}

// Ctrl-C pressed twice: two SIGTERMs a few milliseconds apart to a launch
// whose game dies of the first. The second may come before or after the game
// is reaped; either way the outcome is recorded and the launch ends with 1.
TEST(LaunchSignals, TwoSignalsInQuickSuccessionLoseNoOutcome) {
    WaitingGame game;
    const int rounds = test::count_from_env("OSTRUNE_SIGNAL_ROUNDS", 100);
    const auto stop_by = std::chrono::steady_clock::now() + 15s;
    int ran = 0;
    for (; ran < rounds && std::chrono::steady_clock::now() < stop_by; ++ran) {
        SCOPED_TRACE(ran);
        std::filesystem::remove(game.ready);
        game.world.write_state();  // no outcome recorded yet
        std::filesystem::remove_all(game.world.data_dir());  // nor crash reports queued
        auto launch = game.launch(
            game.world.run_options("event startup_ready\nwrite " + game.ready.string() + "\nsleep 20000"));
        ASSERT_TRUE(test::wait_for_path(game.ready));
        ASSERT_EQ(::kill(launch.pid(), SIGTERM), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(300 * (ran % 100)));
        ASSERT_EQ(::kill(launch.pid(), SIGTERM), 0);
        const RunResult r = launch.finish();
        ASSERT_EQ(r.signal, 0);
        ASSERT_EQ(r.exit_code, 1) << r.err;
        ASSERT_TRUE(test::uuid_line(r.err, "queued fallback crash report: ")) << r.err;
        ASSERT_EQ(game.world.stored_record("g1").last_exit_state, "exit_status:signal: 15 (SIGTERM)");
    }
    EXPECT_GE(ran, 20);
}

// While a headless refresh has its grace period, the game is already running:
// a signal reaches it at once, not when the grace period ends (here when the
// refresh ends, after 8 s).
TEST(LaunchSignals, ARefreshGracePeriodDelaysNoSignal) {
    WaitingGame game;
    game.world.script_velkorr({{"headless-refresh", {{"sleep_ms", 8000}}}});
    std::vector<std::string> extra = test::repository_options(game.world);
    extra.insert(extra.end(), {"--refresh-grace-ms", "60000"});
    auto launch = game.launch_with(extra, game.options());
    ASSERT_TRUE(test::wait_for_path(game.ready));
    ASSERT_TRUE(eventually([&] { return game.world.velkorr_runs().size() == 2; }));  // the policy, the refresh
    ASSERT_EQ(::kill(launch.pid(), SIGTERM), 0);
    EXPECT_TRUE(test::wait_for_path(game.signals, 4s));
    test::write_file(game.release, "");
    const pid_t launcher = launch.pid();
    const RunResult r = launch.finish();
    EXPECT_EQ(r.exit_code, 7) << r.err;
    EXPECT_EQ(test::read_file_text(game.signals), passed_on(SIGTERM, launcher));
}

// 2.4.1 active with one good start of three counted, 2.4.0 to fall back to.
// 2.4.1 logs its signals unless it is to die of them.
struct Platform : test::VelkorrPlatform {
    explicit Platform(json active, bool logs_signals = true) {
        if (logs_signals) active["signal_log"] = signals().string();
        install_fake("2.4.1", std::move(active));
        install_fake("2.4.0", {{"health", "ready"}});
        pointer("active-launcher.json", "2.4.1");
        pointer("active-launcher.prev.json", "2.4.0");
        write_raw("launcher-startup-confirmations.json",
                  R"({"schema":1,"active_version":"2.4.1","successful_starts":1,"required_starts":3})");
    }
    fs::path signals() const { return dir() / "signals"; }
    int count() const {
        return json::parse(test::read_file_text(*this / "launcher-startup-confirmations.json"))["successful_starts"];
    }
    test::StartedProgram run_core(const std::vector<std::string>& trailing, const std::string& timeout_ms) const {
        std::vector<std::string> args{"run-core", "--platform-dir", dir().string(), "--health-timeout-ms", timeout_ms};
        if (!trailing.empty()) args.push_back("--");
        args.insert(args.end(), trailing.begin(), trailing.end());
        return test::start_ostrune(args);
    }
};

// Once a signal was passed on, velkorr's end is no start to judge: no count,
// no reset, no rollback, no timeout kill; run-core returns velkorr's code.
TEST(RunCoreSignals, VelkorrGetsThemAndItsEndIsNotJudged) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        json active;
        int sig;
        std::string timeout_ms;
        bool healthy_first;
        bool logged;
        int exit_code;
        int count;
    } cases[] = {
        {"before its health file, then exits 3", {"--ui"}, {{"wait_signal", true}, {"exit_code", 3}}, SIGTERM, "10000",
         false, true, 3, 1},
        {"running past the timeout, then exits 0", {"--ui"},
         {{"wait_signal", true}, {"sleep_ms", 3500}, {"exit_code", 0}}, SIGINT, "3000", false, true, 0, 1},
        {"a plain start that then exits 0", {}, {{"wait_signal", true}, {"exit_code", 0}}, SIGHUP, "10000", false, true,
         0, 1},
        {"after it was healthy and counted", {"--ui"},
         {{"health", "ready"}, {"wait_signal", true}, {"exit_code", 4}}, SIGQUIT, "10000", true, true, 4, 2},
        {"and dies of it", {"--ui"}, {{"sleep_ms", 20000}}, SIGTERM, "10000", false, false, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Platform platform(c.active, c.logged);
        auto run = platform.run_core(c.args, c.timeout_ms);
        ASSERT_TRUE(eventually([&] { return platform.runs().size() == 1; }));
        if (c.healthy_first) {
            ASSERT_TRUE(eventually([&] { return platform.count() == 2; }));
        }
        const pid_t launcher = run.pid();
        ASSERT_EQ(::kill(launcher, c.sig), 0);
        const RunResult r = run.finish();
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.err, c.healthy_first ? "velkorr 2.4.1 startup confirmation 2/3\n" : "");
        EXPECT_EQ(text_or_empty(platform.signals()), c.logged ? passed_on(c.sig, launcher) : "");
        EXPECT_EQ(platform.count(), c.count);
        EXPECT_EQ(platform.version_of("active-launcher.json"), "2.4.1");
        EXPECT_EQ(platform.version_of("active-launcher.prev.json"), "2.4.0");
        EXPECT_FALSE(platform.has("active-launcher.failed.json"));
        EXPECT_EQ(platform.runs().size(), 1u);
    }
}

// Signals that come once velkorr has ended, here while run-core waits for the
// pointer lock: they do not end it. It finishes its files (the count after a
// good start; the reset and the rollback after a failed one) but starts
// nothing more, and ends with velkorr's code.
TEST(RunCoreSignals, ASignalAfterVelkorrEndedCutsNoBookkeepingShort) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        json active;
        int exit_code;
        std::string err;
        int count;  // -1: the count is gone
        std::string active_after;
    } cases[] = {
        {"a good plain start", {}, {{"exit_code", 0}}, 0, "velkorr 2.4.1 startup confirmation 2/3\n", 2, "2.4.1"},
        {"a failed supervised start", {"--ui"}, {{"exit_code", 3}}, 3, "warning: velkorr 2.4.1 failed; restored 2.4.0\n",
         -1, "2.4.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Platform platform(c.active, false);
        std::optional<test::ForeignLock> pointer_lock;
        pointer_lock.emplace(platform / "active-launcher.lock");
        auto run = platform.run_core(c.args, "10000");
        ASSERT_TRUE(eventually([&] { return platform.runs().size() == 1; }));
        const pid_t velkorr = platform.runs()[0]["pid"];
        ASSERT_TRUE(eventually([&] { return reaped(velkorr); }));
        for (const int sig : {SIGTERM, SIGINT}) ASSERT_EQ(::kill(run.pid(), sig), 0);
        leave_time_for_a_second_copy();
        EXPECT_TRUE(run.running());
        pointer_lock.reset();
        const RunResult r = run.finish();
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.err, c.err);
        if (c.count < 0) {
            EXPECT_FALSE(platform.has("launcher-startup-confirmations.json"));
        } else {
            EXPECT_EQ(platform.count(), c.count);
        }
        EXPECT_EQ(platform.version_of("active-launcher.json"), c.active_after);
        EXPECT_EQ(platform.runs().size(), 1u);  // the restored version is not started
    }
}

}  // namespace
}  // namespace ostrune
