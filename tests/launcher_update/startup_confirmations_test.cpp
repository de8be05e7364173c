/*
 * Tests counting successful starts of the active launcher version in
 * launcher-startup-confirmations.json and committing the update once the required number is
 * reached. record_startup_confirmation continues a stored record only when its version, required
 * number and schema match; otherwise it starts again at 1, then caps the count at the required
 * number and writes the record. confirm_core_start adds a progress line on stderr before the count
 * is met. At the count it clears the rollback pointers and prunes other installed versions, where
 * a pruning failure is only a warning but a clearing failure is an error. The Platform fixture
 * installs three versions and all three pointers, and committed() checks the outcome.
 */
#include "core/launcher_update/startup_confirmations.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/velkorr_platform.hpp"

namespace ostrune {
namespace {

using test::VelkorrPlatform;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The schema parameter lets a case store a record with a different schema, which must not be
// continued.
std::string confirmations_json(const std::string& version, std::uint64_t starts, std::uint64_t required,
                               int schema = 1) {
    return R"({"schema":)" + std::to_string(schema) + R"(,"active_version":")" + version +
           R"(","successful_starts":)" + std::to_string(starts) + R"(,"required_starts":)" +
           std::to_string(required) + "}";
}

struct Confirmed {
    std::string err;
    bool ok;
};

// Captures stderr for the duration of the call, then appends any error with an "error: " prefix,
// so one string checks both the output and the failure.
Confirmed confirm(const VelkorrPlatform& platform, const std::string& version, std::uint32_t required) {
    CaptureStderr();
    auto r = confirm_core_start(platform.dir(), version, required);
    Confirmed out{GetCapturedStderr(), bool(r)};
    if (!r) out.err += "error: " + format_core_error(r.error());
    return out;
}

// A platform with 2.4.1 active, 2.4.0 to fall back to, and one stale version.
struct Platform : VelkorrPlatform {
    Platform() {
        for (const char* v : {"2.3.0", "2.4.0", "2.4.1"}) install(v);
        pointer("active-launcher.json", "2.4.1");
        pointer("active-launcher.prev.json", "2.4.0");
        pointer("active-launcher.failed.json", "2.3.0");
    }
    // Committed means both rollback pointers are gone and only 2.4.1 remains installed; 2.4.0, the
    // previous version, is pruned too.
    bool committed() const {
        return !has("active-launcher.prev.json") && !has("active-launcher.failed.json") &&
               test::list_dir(*this / "launcher-versions") == std::vector<std::string>{"2.4.1"};
    }
};

TEST(StartupConfirmations, CountsToTheRequiredNumberThenCommitsSilently) {
    Platform platform;
    EXPECT_EQ(confirm(platform, "2.4.1", 3).err, "velkorr 2.4.1 startup confirmation 1/3\n");
    // The record is written as pretty-printed JSON with two-space indentation and a trailing
    // newline.
    EXPECT_EQ(test::read_file_text(platform / "launcher-startup-confirmations.json"),
              "{\n  \"schema\": 1,\n  \"active_version\": \"2.4.1\",\n  \"successful_starts\": 1,\n"
              "  \"required_starts\": 3\n}\n");
    EXPECT_EQ(confirm(platform, "2.4.1", 3).err, "velkorr 2.4.1 startup confirmation 2/3\n");
    EXPECT_FALSE(platform.committed());
    // The third start reaches 3/3 and commits without printing anything.
    EXPECT_EQ(confirm(platform, "2.4.1", 3).err, "");
    EXPECT_TRUE(platform.committed());

    // Every further good start rewrites the capped count and commits again.
    platform.install("2.2.0");
    EXPECT_EQ(confirm(platform, "2.4.1", 3).err, "");
    EXPECT_TRUE(platform.committed());
    EXPECT_EQ(test::read_file_text(platform / "launcher-startup-confirmations.json"),
              "{\n  \"schema\": 1,\n  \"active_version\": \"2.4.1\",\n  \"successful_starts\": 3,\n"
              "  \"required_starts\": 3\n}\n");
}

TEST(StartupConfirmations, ARequiredNumberOfZeroCommitsAtOnce) {
    Platform platform;
    EXPECT_EQ(confirm(platform, "2.4.1", 0).err, "");
    EXPECT_TRUE(platform.committed());
    // The stored record shows a required number of 0 raised to 1, so a single start meets it.
    auto record = record_startup_confirmation(platform.dir(), "2.4.1", 0);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, (LauncherStartupConfirmations{1, "2.4.1", 1, 1}));
}

