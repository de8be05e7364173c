// `ostrune run-core` end to end, with the velkorr stand-in installed as the
// platform directory's versions.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "tests/support/velkorr_platform.hpp"

namespace ostrune {
namespace {

using nlohmann::json;
using test::RunResult;
using test::VelkorrPlatform;

// Writes a ready health file after 150 ms and sets no exit_code; the tests expect such a start to
// end with 0.
const json kHealthy = {{"health", "ready"}, {"sleep_ms", 150}};
// Printed once a failed start of 2.4.1 has been rolled back to 2.4.0.
const std::string kWarning = "warning: velkorr 2.4.1 failed; restored 2.4.0\n";

// Defaults are a 5000 ms health timeout and three required starts. args go after `--` only when
// there are some, so a call with none passes velkorr no arguments, as runs[0]["args"] checks
// expect.
RunResult run_core_cli(const VelkorrPlatform& platform, const std::vector<std::string>& args,
                       const std::string& timeout_ms = "5000", const std::string& required = "3",
                       const test::RunOptions& options = {}) {
    std::vector<std::string> argv{"run-core", "--platform-dir", platform.dir().string(), "--health-timeout-ms",
                                  timeout_ms, "--confirm-starts-required", required};
    if (!args.empty()) {
        argv.push_back("--");
        argv.insert(argv.end(), args.begin(), args.end());
    }
    return test::run_ostrune(argv, options);
}

// For example, ("2.4.1", 2, 3) gives "velkorr 2.4.1 startup confirmation 2/3\n".
std::string confirmation_line(const std::string& version, int k, int n) {
    return "velkorr " + version + " startup confirmation " + std::to_string(k) + "/" + std::to_string(n) + "\n";
}

// 2.4.1 active; 2.4.0 to fall back to when `previous` is given.
struct Platform : VelkorrPlatform {
    // The seeded confirmations record 2.4.1 at one good start of three. A counted start reads back
    // 2, a kept one 1, and a reset deletes the file.
    explicit Platform(const json& active, const std::optional<json>& previous = std::nullopt) {
        install_fake("2.4.1", active);
        pointer("active-launcher.json", "2.4.1");
        if (previous) {
            install_fake("2.4.0", *previous);
            pointer("active-launcher.prev.json", "2.4.0");
        }
        write_raw("launcher-startup-confirmations.json",
                  R"({"schema":1,"active_version":"2.4.1","successful_starts":1,"required_starts":3})");
    }
    // Reads successful_starts back from disk, so it reflects what the run wrote.
    std::uint32_t count() const {
        return json::parse(test::read_file_text(*this / "launcher-startup-confirmations.json"))["successful_starts"];
    }
};

// 2.4.1 active at two good starts of three, 2.4.0 before it, 2.5.0 installed
// but named by no pointer yet.
void install_fake_and_point(VelkorrPlatform& platform) {
    for (const char* version : {"2.4.0", "2.4.1", "2.5.0"}) platform.install_fake(version);
    platform.pointer("active-launcher.json", "2.4.1");
    platform.pointer("active-launcher.prev.json", "2.4.0");
    platform.write_raw("launcher-startup-confirmations.json",
                       R"({"schema":1,"active_version":"2.4.1","successful_starts":2,"required_starts":3})");
}

TEST(RunCoreCli, EveryOutcome) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        json active;
        std::optional<json> previous;
        int exit_code;
        std::string err;
        std::string counted;  // "counted", "kept", "reset"
        bool rolled_back;
    } cases[] = {
        {"plain exit 0", {"--manage"}, {{"exit_code", 0}}, json::object(), 0, confirmation_line("2.4.1", 2, 3),
         "counted", false},
        {"plain exit 5", {}, {{"exit_code", 5}}, json::object(), 5, "", "kept", false},
        {"plain signal", {}, {{"signal", 6}}, json::object(), 1, "", "kept", false},
        {"healthy, then exits 7", {"--ui"}, {{"health", "ready"}, {"sleep_ms", 150}, {"exit_code", 7}},
         json::object(), 7, confirmation_line("2.4.1", 2, 3), "counted", false},
        {"exits 0 before health", {"--ui"}, {{"exit_code", 0}}, json::object(), 0, confirmation_line("2.4.1", 2, 3),
         "counted", false},
        {"exits 3, no previous", {"--ui"}, {{"exit_code", 3}}, std::nullopt, 3, "", "reset", false},
        {"timed out, no previous", {"--ui"}, {{"sleep_ms", 5000}}, std::nullopt, 1, "", "reset", false},
        {"exits 3, previous healthy", {"--ui"}, {{"exit_code", 3}},
         json{{"health", "ready"}, {"sleep_ms", 150}, {"exit_code", 4}}, 4, kWarning, "reset", true},
        {"timed out, previous exits 0", {"--ui"}, {{"sleep_ms", 5000}}, json{{"exit_code", 0}}, 0, kWarning, "reset",
         true},
        {"invalid health file", {"--ui"}, {{"health", "ready"}, {"health_status", "starting"}}, json::object(), 1,
         "error: invalid state: velkorr health status is 'starting', expected 'ready'\n", "kept", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Platform platform(c.active, c.previous);
        // A 400 ms health timeout is long enough for the 150 ms health cases and short enough that
        // the 5000 ms sleepers time out.
        const RunResult r = run_core_cli(platform, c.args, "400");
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.err, c.err);
        if (c.counted == "reset") {
            EXPECT_FALSE(platform.has("launcher-startup-confirmations.json"));
        } else {
            // counted means the seeded 1 plus this start, 2; kept means still 1.
            EXPECT_EQ(platform.count(), c.counted == "counted" ? 2u : 1u);
        }
        // A rollback makes 2.4.0 active, names 2.4.1 in the failed pointer, and uses up the prev
        // pointer. Without a rollback, prev remains only if a previous version was set up.
        EXPECT_EQ(platform.version_of("active-launcher.json"), c.rolled_back ? "2.4.0" : "2.4.1");
        EXPECT_EQ(platform.version_of("active-launcher.failed.json"), c.rolled_back ? "2.4.1" : "");
        EXPECT_EQ(platform.has("active-launcher.prev.json"), c.previous.has_value() && !c.rolled_back);
        const auto runs = platform.runs();
        // A rollback means two velkorr runs, 2.4.1 then 2.4.0. The first run must carry the
        // caller's args unchanged.
        ASSERT_EQ(runs.size(), c.rolled_back ? 2u : 1u);
        EXPECT_EQ(runs[0]["args"], json(c.args));
    }
}

