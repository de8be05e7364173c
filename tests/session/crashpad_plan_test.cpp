/*
 * Tests the crash-handler plan: the rule for annotation values, the search for the handler
 * program, and the per-session JSON plan that write_crashpad_plan produces. The CrashpadPlanTest
 * fixture creates a session under a temporary data directory in SetUp; each test then calls
 * write_crashpad_plan with that session and an injected URL check. As these tests show, the writer
 * creates the shared crashpad/db, crashpad/metrics and crash-queue directories, checks the upload
 * URL, writes data/crashpad/plans/<session id>.json and records that path in session.json. Every
 * failing call must leave session.json byte-for-byte unchanged.
 */
#include "core/session/crashpad_plan.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "core/crash/upload_policy.hpp"
#include "core/session/session.hpp"
#include "core/store/json_file.hpp"
#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

using test::TempDir;

// A stand-in for the upload URL rule that records what it was asked.
struct UrlRule {
    // Every URL the check was asked about, in call order; tests compare this list to show whether
    // a URL was examined at all.
    std::vector<std::string> asked;
    UploadUrlCheck check() {
        return [this](const std::string& url) -> Status {
            asked.push_back(url);
            if (url.rfind("https://", 0) == 0) return {};
            return fail(CoreError::invalid_state("download URL must be HTTPS outside loopback tests: " + url));
        };
    }
};

