/*
 * Tests for run_core, which starts the launcher version that the active pointer file names and may
 * supervise it through a per-version health file. After a good start it counts startup
 * confirmations and, once enough are seen, commits and prunes old versions. After a failed
 * supervised start it rotates the pointers to restore the previous version. Platform prepares a
 * directory with 2.4.1 active and, optionally, 2.4.0 as previous. run captures stderr and flattens
 * the result into a string. runs() reports each started program's path, args, environment and pid.
 * Each test then checks the exit outcome, the exact stderr, which pointer and confirmation files
 * remain, and what is left in launcher-versions.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "app/flows.hpp"
#include "tests/support/velkorr_platform.hpp"

namespace ostrune {
namespace {

using nlohmann::json;
using test::VelkorrPlatform;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Healthy and staying up a little, so the health file is seen before the exit.
const json kHealthy = {{"health", "ready"}, {"sleep_ms", 150}};

// outcome is "exit N" for any returned code, or "error: " plus the formatted error.
struct CoreRun {
    std::string outcome;  // "exit N" or "error: ..."
    std::string err;
};

// Stderr is captured around the whole call, so confirmation lines and warnings can be compared
// exactly. required is the number of counted starts needed before a commit.
CoreRun run(const VelkorrPlatform& platform, const std::vector<std::string>& args, std::uint64_t timeout_ms = 5000,
            std::uint32_t required = 3) {
    CaptureStderr();
    auto r = run_core(platform.dir(), timeout_ms, required, args);
    CoreRun out{r ? "exit " + std::to_string(*r) : "error: " + format_core_error(r.error()), GetCapturedStderr()};
    return out;
}

// For example, ("2.4.1", 2, 3) gives "velkorr 2.4.1 startup confirmation 2/3\n".
std::string confirmation_line(const std::string& version, int k, int n) {
    return "velkorr " + version + " startup confirmation " + std::to_string(k) + "/" + std::to_string(n) + "\n";
}

// A process that is still running (not a zombie).
bool is_running(pid_t pid) {
    // /proc/<pid>/stat begins with the pid, the command name and then the state letter, and "Z"
    // marks a zombie. If the file is gone, the read fails and the result is false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field, comm, state;
    return stat >> field >> comm >> state && state != "Z";
}

// waitpid reaps the killed child so that it does not stay behind as a zombie.
void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// 2.4.1 is active and 2.4.0 is the version to fall back to.
struct Platform : VelkorrPlatform {
    // A null `previous` installs no version to fall back to.
    explicit Platform(const json& active, const json& previous = nullptr) {
        install_fake("2.4.1", active);
        pointer("active-launcher.json", "2.4.1");
        if (!previous.is_null()) {
            install_fake("2.4.0", previous);
            pointer("active-launcher.prev.json", "2.4.0");
        }
    }
};

TEST(RunCore, Outcomes) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        json active;
        json previous;  // null: no previous pointer
        std::string outcome;
        bool counted;          // a confirmation line for 2.4.1 is printed
        bool rolled_back;      // the pointers were rotated and 2.4.0 started
        std::size_t starts;
    } cases[] = {
        {"plain clean exit", {}, {{"exit_code", 0}}, json::object(), "exit 0", true, false, 1},
        {"plain failure", {}, {{"exit_code", 5}}, json::object(), "exit 5", false, false, 1},
        {"plain signal", {}, {{"signal", 9}}, json::object(), "exit 1", false, false, 1},
        {"healthy, then exits 7", {"--ui"}, {{"health", "ready"}, {"sleep_ms", 150}, {"exit_code", 7}},
         json::object(), "exit 7", true, false, 1},
        {"healthy, then killed", {"--ui"}, {{"health", "ready"}, {"sleep_ms", 150}, {"signal", 9}}, json::object(),
         "exit 1", true, false, 1},
        {"exits 0 before health", {"--ui"}, {{"exit_code", 0}}, json::object(), "exit 0", true, false, 1},
        {"exits 3, no previous", {"--ui"}, {{"exit_code", 3}}, nullptr, "exit 3", false, false, 1},
        {"signal, no previous", {"--ui"}, {{"signal", 15}}, nullptr, "exit 1", false, false, 1},
        {"timeout, no previous", {"--ui"}, {{"sleep_ms", 5000}}, nullptr, "exit 1", false, false, 1},
        {"exits 3, previous healthy then exits 4", {"--ui"}, {{"exit_code", 3}},
         json{{"health", "ready"}, {"sleep_ms", 150}, {"exit_code", 4}}, "exit 4", false, true, 2},
        {"exits 3, previous exits 0", {"--ui"}, {{"exit_code", 3}}, json{{"exit_code", 0}}, "exit 0", false, true, 2},
        {"exits 3, previous exits 6", {"--ui"}, {{"exit_code", 3}}, json{{"exit_code", 6}}, "exit 6", false, true, 2},
        {"timeout, previous times out too", {"--ui"}, {{"sleep_ms", 5000}}, json{{"sleep_ms", 5000}}, "exit 1",
         false, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Platform platform(c.active, c.previous);
        platform.write_raw("launcher-startup-confirmations.json",
                           R"({"schema":1,"active_version":"2.4.1","successful_starts":1,"required_starts":3})");
        // A 400 ms timeout makes the 5000 ms sleepers end by timeout rather than by waiting out
        // their sleep.
        const auto result = run(platform, c.args, 400);
        EXPECT_EQ(result.outcome, c.outcome);
        const std::string warning = "warning: velkorr 2.4.1 failed; restored 2.4.0\n";
        // A counted start prints only the next confirmation (2/3). A rollback prints only the
        // warning, and anything else prints nothing.
        const std::string expected_err =
            c.counted ? confirmation_line("2.4.1", 2, 3) : (c.rolled_back ? warning : std::string());
        EXPECT_EQ(result.err, expected_err);
        EXPECT_EQ(platform.runs().size(), c.starts);

        // A start is a supervised failure when it had arguments but was not counted. Every case
        // here that has arguments uses "--ui".
        const bool supervised_failure = !c.args.empty() && !c.counted;
        // The count moves on after a good start, is forgotten after a failed
        // supervised start, and is left alone by a failed plain start.
        EXPECT_EQ(platform.has("launcher-startup-confirmations.json"), !supervised_failure);
        // A rollback makes 2.4.0 active, records 2.4.1 as failed and consumes the previous
        // pointer. The second start must be 2.4.0's executable.
        if (c.rolled_back) {
            EXPECT_EQ(platform.version_of("active-launcher.json"), "2.4.0");
            EXPECT_EQ(platform.version_of("active-launcher.failed.json"), "2.4.1");
            EXPECT_FALSE(platform.has("active-launcher.prev.json"));
            EXPECT_EQ(platform.runs()[1]["program"], (platform / VelkorrPlatform::exe_rel("2.4.0")).string());
        } else {
            EXPECT_EQ(platform.version_of("active-launcher.json"), "2.4.1");
            EXPECT_EQ(platform.version_of("active-launcher.prev.json"), c.previous.is_null() ? "" : "2.4.0");
        }
    }
}

// With no confirmations file, counting starts at 1. The third good start commits silently:
// launcher-versions is pruned down to the active version, including 2.3.0 named by the failed
// pointer, and the previous and failed pointers are removed.
TEST(RunCore, ConfirmsOverThreeStartsThenCommitsAndPrunes) {
    Platform platform(kHealthy, json::object());
    platform.install("2.3.0");
    platform.pointer("active-launcher.failed.json", "2.3.0");
    platform.install("1.0.0");

    EXPECT_EQ(run(platform, {"--ui"}).err, confirmation_line("2.4.1", 1, 3));
    EXPECT_EQ(run(platform, {"--ui"}).err, confirmation_line("2.4.1", 2, 3));
    EXPECT_EQ(test::list_dir(platform / "launcher-versions"),
              (std::vector<std::string>{"1.0.0", "2.3.0", "2.4.0", "2.4.1"}));
    const auto third = run(platform, {"--ui"});
    EXPECT_EQ(third.outcome, "exit 0");
    EXPECT_EQ(third.err, "");
    EXPECT_EQ(test::list_dir(platform / "launcher-versions"), std::vector<std::string>{"2.4.1"});
    EXPECT_FALSE(platform.has("active-launcher.prev.json"));
    EXPECT_FALSE(platform.has("active-launcher.failed.json"));
    EXPECT_EQ(platform.version_of("active-launcher.json"), "2.4.1");
    // Further good starts commit again, silently.
    EXPECT_EQ(run(platform, {"--ui"}).err, "");
}

// The restored 2.4.0 becomes ready and exits 0, yet no confirmation is printed and no
// confirmations file is written. The failed pointer now names 2.4.1.
TEST(RunCore, ARestoredStartIsNeverCountedNorRolledBackAgain) {
    Platform platform(json{{"exit_code", 3}}, kHealthy);
    platform.install_fake("2.3.0", kHealthy);
    platform.pointer("active-launcher.failed.json", "2.3.0");
    const auto first = run(platform, {"--ui"});
    EXPECT_EQ(first.outcome, "exit 0");
    EXPECT_EQ(first.err, "warning: velkorr 2.4.1 failed; restored 2.4.0\n");
    EXPECT_FALSE(platform.has("launcher-startup-confirmations.json"));
    // The old failed pointer was replaced; nothing was pruned.
    EXPECT_EQ(platform.version_of("active-launcher.failed.json"), "2.4.1");
    EXPECT_EQ(test::list_dir(platform / "launcher-versions"), (std::vector<std::string>{"2.3.0", "2.4.0", "2.4.1"}));

    // The restored version is now the active one and counts from 1.
    const auto second = run(platform, {"--ui"});
    EXPECT_EQ(second.err, confirmation_line("2.4.0", 1, 3));
}

// The restored start exits 9 and no second rollback follows, even though a healthy 2.3.0 is
// installed, so exactly two starts are made.
TEST(RunCore, AFailingRestoredStartEndsWithItsOwnCode) {
    Platform platform(json{{"exit_code", 3}}, json{{"exit_code", 9}});
    platform.install_fake("2.3.0", kHealthy);
    const auto result = run(platform, {"--ui"});
    EXPECT_EQ(result.outcome, "exit 9");
    EXPECT_EQ(result.err, "warning: velkorr 2.4.1 failed; restored 2.4.0\n");
    EXPECT_EQ(platform.runs().size(), 2u);
    EXPECT_EQ(platform.version_of("active-launcher.json"), "2.4.0");
}

// A previous pointer that cannot be parsed, or that names a missing executable, gives no rollback.
// The failure then ends with the active run's own code, prints no warning, and leaves both pointer
// files as they were.
TEST(RunCore, AnUnusablePreviousPointerIsAPlainFailure) {
    struct Case {
        std::string name;
        std::function<void(Platform&)> prepare;
    } cases[] = {
        {"invalid", [](Platform& p) { p.write_raw("active-launcher.prev.json", "{"); }},
        {"executable missing", [](Platform& p) { p.pointer("active-launcher.prev.json", "9.9.9"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Platform platform(json{{"exit_code", 3}});
        c.prepare(platform);
        const std::string before = test::read_file_text(platform / "active-launcher.prev.json");
        const auto result = run(platform, {"--ui"});
        EXPECT_EQ(result.outcome, "exit 3");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(test::read_file_text(platform / "active-launcher.prev.json"), before);
        EXPECT_EQ(platform.version_of("active-launcher.json"), "2.4.1");
    }
}

// Even a zero timeout checks the health file before killing. The three-second bound shows the 5000
// ms sleep was cut short.
TEST(RunCore, ATimeoutOfZeroLooksOnceThenKills) {
    Platform platform(json{{"sleep_ms", 5000}});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(platform, {"--ui"}, 0).outcome, "exit 1");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    const pid_t pid = platform.runs().empty() ? 0 : platform.runs()[0]["pid"].get<pid_t>();
    // The stand-in may not have got to its log line before the kill.
    if (pid != 0) {
        EXPECT_FALSE(is_running(pid));
    }
}

// The parent's inherited KOLVANE_CORE_HEALTH_FILE shows how the child's environment is set. A
// supervised child gets its own launcher-health/<version>.json, and an unsupervised child gets the
// variable removed.
TEST(RunCore, SupervisionSelectionAndEnvironment) {
    ::setenv("KOLVANE_CORE_HEALTH_FILE", "/inherited/health.json", 1);
    struct Case {
        std::vector<std::string> args;
        // Supervision needs an argument exactly equal to "--ui", anywhere in the list. "--ui=1",
        // "--UI", "ui" and "--ui " do not count. Arguments reach the child unchanged.
        bool supervised;
    } cases[] = {
        {{}, false},
        {{"--ui=1"}, false},
        {{"--UI", "ui", "--ui "}, false},
        {{"--ui"}, true},
        {{"--state", "s.json", "--ui", "--flag"}, true},
    };
    for (const auto& c : cases) {
        Platform platform(json{{"health", "ready"}, {"sleep_ms", 150}});
        EXPECT_EQ(run(platform, c.args).outcome, "exit 0");
        const auto runs = platform.runs();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0]["args"], json(c.args));
        EXPECT_EQ(runs[0]["program"], (platform / VelkorrPlatform::exe_rel("2.4.1")).string());
        const json expected_env =
            c.supervised ? json((platform / "launcher-health/2.4.1.json").string()) : json(nullptr);
        EXPECT_EQ(runs[0]["env"]["KOLVANE_CORE_HEALTH_FILE"], expected_env);
    }
    ::unsetenv("KOLVANE_CORE_HEALTH_FILE");
}

TEST(RunCore, StaleOrForeignHealthFilesDoNotCount) {
    // A stale record of an earlier run is removed before the start; a record
    // naming another process is ignored until the timeout.
    for (const std::string kind : {"stale", "other-pid"}) {
        SCOPED_TRACE(kind);
        json active = {{"sleep_ms", 5000}};
        if (kind == "other-pid") active["health"] = "other-pid";
        Platform platform(active);
        // The record names the test's own pid and is already ready before the start. Counting it
        // would complete the start at once, so both kinds must instead run into the 300 ms
        // timeout.
        test::write_file(platform / "launcher-health/2.4.1.json",
                         R"({"schema":1,"status":"ready","pid":)" + std::to_string(::getpid()) + R"(,"ready_unix":1})");
        EXPECT_EQ(run(platform, {"--ui"}, 300).outcome, "exit 1");
        EXPECT_FALSE(platform.has("launcher-startup-confirmations.json"));
    }
}

// A malformed or not-ready health record ends run_core with an error. It neither kills the child
// nor resets or rolls back anything, so the test kills the child itself.
TEST(RunCore, AnInvalidHealthFileEndsTheRunAndLeavesVelkorrRunning) {
    struct Case {
        json active;
        std::string expected;  // "{}" stands for the health file path
    } cases[] = {
        {{{"health", "ready"}, {"health_status", "starting"}},
         "error: invalid state: velkorr health status is 'starting', expected 'ready'"},
        {{{"health", "ready"}, {"health_ready_unix", 0}}, "error: invalid state: velkorr health timestamp must be nonzero"},
        {{{"health", "partial"}}, "error: JSON error at {}: "},
        {{{"health", "invalid"}}, "error: JSON error at {}: "},
    };
    // Each case is copied by value so a long sleep can be added, which keeps the child alive for
    // the is_running check.
    for (auto c : cases) {
        c.active["sleep_ms"] = 5000;
        Platform platform(c.active, json::object());
        const auto result = run(platform, {"--ui"});
        std::string expected = c.expected;
        // Puts the real per-run health path in place of the placeholder before comparing.
        if (auto at = expected.find("{}"); at != std::string::npos) {
            expected.replace(at, 2, (platform / "launcher-health/2.4.1.json").string());
        }
        // Only the prefix is compared, because the parser's wording after "JSON error at <path>: "
        // is not fixed here.
        EXPECT_EQ(result.outcome.substr(0, expected.size()), expected);
        ASSERT_EQ(platform.runs().size(), 1u);
        const pid_t pid = platform.runs()[0]["pid"].get<pid_t>();
        EXPECT_TRUE(is_running(pid));
        kill_and_reap(pid);
        // Neither reset nor rollback took place.
        EXPECT_TRUE(platform.has("active-launcher.prev.json"));
        EXPECT_EQ(platform.version_of("active-launcher.json"), "2.4.1");
    }
}

TEST(RunCore, PointerErrorsEndTheRunBeforeAnyStart) {
    VelkorrPlatform platform;
    // With no active pointer, reading it fails as an I/O error at that pointer's path.
    EXPECT_EQ(run(platform, {"--ui"}).outcome.rfind("error: I/O error at " + (platform / "active-launcher.json").string(), 0),
              0u);
    platform.pointer("active-launcher.json", "2.4.1");
    // A pointer whose executable is not installed fails as not found, before any start.
    EXPECT_EQ(run(platform, {}).outcome, "error: not found: active launcher executable " +
                                             (platform / VelkorrPlatform::exe_rel("2.4.1")).string());

    // A path that holds a NUL names no file, not the one before the NUL.
    platform.install_fake("2.4.1", kHealthy);
    // executable_path carries the valid executable's relative path, then a NUL, then ".disabled".
    const std::string cut = VelkorrPlatform::exe_rel("2.4.1") + std::string(1, '\0') + ".disabled";
    platform.write_raw("active-launcher.json",
                       R"({"schema":1,"active_version":"2.4.1","executable_path":)" + json(cut).dump() + "}");
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--ui"}}) {
        EXPECT_EQ(run(platform, args).outcome, "error: not found: active launcher executable " + (platform / cut).string());
    }
    // None of these errors started a process or created a confirmations file.
    EXPECT_TRUE(platform.runs().empty());
    EXPECT_FALSE(platform.has("launcher-startup-confirmations.json"));
}

// With required set to 1, the first good start commits and prunes. A plain file in
// launcher-versions makes pruning fail, which still ends in exit 0 with only a warning on stderr.
TEST(RunCore, PruningFailureAfterTheCommitIsAWarning) {
    Platform platform(kHealthy);
    test::write_file(platform / "launcher-versions/README", "");
    const auto result = run(platform, {"--ui"}, 5000, 1);
    EXPECT_EQ(result.outcome, "exit 0");
    EXPECT_EQ(result.err, "warning: failed to prune old launcher versions: unsupported filesystem entry: " +
                              (platform / "launcher-versions/README").string() + "\n");
}

}  // namespace
}  // namespace ostrune
