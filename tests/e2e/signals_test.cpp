// SIGTERM, SIGINT, SIGHUP and SIGQUIT sent to a launch or a run-core while
// its child runs: the child gets each one once, and the run ends when the
// child does. The stand-ins log the signals they get instead of dying.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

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

// The SigBlk line of a running process.
std::string blocked_mask(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 7));
    }
    return "0";
}

// Waits for `done` for at most 20 s.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(2ms);
    return done();
}

// A time for a signal sent twice to show up twice. A correct run never fails
// for it; a faulty one may, under load, slip through.
void leave_time_for_a_second_copy() { std::this_thread::sleep_for(150ms); }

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
        return test::start_ostrune(world.launch_args("g1", {"--allow-local-dev-launch"}), options);
    }
    bool lock_held() const { return !test::lock_is_free(running_lock_path(world.root("g1"))); }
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
        const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(terminal, 0);
        ASSERT_EQ(::grantpt(terminal), 0);
        ASSERT_EQ(::unlockpt(terminal), 0);
        WaitingGame game;
        test::RunOptions options = game.options();
        options.terminal = ::ptsname(terminal);
        auto launch = game.launch(options);
        ASSERT_TRUE(test::wait_for_path(game.ready));
        ASSERT_EQ(::write(terminal, &key, 1), 1);
        ASSERT_TRUE(test::wait_for_path(game.signals));
        leave_time_for_a_second_copy();
        test::write_file(game.release, "");
        const RunResult r = launch.finish();
        ::close(terminal);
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
    auto launch = test::start_ostrune({"launch-plan", "--plan", (game.world.dir() / "plan.json").string()},
                                      game.options("event startup_ready\nevent clean_shutdown\nexit 0"));
    ASSERT_TRUE(test::wait_for_path(game.ready));
    ASSERT_EQ(::kill(launch.pid(), SIGTERM), 0);
    ASSERT_TRUE(test::wait_for_path(game.signals));
    EXPECT_TRUE(game.lock_held());
    test::write_file(game.release, "");
    const pid_t launcher = launch.pid();
    const RunResult r = launch.finish();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test::read_file_text(game.signals), passed_on(SIGTERM, launcher));
    EXPECT_EQ(game.world.stored_record("g1").last_exit_state, "clean");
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

// After velkorr has ended the signals take their default action again: here
// while run-core waits for the pointer lock to count the start.
TEST(RunCoreSignals, OnceVelkorrHasEndedASignalEndsRunCore) {
    Platform platform(json{{"exit_code", 0}});
    const test::ForeignLock held(platform / "active-launcher.lock");
    auto run = platform.run_core({}, "10000");
    const pid_t launcher = run.pid();
    ASSERT_TRUE(eventually([&] { return platform.runs().size() == 1 && !mask_has(blocked_mask(launcher), SIGTERM); }));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(launcher, SIGTERM), 0);
    const RunResult r = run.finish();
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    EXPECT_EQ(platform.count(), 1);
}

}  // namespace
}  // namespace ostrune