// Runs in a scratch directory as the current directory and restores it.
class InDirectory {
public:
    // Saves the current directory before switching, so the destructor can restore it; the tests
    // that resolve relative paths (an empty bundle directory, a relative data directory) rely on
    // this.
    explicit InDirectory(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InDirectory() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

// A value must be 1 to 256 bytes and is measured in bytes, not characters. For example, 254 'a'
// plus the two-byte é is exactly 256 bytes and passes, while 255 'a' plus é is 257 bytes and
// fails. C0 controls, DEL and C1 controls such as U+0085 and U+009F are refused, while NBSP and
// other non-ASCII text pass.
TEST(NewCrashAnnotation, ValueRule) {
    struct Case {
        std::string value;
        bool ok;
    } cases[] = {
        {"x", true},
        {std::string(256, 'a'), true},
        {std::string(254, 'a') + "\xc3\xa9", true},  // 256 bytes, 255 characters
        {std::string(255, 'a') + "\xc3\xa9", false},  // 257 bytes
        {std::string(257, 'a'), false},
        {"", false},
        {"tab\there", false},
        {std::string("nul\0here", 8), false},
        {"del\x7fhere", false},
        {"next line \xc2\x85", false},
        {"c1 \xc2\x9f", false},
        {"no-break\xc2\xa0space", true},
        {"Grüße – ゲーム", true},
    };
    for (const auto& c : cases) {
        // A rejected value gives an invalid-state error that names only the key, never the value.
        auto annotation = new_crash_annotation("kolvane_game_id", c.value);
        EXPECT_EQ(annotation.has_value(), c.ok) << c.value;
        if (annotation) {
            EXPECT_EQ(*annotation, (CrashAnnotation{"kolvane_game_id", c.value}));
        } else {
            EXPECT_EQ(format_core_error(annotation.error()),
                      "invalid state: invalid crashpad annotation value for 'kolvane_game_id'");
        }
    }
}

// The handler is first sought as a regular file named crashpad-handler beside the executable, then
// in the bundle directory. Without either, or with no bundle directory, the result is nullopt.
// Later steps reuse the files made by earlier ones, so the steps must run in this order.
TEST(FindCrashpadHandler, SearchOrder) {
    TempDir tmp;
    const auto exe_dir = tmp / "bin";
    const auto bundle = tmp / "bundle";
    test::write_file(exe_dir / "ostrune", "");
    test::write_file(bundle / "crashpad-handler", "");
    const auto exe = exe_dir / "ostrune";

    // No bundle directory and nothing beside the program, so no handler.
    EXPECT_EQ(find_crashpad_handler_from(exe, std::nullopt), std::nullopt);
    EXPECT_EQ(find_crashpad_handler_from(exe, bundle), bundle / "crashpad-handler");
    EXPECT_EQ(find_crashpad_handler_from(exe, tmp / "elsewhere"), std::nullopt);

    // A directory of that name beside the program does not count.
    std::filesystem::create_directory(exe_dir / "crashpad-handler");
    // A directory beside the program fails the regular-file test, so the search falls through to
    // the bundle copy.
    EXPECT_EQ(find_crashpad_handler_from(exe, bundle), bundle / "crashpad-handler");
    std::filesystem::remove(exe_dir / "crashpad-handler");

    // A link to a regular file does, and wins over the bundle directory.
    std::filesystem::create_symlink(bundle / "crashpad-handler", exe_dir / "crashpad-handler");
    // The regular-file test follows the symlink, so the link counts; because it lies beside the
    // program it is found before the bundle.
    EXPECT_EQ(find_crashpad_handler_from(exe, bundle), exe_dir / "crashpad-handler");

    // A dangling link is not a regular file.
    std::filesystem::remove(bundle / "crashpad-handler");
    // The link pointed at the bundle copy, so removing that copy leaves the link dangling and the
    // bundle empty; neither place yields a handler.
    EXPECT_EQ(find_crashpad_handler_from(exe, bundle), std::nullopt);

    // An empty bundle directory names `crashpad-handler` in the current directory.
    InDirectory here(tmp.path());
    test::write_file(tmp / "crashpad-handler", "");
    // An empty directory joined with the name gives the relative path crashpad-handler, which
    // resolves against the current directory that InDirectory has set to tmp.
    EXPECT_EQ(find_crashpad_handler_from(exe, std::filesystem::path()), std::filesystem::path("crashpad-handler"));
}

// An explicit handler option is returned as given, without checking that it exists. Without an
// option, the search uses the directory of /proc/self/exe and takes the bundle directory from
// KOLVANE_BUNDLE_BIN_DIR.
TEST(FindCrashpadHandler, OptionFirstThenThisProgramAndTheEnvironment) {
    auto given = find_crashpad_handler(std::filesystem::path("/no/such/handler"));
    ASSERT_TRUE(given);
    EXPECT_EQ(*given, std::filesystem::path("/no/such/handler"));

    const auto beside = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "crashpad-handler";
    // A handler beside the test binary would be found before the environment variable is
    // consulted, which would defeat both checks below.
    if (std::filesystem::exists(beside)) GTEST_SKIP() << "a crashpad-handler lies beside the test program";
    TempDir tmp;
    test::write_file(tmp / "crashpad-handler", "");
    ::unsetenv("KOLVANE_BUNDLE_BIN_DIR");
    // With the variable unset there is no bundle directory, so the call succeeds with an empty
    // optional.
    auto none = find_crashpad_handler(std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    ::setenv("KOLVANE_BUNDLE_BIN_DIR", tmp.path().c_str(), 1);
    auto found = find_crashpad_handler(std::nullopt);
    ::unsetenv("KOLVANE_BUNDLE_BIN_DIR");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, tmp / "crashpad-handler");
}

class CrashpadPlanTest : public ::testing::Test {
protected:
    // gtest calls this before each test, and PlanContentsByUploadSetting also calls it by hand for
    // each case. Each call rewrites the handler file and replaces session_ with a newly created
    // session in the same data directory. The game, build and launch mode given here reappear as
    // annotations in the plan.
    void SetUp() override {
        test::write_file(handler_, "#!/bin/true\n");
        auto created = create_session(data_ / "sessions", "game-1", "build-7", "direct", true, "none");
        ASSERT_TRUE(created) << format_core_error(created.error());
        session_ = *created;
    }

    // Uses the fixture's data directory, session and handler, together with a check from rule_
    // that records every URL it sees.
    Result<std::optional<std::filesystem::path>> write_plan(const std::optional<std::string>& url, bool enabled) {
        return write_crashpad_plan(data_, session_.directory, session_.info.session_id, handler_, url, enabled,
                                   rule_.check());
    }

    // Where a plan is expected: <data>/crashpad/plans/<session id>.json.
    std::filesystem::path plan_file() const {
        return data_ / "crashpad" / "plans" / (session_.info.session_id + ".json");
    }

    TempDir tmp_;
    // Members are initialised in declaration order, so tmp_ must be declared before data_ and
    // handler_, which are built from it.
    std::filesystem::path data_ = tmp_ / "data";
    std::filesystem::path handler_ = tmp_ / "bin" / "crashpad-handler";
    Session session_;
    UrlRule rule_;
};

// Upload is enabled and a URL is given, yet without a handler nothing happens: no crashpad or
// crash-queue directory is created, session.json is untouched, and the URL is never passed to the
// rule.
TEST_F(CrashpadPlanTest, NoHandlerWritesNothing) {
    const std::string before = test::read_file_text(session_.directory / "session.json");
    auto plan = write_crashpad_plan(data_, session_.directory, session_.info.session_id, std::nullopt,
                                    "https://crash.example/upload", true, rule_.check());
    ASSERT_TRUE(plan);
    EXPECT_EQ(*plan, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(data_ / "crashpad"));
    EXPECT_FALSE(std::filesystem::exists(data_ / "crash-queue"));
    EXPECT_EQ(test::read_file_text(session_.directory / "session.json"), before);
    EXPECT_TRUE(rule_.asked.empty());
}

// The URL goes into the plan and the handler arguments only when upload is on and a URL is given,
// and only then is it passed to the rule. With upload off, even an http URL the rule would refuse
// is dropped without being checked.
TEST_F(CrashpadPlanTest, PlanContentsByUploadSetting) {
    struct Case {
        const char* name;
        std::optional<std::string> url;
        bool enabled;
        bool carries_url;
    } cases[] = {
        {"upload off: URL dropped unexamined", "http://refused.example/", false, false},
        {"upload on with an https URL", "https://crash.example/upload", true, true},
        {"upload on without a URL", std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        SetUp();
        rule_.asked.clear();
        ::testing::internal::CaptureStderr();
        auto written = write_plan(c.url, c.enabled);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(written) << c.name << ": " << format_core_error(written.error());
        ASSERT_TRUE(*written) << c.name;
        // The returned path is canonical (absolute, with symlinks resolved), so it is compared
        // with the canonical plan file rather than the path as built.
        EXPECT_EQ(**written, std::filesystem::canonical(plan_file())) << c.name;
        EXPECT_EQ(err, "crashpad handler plan ready: handler=" + handler_.string() + "\n") << c.name;
        EXPECT_EQ(rule_.asked, c.carries_url ? std::vector<std::string>{*c.url} : std::vector<std::string>{})
            << c.name;

        // Handler arguments come in a fixed order: the database, the metrics directory, an
        // optional --url, then one --annotation per key in the order game, build, session, launch
        // mode. That makes 7 arguments with a URL and 6 without.
        std::vector<std::string> arguments = {"--database=" + (data_ / "crashpad/db").string(),
                                              "--metrics-dir=" + (data_ / "crashpad/metrics").string()};
        if (c.carries_url) arguments.push_back("--url=" + *c.url);
        for (const std::string& annotation :
             {std::string("kolvane_game_id=game-1"), std::string("kolvane_build_id=build-7"),
              "kolvane_session_id=" + session_.info.session_id, std::string("kolvane_launch_mode=direct")}) {
            arguments.push_back("--annotation=" + annotation);
        }
        // The plan is compared as exact text, so key order, two-space indentation and the final
        // line feed are all part of the format. automatic_upload_enabled follows whether a URL is
        // carried, so upload on without a URL writes false.
        std::string expected = "{\n  \"schema\": 1,\n  \"handler_path\": \"" + handler_.string() +
                               "\",\n  \"database_path\": \"" + (data_ / "crashpad/db").string() +
                               "\",\n  \"metrics_path\": \"" + (data_ / "crashpad/metrics").string() +
                               "\",\n  \"local_queue_path\": \"" + (data_ / "crash-queue").string() +
                               "\",\n  \"automatic_upload_enabled\": " + (c.carries_url ? "true" : "false") + ",\n";
        if (c.carries_url) expected += "  \"automatic_upload_url\": \"" + *c.url + "\",\n";
        expected += "  \"annotations\": [\n"
                    "    {\n      \"key\": \"kolvane_game_id\",\n      \"value\": \"game-1\"\n    },\n"
                    "    {\n      \"key\": \"kolvane_build_id\",\n      \"value\": \"build-7\"\n    },\n"
                    "    {\n      \"key\": \"kolvane_session_id\",\n      \"value\": \"" +
                    session_.info.session_id + "\"\n    },\n"
                    "    {\n      \"key\": \"kolvane_launch_mode\",\n      \"value\": \"direct\"\n    }\n  ],\n"
                    "  \"handler_arguments\": [\n";
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            expected += "    \"" + arguments[i] + (i + 1 < arguments.size() ? "\",\n" : "\"\n");
        }
        // The queue and retention limits are the same fixed values in every case; none of the
        // inputs changes them.
        expected += "  ],\n  \"restartable\": true,\n  \"asynchronous_start\": false,\n"
                    "  \"local_queue_max_reports\": 5,\n  \"local_queue_max_bytes\": 524288000,\n"
                    "  \"local_retention_days\": 13\n}\n";
        EXPECT_EQ(test::read_file_text(plan_file()), expected) << c.name;
        EXPECT_EQ(arguments.size(), c.carries_url ? 7u : 6u);

        auto plan = read_json<CrashpadHandlerPlan>(plan_file());
        ASSERT_TRUE(plan) << c.name;
        EXPECT_EQ(plan->handler_arguments, arguments);
        // The only change to session.json is the new crashpad_handler_plan_path; clearing it must
        // give back the SessionInfo the session was created with.
        auto info = read_json<SessionInfo>(session_.directory / "session.json");
        ASSERT_TRUE(info);
        EXPECT_EQ(info->crashpad_handler_plan_path, **written) << c.name;
        SessionInfo rest = *info;
        rest.crashpad_handler_plan_path.reset();
        EXPECT_EQ(rest, session_.info);
    }
}

// With a relative data directory, the paths inside the plan and its arguments stay relative
// (data/crashpad/db), while the returned and recorded plan path is absolute.
TEST_F(CrashpadPlanTest, RelativeDataDirectoryKeepsPlanPathsRelative) {
    InDirectory here(tmp_.path());
    auto written = write_crashpad_plan("data", session_.directory, session_.info.session_id, handler_,
                                       std::nullopt, false, rule_.check());
    ASSERT_TRUE(written) << format_core_error(written.error());
    ASSERT_TRUE(*written);
    EXPECT_TRUE((*written)->is_absolute());
    EXPECT_EQ(**written, std::filesystem::canonical(plan_file()));
    auto plan = read_json<CrashpadHandlerPlan>(plan_file());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->database_path, std::filesystem::path("data/crashpad/db"));
    EXPECT_EQ(plan->local_queue_path, std::filesystem::path("data/crash-queue"));
    EXPECT_EQ(plan->handler_arguments[0], "--database=data/crashpad/db");
    auto info = read_json<SessionInfo>(session_.directory / "session.json");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->crashpad_handler_plan_path, **written);
}