TEST(RunCoreCli, ThreeGoodStartsConfirmThenCommitAndPrune) {
    VelkorrPlatform platform;
    platform.install_fake("2.4.1", kHealthy);
    platform.install("2.4.0");
    platform.install("2.3.0");
    platform.install("1.0.0");
    platform.pointer("active-launcher.json", "2.4.1");
    platform.pointer("active-launcher.prev.json", "2.4.0");
    platform.pointer("active-launcher.failed.json", "2.3.0");

    // From no confirmations file, the first two good starts report 1/3 and then 2/3.
    for (const int k : {1, 2}) {
        const RunResult r = run_core_cli(platform, {"--ui"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, confirmation_line("2.4.1", k, 3));
    }
    // Before the commit, all four installed versions remain.
    EXPECT_EQ(test::list_dir(platform / "launcher-versions").size(), 4u);
    // The third good start commits without a confirmation line. Every version but the active one
    // is pruned, and the prev, failed and confirmation state reduce to the listing below.
    const RunResult third = run_core_cli(platform, {"--ui"});
    EXPECT_EQ(third.exit_code, 0);
    EXPECT_EQ(third.err, "");
    EXPECT_EQ(test::list_dir(platform / "launcher-versions"), std::vector<std::string>{"2.4.1"});
    EXPECT_EQ(test::list_dir(platform.dir()),
              (std::vector<std::string>{"active-launcher.json", "active-launcher.lock", "launcher-health",
                                        "launcher-startup-confirmations.json", "launcher-versions",
                                        "velkorr-runs.jsonl"}));
}

TEST(RunCoreCli, RollbackRotatesPointersAndTheRestoredStartIsNotCounted) {
    Platform platform(json{{"exit_code", 3}, {"stdout", "2.4.1 says hello\n"}},
                      json{{"health", "ready"}, {"sleep_ms", 150}, {"stdout", "2.4.0 says hello\n"}});
    // Arguments after `--` reach both starts, the failed one and the restored one.
    const RunResult r = run_core_cli(platform, {"--ui", "--state", "s.json"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, kWarning);
    // velkorr writes to the streams it inherits.
    EXPECT_EQ(r.out, "2.4.1 says hello\n2.4.0 says hello\n");
    EXPECT_EQ(platform.version_of("active-launcher.json"), "2.4.0");
    EXPECT_EQ(platform.version_of("active-launcher.failed.json"), "2.4.1");
    EXPECT_FALSE(platform.has("active-launcher.prev.json"));
    EXPECT_FALSE(platform.has("launcher-startup-confirmations.json"));
    const auto runs = platform.runs();
    ASSERT_EQ(runs.size(), 2u);
    // The restored start is supervised too, with its own health file under launcher-health named
    // by its version.
    EXPECT_EQ(runs[1]["env"]["KOLVANE_CORE_HEALTH_FILE"], (platform / "launcher-health/2.4.0.json").string());
    EXPECT_EQ(runs[1]["args"], json({"--ui", "--state", "s.json"}));

    // The next start is of the restored version, which now counts from 1.
    EXPECT_EQ(run_core_cli(platform, {"--ui"}).err, confirmation_line("2.4.0", 1, 3));
}

// With nothing to reset and nothing to roll back to, a failed start changes no
// file, so a platform directory that cannot be written makes no difference.
TEST(RunCoreCli, AFailedStartWithNothingToChangeNeedsNoWritablePlatformDirectory) {
    VelkorrPlatform platform;
    platform.install_fake("2.4.1", {{"exit_code", 3}});
    platform.pointer("active-launcher.json", "2.4.1");
    // Created before the directory is made unwritable, so the supervised start finds it already
    // there.
    std::filesystem::create_directories(platform / "launcher-health");
    const auto before = test::list_dir(platform.dir());
    test::ImmutableDir immutable(platform.dir());
    // Skipped wherever the immutable mark cannot be set.
    if (!immutable.ok()) GTEST_SKIP() << "cannot mark directories immutable here";
    const RunResult r = run_core_cli(platform, {"--ui"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test::list_dir(platform.dir()), before);
}

// With a 0 ms timeout, the health file is looked for once and the 10 s sleeper is killed. The 5 s
// bound shows its sleep was not waited out, and with no previous version there is no message.
TEST(RunCoreCli, ATimeoutOfZeroKillsAfterOneLook) {
    Platform platform(json{{"sleep_ms", 10000}});
    const auto started = std::chrono::steady_clock::now();
    const RunResult r = run_core_cli(platform, {"--ui"}, "0");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// '--ui=1' is not taken as --ui, so the start is plain. An inherited KOLVANE_CORE_HEALTH_FILE is
// removed from velkorr's environment, while other variables pass through unchanged.
TEST(RunCoreCli, APlainStartNeverSeesAHealthFilePath) {
    Platform platform(json{{"log_env", {"OSTRUNE_E2E_MARK"}}});
    test::RunOptions options;
    options.set_env = {{"KOLVANE_CORE_HEALTH_FILE", "/inherited/health.json"}, {"OSTRUNE_E2E_MARK", "kept"}};
    const RunResult r = run_core_cli(platform, {"--ui=1"}, "5000", "3", options);
    EXPECT_EQ(r.exit_code, 0);
    const auto runs = platform.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["env"]["KOLVANE_CORE_HEALTH_FILE"], nullptr);
    EXPECT_EQ(runs[0]["env"]["OSTRUNE_E2E_MARK"], "kept");
    EXPECT_EQ(runs[0]["args"], json({"--ui=1"}));
}

TEST(RunCoreCli, PruningOnCommit) {
    const std::string prune_warning = "warning: failed to prune old launcher versions: ";
    struct Case {
        std::string name;
        std::function<void(VelkorrPlatform&)> prepare;
        std::function<std::string(const VelkorrPlatform&)> err;
        std::vector<std::string> left;
    } cases[] = {
        {"the pending update protects its version",
         [](VelkorrPlatform& p) {
             // The pending update names 2.5.0, so pruning keeps that version beside the active
             // 2.4.1 and removes 2.3.0 and 2.4.0.
             p.install("2.5.0");
             p.write_raw("pending-launcher-update.json",
                         R"({"schema":1,"version":"2.5.0","candidate_path":")" +
                             (p / VelkorrPlatform::exe_rel("2.5.0")).string() +
                             R"(","candidate_sha256":"00","active_path":"a","backup_path":"b","executable_path":")" +
                             VelkorrPlatform::exe_rel("2.5.0") + "\"}");
         },
         [](const VelkorrPlatform&) { return std::string(); }, {"2.4.1", "2.5.0"}},
        {"an invalid pending update stops it",
         [](VelkorrPlatform& p) {
             // A receipt path without its sha256 makes the pending record invalid. Pruning gives
             // up before removing anything, so 2.3.0 and 2.4.0 stay.
             p.write_raw("pending-launcher-update.json",
                         R"({"schema":1,"version":"2.5.0","candidate_path":"c","candidate_sha256":"00",)"
                         R"("signature_receipt_path":"r","active_path":"a","backup_path":"b",)"
                         R"("executable_path":"launcher-versions/2.5.0/velkorr"})");
         },
         [&](const VelkorrPlatform&) {
             return prune_warning +
                    "invalid state: pending launcher signature receipt path and sha256 must be provided together\n";
         },
         {"2.3.0", "2.4.0", "2.4.1"}},
        {"a stray file stops it",
         [](VelkorrPlatform& p) { test::write_file(p / "launcher-versions/notes.txt", ""); },
         [&](const VelkorrPlatform& p) {
             return prune_warning + "unsupported filesystem entry: " + (p / "launcher-versions/notes.txt").string() +
                    "\n";
         },
         {"2.3.0", "2.4.0", "2.4.1", "notes.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelkorrPlatform platform;
        platform.install_fake("2.4.1", kHealthy);
        platform.install("2.4.0");
        platform.install("2.3.0");
        platform.pointer("active-launcher.json", "2.4.1");
        c.prepare(platform);
        // With one required start, this single good start commits and prunes. Prune problems only
        // warn, so the exit code stays 0.
        const RunResult r = run_core_cli(platform, {"--ui"}, "5000", "1");
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, c.err(platform));
        EXPECT_EQ(test::list_dir(platform / "launcher-versions"), c.left);
    }
}

TEST(RunCoreCli, VersionsOfTheSameSecondGoInDescendingNameOrder) {
    // Removal stops at the first failure, so which version survives a locked
    // one shows the order: 2.10 comes before 2.1.
    struct Case {
        std::string locked;
        std::vector<std::string> left;
    } cases[] = {
        {"2.1", {"2.1", "3.0"}},
        {"2.10", {"2.1", "2.10", "3.0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locked);
        VelkorrPlatform platform;
        platform.install_fake("3.0", kHealthy);
        platform.pointer("active-launcher.json", "3.0");
        for (const char* v : {"2.1", "2.10"}) {
            platform.install(v);
            // Both versions get the same fixed modification time, so their order falls to their
            // names alone.
            const timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (platform / "launcher-versions" / v).c_str(), times, 0), 0);
        }
        // Making bin immutable inside the locked version makes that version's removal fail.
        test::ImmutableDir locked(platform / "launcher-versions" / c.locked / "bin");
        if (!locked.ok()) GTEST_SKIP() << "cannot mark directories immutable here";
        const RunResult r = run_core_cli(platform, {"--ui"}, "5000", "1");
        EXPECT_EQ(r.exit_code, 0);
        // rfind(..., 0) == 0 is a prefix test: the warning must name the locked version's
        // directory.
        EXPECT_EQ(r.err.rfind("warning: failed to prune old launcher versions: I/O error at " +
                                  (platform / "launcher-versions" / c.locked).string() + ": ",
                              0),
                  0u)
            << r.err;
        EXPECT_EQ(test::list_dir(platform / "launcher-versions"), c.left);
    }
}

// velkorr itself may install a version while it runs and move the pointers:
// its start then says nothing about the version now active, so nothing is
// counted, reset, committed, rolled back or pruned, and run-core only gives
// back velkorr's code. 2.4.1 is one good start short of its commit.
TEST(RunCoreCli, AStartIsNotJudgedOnceThePointersMovedUnderIt) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        json ending;
        bool unreadable;  // the active pointer left unreadable instead
        int exit_code;
    } cases[] = {
        {"plain, exits 0", {}, {{"exit_code", 0}}, false, 0},
        {"supervised, exits 0 before its health file", {"--ui"}, {{"exit_code", 0}}, false, 0},
        {"supervised, healthy, then exits 5", {"--ui"}, {{"health", "ready"}, {"sleep_ms", 100}, {"exit_code", 5}},
         false, 5},
        {"supervised, exits 3", {"--ui"}, {{"exit_code", 3}}, false, 3},
        {"supervised, times out", {"--ui"}, {{"sleep_ms", 3000}}, false, 1},
        {"supervised, exits 3, active pointer unreadable", {"--ui"}, {{"exit_code", 3}}, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelkorrPlatform platform;
        install_fake_and_point(platform);
        // velkorr's behaviour is the case's ending plus write_files. While it runs, these move the
        // active pointer to 2.5.0, or replace it with unreadable text, and set prev to 2.4.1.
        json active = c.ending;
        const std::string moved_active =
            c.unreadable ? "not a pointer"
                         : R"({"schema":1,"active_version":"2.5.0","executable_path":")" +
                               VelkorrPlatform::exe_rel("2.5.0") + "\"}";
        active["write_files"] = {{(platform / "active-launcher.json").string(), moved_active},
                                 {(platform / "active-launcher.prev.json").string(),
                                  R"({"schema":1,"active_version":"2.4.1","executable_path":")" +
                                      VelkorrPlatform::exe_rel("2.4.1") + "\"}"}};
        platform.install_fake("2.4.1", active);
        // Kept so the confirmations can be shown byte-for-byte unchanged after the run.
        const std::string confirmations = test::read_file_text(platform / "launcher-startup-confirmations.json");

        // A 1000 ms timeout makes the 3000 ms sleeper time out. Its exit 1 still comes with no
        // reset, rollback or message.
        const RunResult r = run_core_cli(platform, c.args, "1000");
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(test::read_file_text(platform / "launcher-startup-confirmations.json"), confirmations);
        // The pointers velkorr wrote are left as it wrote them, the unreadable one included.
        EXPECT_EQ(platform.version_of("active-launcher.json"), c.unreadable ? "?" : "2.5.0");
        EXPECT_EQ(platform.version_of("active-launcher.prev.json"), "2.4.1");
        EXPECT_FALSE(platform.has("active-launcher.failed.json"));
        // No pruning took place: all three versions are still installed.
        for (const char* version : {"2.4.0", "2.4.1", "2.5.0"}) {
            EXPECT_TRUE(platform.has(std::string("launcher-versions/") + version)) << version;
        }
        // A single run, since no fallback start of 2.4.0 follows.
        EXPECT_EQ(platform.runs().size(), 1u);
    }
}

}  // namespace
}  // namespace ostrune
