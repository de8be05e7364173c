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

    RunResult launch(const std::string& actions) const {
        return world_.launch_local("g1", actions, {"--crashpad-handler", handler().string()});
    }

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

}  // namespace
}  // namespace ostrune
