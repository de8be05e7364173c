/*
 * Tests reading the health record that a started launcher core writes for its version, building
 * that record's path, and start_core_and_wait_healthy, which launches an executable and reports it
 * as Healthy, Exited or TimedOut. VelkorrPlatform provides a temporary platform directory and
 * installs fake executables whose behaviour is set by options such as health, sleep_ms, exit_code
 * and signal. Validation failures come back as invalid state without a path, and parse failures
 * come back as JSON errors at the file's path.
 */
#include "core/launcher_update/core_health.hpp"

#include <gtest/gtest.h>

#include "tests/support/velkorr_platform.hpp"

namespace ostrune {
namespace {

// A record is accepted only with schema 1, status exactly "ready", and nonzero pid and ready_unix;
// the array form gives these in the order schema, status, pid, ready_unix.
TEST(CoreHealth, ReadsOnlyAReadyRecordWithPidAndTime) {
    test::TempDir dir;
    const auto path = dir / "2.4.1.json";
    // Parse errors carry this prefix with the file path, while the value checks below report
    // invalid state with no path.
    const std::string json_error = "JSON error at " + path.string() + ": ";
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {R"({"schema":1,"status":"ready","pid":42,"ready_unix":1700000000})", "ok"},
        {R"([1,"ready",42,1])", "ok"},
        {R"({"schema":2,"status":"ready","pid":42,"ready_unix":1})", "invalid state: unsupported velkorr health schema 2"},
        {R"({"schema":1,"status":"starting","pid":42,"ready_unix":1})",
         "invalid state: velkorr health status is 'starting', expected 'ready'"},
        {R"({"schema":1,"status":"Ready","pid":42,"ready_unix":1})",
         "invalid state: velkorr health status is 'Ready', expected 'ready'"},
        {R"({"schema":1,"status":"ready","pid":0,"ready_unix":1})", "invalid state: velkorr health pid must be nonzero"},
        {R"({"schema":1,"status":"ready","pid":42,"ready_unix":0})",
         "invalid state: velkorr health timestamp must be nonzero"},
        {R"([1,"ready",42])", json_error + "invalid length 3, expected struct LauncherCoreHealth with 4 elements"},
        {R"({"schema":1,"status":"ready","pid":-1,"ready_unix":1})",
         json_error + "invalid value: integer `-1`, expected u32"},
    };
    // The same file is rewritten for each case, so every read sees only that case's text.
    for (const auto& c : cases) {
        test::write_file(path, c.text);
        auto r = read_core_health(path);
        EXPECT_EQ(r ? "ok" : format_core_error(r.error()), c.expected) << c.text;
    }
    // The text is cut off inside a string; the error must be of the Json kind and carry the path,
    // and its message is not compared.
    test::write_file(path, R"({"schema":1,"status":"re)");
    auto partial = read_core_health(path);
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().kind, CoreError::Kind::Json);
    EXPECT_EQ(partial.error().path, path);
}

TEST(CoreHealth, PathIsPerVersionUnderThePlatformDirectoryAsGiven) {
    // The platform directory is joined as given, so "plat/./" keeps its "." instead of being
    // normalized away.
    EXPECT_EQ(core_health_path("plat/./", "2.4.1"), std::filesystem::path("plat/./launcher-health/2.4.1.json"));
    EXPECT_EQ(core_health_path("/p", "v"), std::filesystem::path("/p/launcher-health/v.json"));
}

TEST(CoreStart, OutcomesOfOneSupervisedStart) {
    test::VelkorrPlatform platform;
    // The same health path, inside a nested subdirectory, is reused for all three starts.
    const auto health = platform / "launcher-health/nested/1.0.json";

    // This fake writes ready, then sleeps 200 ms and exits with code 4, so it is still running
    // when it is judged healthy.
    const auto healthy_exe = platform.install_fake("1.0", {{"health", "ready"}, {"sleep_ms", 200}, {"exit_code", 4}});
    auto healthy = start_core_and_wait_healthy(healthy_exe, {"--ui"}, health, std::chrono::seconds(5));
    ASSERT_TRUE(healthy) << format_core_error(healthy.error());
    // A Healthy result holds the running child, and the caller waits on it to get its exit status.
    auto* running = std::get_if<CoreStartOutcome::Healthy>(&healthy->result);
    ASSERT_NE(running, nullptr);
    auto status = running->child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exit_code_or_one(), 4);

    // Killed by signal 9 without ever writing ready, the child ends as Exited, with the signal
    // kept in its status.
    const auto exiting_exe = platform.install_fake("2.0", {{"signal", 9}});
    auto exited = start_core_and_wait_healthy(exiting_exe, {}, health, std::chrono::seconds(5));
    ASSERT_TRUE(exited);
    auto* ended = std::get_if<CoreStartOutcome::Exited>(&exited->result);
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->status.signal(), 9);

    const auto slow_exe = platform.install_fake("3.0", {{"sleep_ms", 5000}});
    // A 5000 ms sleep against a 100 ms limit gives TimedOut rather than an error.
    auto timed_out = start_core_and_wait_healthy(slow_exe, {}, health, std::chrono::milliseconds(100));
    ASSERT_TRUE(timed_out);
    EXPECT_TRUE(std::holds_alternative<CoreStartOutcome::TimedOut>(timed_out->result));
}

TEST(CoreStart, AHealthFileThatCannotBeRemovedStopsTheStart) {
    test::VelkorrPlatform platform;
    const auto exe = platform.install_fake("1.0", {{"health", "ready"}});
    const auto health = platform / "launcher-health/1.0.json";
    // A non-empty directory at the health path cannot be removed before the start, and that
    // failure is reported as an Io error at the path.
    test::write_file(health / "keep", "");
    auto r = start_core_and_wait_healthy(exe, {}, health, std::chrono::seconds(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CoreError::Kind::Io);
    EXPECT_EQ(r.error().path, health);
    // No run was recorded, so the executable was never launched.
    EXPECT_TRUE(platform.runs().empty());
}

}  // namespace
}  // namespace ostrune