TEST(StartupConfirmations, ContinuesOnlyARecordOfTheSameVersionNumberAndSchema) {
    struct Case {
        std::string stored;
        std::uint32_t required;
        LauncherStartupConfirmations expected;
    } cases[] = {
        {confirmations_json("2.4.1", 1, 3), 3, {1, "2.4.1", 2, 3}},
        {confirmations_json("2.4.1", 1, 3), 4, {1, "2.4.1", 1, 4}},
        {confirmations_json("2.4.0", 2, 3), 3, {1, "2.4.1", 1, 3}},
        {confirmations_json("2.4.1", 1, 3, 2), 3, {1, "2.4.1", 1, 3}},
        {R"([1,"2.4.1",1,3])", 3, {1, "2.4.1", 2, 3}},
        // A count above the required number is brought down to it.
        {confirmations_json("2.4.1", 10, 3), 3, {1, "2.4.1", 3, 3}},
        {confirmations_json("2.4.1", std::numeric_limits<std::uint32_t>::max(),
                            std::numeric_limits<std::uint32_t>::max()),
         std::numeric_limits<std::uint32_t>::max(),
         {1, "2.4.1", std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max()}},
    };
    // Each case gets a fresh platform, so no record carries over between rows.
    for (const auto& c : cases) {
        VelkorrPlatform platform;
        platform.write_raw("launcher-startup-confirmations.json", c.stored);
        auto record = record_startup_confirmation(platform.dir(), "2.4.1", c.required);
        ASSERT_TRUE(record) << c.stored << ": " << format_core_error(record.error());
        EXPECT_EQ(*record, c.expected) << c.stored;
    }
}

TEST(StartupConfirmations, UnreadableRecordsAndUnsafeVersionsAreErrors) {
    VelkorrPlatform platform;
    const auto file = platform / "launcher-startup-confirmations.json";
    struct Case {
        std::string stored;
        std::string version;
        std::string expected;
    } cases[] = {
        {"{oops", "2.4.1", "JSON error at " + file.string() + ": "},
        {R"({"schema":1,"active_version":"2.4.1","successful_starts":1})", "2.4.1",
         "JSON error at " + file.string() + ": missing field `required_starts`"},
        {confirmations_json("2.4.1", 1, 4294967296), "2.4.1", "JSON error at " + file.string() + ": invalid value"},
        {"", "2 4", "invalid state: launcher version is not path-safe: 2 4"},
    };
    for (const auto& c : cases) {
        platform.write_raw("launcher-startup-confirmations.json", c.stored);
        auto record = record_startup_confirmation(platform.dir(), c.version, 3);
        ASSERT_FALSE(record) << c.stored;
        // Only the start of the message is compared, because the parser's detail after that prefix
        // is not fixed by these cases.
        EXPECT_EQ(format_core_error(record.error()).substr(0, c.expected.size()), c.expected);
        // A failed read or a refused version leaves the stored text exactly as it was.
        EXPECT_EQ(test::read_file_text(file), c.stored) << "the stored record is left alone";
    }
}

TEST(StartupConfirmations, APruningFailureIsOnlyAWarning) {
    Platform platform;
    // A regular file among the version directories makes pruning fail.
    test::write_file(platform / "launcher-versions/notes.txt", "");
    const auto result = confirm(platform, "2.4.1", 1);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.err, "warning: failed to prune old launcher versions: unsupported filesystem entry: " +
                              (platform / "launcher-versions/notes.txt").string() + "\n");
    // The commit itself stays done.
    EXPECT_FALSE(platform.has("active-launcher.prev.json"));
    // Pruning left 2.3.0 in place, yet the call still succeeded after the warning.
    EXPECT_TRUE(platform.has("launcher-versions/2.3.0"));
}

TEST(StartupConfirmations, AClearingFailureIsAnErrorAfterTheCountWasWritten) {
    Platform platform;
    std::filesystem::remove(platform / "active-launcher.failed.json");
    // A non-empty directory at the failed pointer's name makes clearing the rollback pointers
    // fail.
    test::write_file(platform / "active-launcher.failed.json/keep", "");
    const auto result = confirm(platform, "2.4.1", 1);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.err.rfind("error: I/O error at " + (platform / "active-launcher.failed.json").string(), 0), 0u)
        << result.err;
    // The count file was already written before the clear failed, and 2.3.0 is still installed, so
    // pruning did not run.
    EXPECT_TRUE(platform.has("launcher-startup-confirmations.json"));
    EXPECT_TRUE(platform.has("launcher-versions/2.3.0"));
}

TEST(StartupConfirmations, ResetForgetsTheCount) {
    VelkorrPlatform platform;
    ASSERT_TRUE(reset_startup_confirmations(platform.dir()));
    // Nothing to forget changes nothing, not even a lock file.
    EXPECT_EQ(test::list_dir(platform.dir()), std::vector<std::string>{});
    platform.write_raw("launcher-startup-confirmations.json", confirmations_json("2.4.1", 2, 3));
    ASSERT_TRUE(reset_startup_confirmations(platform.dir()));
    EXPECT_FALSE(platform.has("launcher-startup-confirmations.json"));

    // A directory at the record's name cannot be removed, so reset fails with that path.
    test::write_file(platform / "launcher-startup-confirmations.json/x", "");
    auto r = reset_startup_confirmations(platform.dir());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().path, platform / "launcher-startup-confirmations.json");
}

}  // namespace
}  // namespace ostrune