// Each of the five calls fails before the plan file is written and before session.json is changed;
// the final check confirms session.json is identical after all of them.
TEST_F(CrashpadPlanTest, FailuresBeforeThePlanIsWritten) {
    const std::string session_before = test::read_file_text(session_.directory / "session.json");

    // A refused URL: the shared directories exist, the plan does not.
    auto refused = write_plan("http://crash.example/", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(format_core_error(refused.error()),
              "invalid state: download URL must be HTTPS outside loopback tests: http://crash.example/");
    EXPECT_TRUE(std::filesystem::is_directory(data_ / "crashpad/db"));
    EXPECT_TRUE(std::filesystem::is_directory(data_ / "crashpad/metrics"));
    EXPECT_TRUE(std::filesystem::is_directory(data_ / "crash-queue"));
    EXPECT_FALSE(std::filesystem::exists(plan_file()));

    // A handler option naming a missing file is only checked here.
    auto missing = write_crashpad_plan(data_, session_.directory, session_.info.session_id, tmp_ / "nope",
                                       std::nullopt, false, rule_.check());
    ASSERT_FALSE(missing);
    EXPECT_EQ(format_core_error(missing.error()), "not found: crashpad handler '" + (tmp_ / "nope").string() + "'");

    // A directory is not a handler.
    auto directory = write_crashpad_plan(data_, session_.directory, session_.info.session_id, tmp_.path(),
                                         std::nullopt, false, rule_.check());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().kind, CoreError::Kind::NotFound);

    // A session value that breaks the annotation rule names its key.
    auto long_game = create_session(data_ / "sessions", std::string(257, 'g'), "b", "direct", false, "none");
    ASSERT_TRUE(long_game);
    auto annotation = write_crashpad_plan(data_, long_game->directory, long_game->info.session_id, handler_,
                                          std::nullopt, false, rule_.check());
    ASSERT_FALSE(annotation);
    EXPECT_EQ(format_core_error(annotation.error()),
              "invalid state: invalid crashpad annotation value for 'kolvane_game_id'");

    // A data directory that is not UTF-8 cannot go into the plan.
    const std::filesystem::path odd = tmp_ / "d\xff";
    auto not_utf8 = write_crashpad_plan(odd, session_.directory, session_.info.session_id, handler_, std::nullopt,
                                        false, rule_.check());
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().kind, CoreError::Kind::Json);
    EXPECT_EQ(not_utf8.error().path, odd / "crashpad/plans" / (session_.info.session_id + ".json"));
    EXPECT_EQ(not_utf8.error().message, "path contains invalid UTF-8 characters");

    EXPECT_EQ(test::read_file_text(session_.directory / "session.json"), session_before);
}

// check_upload_url allows plain HTTP to a loopback address and refuses it to any other address,
// here 10.1.2.3.
TEST_F(CrashpadPlanTest, TheLaunchersUrlRuleDecides) {
    // Plain HTTP only towards this machine; neither address needs a lookup.
    auto loopback = write_crashpad_plan(data_, session_.directory, session_.info.session_id, handler_,
                                        "http://127.0.0.1:9/upload", true, check_upload_url);
    ASSERT_TRUE(loopback) << format_core_error(loopback.error());
    auto plan = read_json<CrashpadHandlerPlan>(plan_file());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->automatic_upload_url, "http://127.0.0.1:9/upload");

    auto remote = write_crashpad_plan(data_, session_.directory, session_.info.session_id, handler_,
                                      "http://10.1.2.3/upload", true, check_upload_url);
    ASSERT_FALSE(remote);
    EXPECT_EQ(format_core_error(remote.error()),
              "invalid state: download URL must be HTTPS outside loopback tests: http://10.1.2.3/upload");
}

}  // namespace
}  // namespace ostrune
