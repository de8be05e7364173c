#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/launch_fixture.hpp"

namespace ostrune {
namespace {

namespace fs = std::filesystem;
using test::LaunchWorld;
using test::list_dir;
using test::RunResult;
using test::write_file;


// A launch with a crash handler stand-in, a dump from an earlier run already
// in the crash database, and the game scripted by `actions`.
class CrashLaunch {
public:
    CrashLaunch() {
        world_.install("g1");
        world_.write_state();
        write_file(handler(), "#!/bin/true\n");
        ::chmod(handler().c_str(), 0755);
        write_file(world_.data_dir() / "crashpad" / "db" / "completed" / "earlier.dmp", "old dump");
    }

    fs::path handler() const { return world_.dir() / "bin" / "crashpad-handler"; }

    RunResult launch(const std::string& actions, std::vector<std::string> extra = {}) const {
        extra.insert(extra.begin(), {"--crashpad-handler", handler().string()});
        return world_.launch_local("g1", actions, std::move(extra));
    }

    // The user's consent to automatic uploads, so that an upload URL is examined.
    void consent_to_uploads() const {
        write_file(world_.data_dir() / "config.json",
                   R"({"crash":{"upload_enabled":true,"consent_notice_version":"1","consent_timestamp_unix":1}})");
    }

    // Every file below the data directory whose content holds `text`.
    std::vector<std::string> data_files_holding(const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(world_.data_dir())) {
            if (entry.is_regular_file() && test::read_file_text(entry.path()).find(text) != std::string::npos) {
                found.push_back(fs::relative(entry.path(), world_.data_dir()).string());
            }
        }
        return found;
    }

    bool game_started() const { return world_.game_started(); }

    std::vector<std::string> queued_reports() const {
        const fs::path reports = world_.data_dir() / "crash-queue" / "reports";
        return fs::exists(reports) ? list_dir(reports) : std::vector<std::string>{};
    }

    std::string plan_line() const { return "crashpad handler plan ready: handler=" + handler().string() + "\n"; }

private:
    LaunchWorld world_;
};

TEST(LaunchCrashIntake, DumpsOfTheRunAreQueuedInsteadOfAFallbackReport) {
    struct Case {
        std::string name;
        std::string actions;
        int exit_code;
        bool queued;
    };
    const std::vector<Case> cases = {
        {"crash after startup", "event startup_ready\nwrite_in_db pending/new.dmp\nexit 7", 7, true},
        {"failed start", "write_in_db pending/new.dmp\nexit 1", 1, true},
        {"clean shutdown", "event clean_shutdown\nwrite_in_db pending/new.dmp\nexit 3", 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CrashLaunch crash;
        const RunResult result = crash.launch(c.actions);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        if (c.queued) {
            const auto id = test::uuid_line(result.err, crash.plan_line() + "queued crashpad crash report: ");
            ASSERT_TRUE(id) << result.err;
            // Only the run's own dump: the earlier one stays out of the queue.
            EXPECT_EQ(crash.queued_reports(), std::vector<std::string>{*id + ".json"});
        } else {
            EXPECT_EQ(result.err, crash.plan_line());
            EXPECT_TRUE(crash.queued_reports().empty());
        }
    }
}

// Waits out the handler's grace period for a dump that never comes.
TEST(LaunchCrashIntake, KilledGameWithoutANewDumpGetsAFallbackReport) {
    const CrashLaunch crash;
    const RunResult result = crash.launch("event startup_ready\nsignal 9");
    EXPECT_EQ(result.exit_code, 1);
    const auto id = test::uuid_line(result.err, crash.plan_line() + "queued fallback crash report: ");
    ASSERT_TRUE(id) << result.err;
    EXPECT_EQ(crash.queued_reports(), std::vector<std::string>{*id + ".json"});
}

// A game that fails before startup may have linked the fallback report's
// staging name to a file outside the data directory: the launch writes
// nothing through the link and warns instead of queueing.
TEST(LaunchCrashIntake, FallbackReportIsNotWrittenThroughALinkTheGameLeft) {
    for (const bool target_exists : {true, false}) {
        SCOPED_TRACE(target_exists ? "link to a file" : "dangling link");
        LaunchWorld world;
        world.install("g1");
        world.write_state();
        const fs::path target = world.dir() / "outside" / "notes.txt";
        const std::string before = test::outside_file(target, target_exists);
        const fs::path staging_dir = world.data_dir() / "crash-fallback";

        const RunResult result = world.launch_local(
            "g1", "symlink " + target.string() + " " + (staging_dir / "{session_id}.dmp").string() + "\nexit 3");

        EXPECT_EQ(result.exit_code, 3) << result.err;
        ASSERT_EQ(world.sessions().size(), 1u);
        const fs::path staging = staging_dir / (world.sessions()[0] + ".dmp");
        EXPECT_EQ(result.err, "warning: failed to queue fallback crash report: I/O error at " + staging.string() +
                                  ": Too many levels of symbolic links (os error 40)\n");
        EXPECT_EQ(test::file_fingerprint(target), before);
        EXPECT_TRUE(fs::is_symlink(staging));
        EXPECT_FALSE(fs::exists(world.data_dir() / "crash-queue"));
        EXPECT_EQ(world.stored_record("g1").last_exit_state, "exit_status:exit status: 3");
    }
}

// A plain-HTTP URL counts as local only without user information: before an
// '@' may stand any text, and the upload would go to the host after it.
TEST(LaunchCrashIntake, UploadUrlWithUserInformationFailsTheLaunchBeforeAnyPlan) {
    struct Case {
        std::string url;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"http://localhost:8080/submit?from=a@b", true},
        {"http://localhost:8080@203.0.113.7/submit", false},
        {"http://127.0.0.1:x@upload.example.net/crash", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const CrashLaunch crash;
        crash.consent_to_uploads();
        const RunResult result = crash.launch("event startup_ready\nevent clean_shutdown\nexit 0",
                                              {"--crash-upload-url", c.url});
        if (c.accepted) {
            EXPECT_EQ(result.exit_code, 0) << result.err;
            EXPECT_EQ(result.err, crash.plan_line());
            EXPECT_EQ(crash.data_files_holding("\"automatic_upload_url\": \"" + c.url + "\"").size(), 1u);
        } else {
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(result.err, "error: invalid state: download URL must be HTTPS outside loopback tests: " +
                                      c.url + "\n");
            EXPECT_FALSE(crash.game_started());
            EXPECT_EQ(crash.data_files_holding(c.url), std::vector<std::string>{});
        }
    }
}

}  // namespace
}  // namespace ostrune
