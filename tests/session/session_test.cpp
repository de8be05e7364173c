/*
 * Tests session creation and the session record. create_session must make a directory under the
 * sessions root, named by a fresh lowercase UUIDv4 session id, holding an empty events.jsonl and a
 * pretty-printed session.json, with owner-only permissions under any umask.
 * set_session_crashpad_plan must rewrite only the plan path and leave the file as it was when it
 * fails. Further cases fix the reading rules for SessionInfo in object and array form, and the
 * behaviour of restrict_dir_permissions.
 */
#include "core/session/session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>

#include "core/store/json_file.hpp"
#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

using test::TempDir;

// Accepts only the canonical 8-4-4-4-12 form: hyphens at indexes 8, 13, 18 and 23, and lowercase
// hex everywhere else, since uppercase letters pass isxdigit but are rejected by the isupper
// check. The version digit at index 14 must be '4' and the variant character at index 19 must be
// one of 8, 9, a or b.
bool is_uuid_v4(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// Masking with 07777 drops the file-type bits, so a directory with mode 0700 compares equal to
// 0700. If stat fails, the failure is recorded and the zeroed struct yields 0.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The field values match the expected JSON text in the first test. On failure this returns a
// default Session, so the caller's later checks fail instead of reading an empty result.
Session make_session(const std::filesystem::path& root) {
    auto session = create_session(root, "game-1", "build-7", "direct", true, "none");
    EXPECT_TRUE(session) << format_core_error(session.error());
    return session ? *session : Session{};
}

TEST(CreateSession, LaysOutAPrivateDirectoryWithRecordAndEmptyEventFile) {
    TempDir tmp;
    // None of these three levels exists yet, so create_session must also create the missing
    // parents.
    const auto root = tmp / "data" / "deep" / "sessions";
    const Session session = make_session(root);

    EXPECT_EQ(session.directory, root / session.info.session_id);
    EXPECT_TRUE(is_uuid_v4(session.info.session_id)) << session.info.session_id;
    EXPECT_TRUE(is_uuid_v4(session.info.session_token)) << session.info.session_token;
    EXPECT_NE(session.info.session_id, session.info.session_token);
    // Exactly these two entries: the record and the event file, and nothing else.
    EXPECT_EQ(test::list_dir(session.directory), (std::vector<std::string>{"events.jsonl", "session.json"}));
    EXPECT_EQ(std::filesystem::file_size(session.directory / "events.jsonl"), 0u);

    // Pretty JSON in field order, no plan path key at all, and it reads back as written.
    const std::string text = test::read_file_text(session.directory / "session.json");
    const std::string expected = "{\n  \"schema\": 1,\n  \"game_id\": \"game-1\",\n  \"build_id\": \"build-7\",\n"
                                 "  \"session_id\": \"" + session.info.session_id + "\",\n"
                                 "  \"session_token\": \"" + session.info.session_token + "\",\n"
                                 "  \"launch_mode\": \"direct\",\n  \"crash_upload_enabled\": true,\n"
                                 "  \"update_state\": \"none\"\n}\n";
    EXPECT_EQ(text, expected);
    auto read = read_json<SessionInfo>(session.directory / "session.json");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, session.info);
    EXPECT_FALSE(session.info.crashpad_handler_plan_path);
}

TEST(CreateSession, DirectoryIsOwnerOnlyWhateverTheUmask) {
    // Under 0777 a plain directory creation would clear every permission bit, yet the mode must
    // still come out as exactly 0700.
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
        TempDir tmp;
        // umask is process-wide. It is restored before any ASSERT can return early, so later tests
        // do not run under the changed mask.
        const mode_t old = ::umask(mask);
        auto session = create_session(tmp / "sessions", "g", "b", "direct", false, "none");
        ::umask(old);
        ASSERT_TRUE(session) << format_core_error(session.error()) << " umask " << mask;
        EXPECT_EQ(mode_of(session->directory), 0700u) << "umask " << mask;
    }
}

TEST(CreateSession, TwoLaunchesGetIndependentIdentifiers) {
    TempDir tmp;
    const Session a = make_session(tmp / "sessions");
    const Session b = make_session(tmp / "sessions");
    EXPECT_NE(a.info.session_id, b.info.session_id);
    EXPECT_NE(a.info.session_token, b.info.session_token);
    EXPECT_NE(a.info.session_token, b.info.session_id);
    // Both launches share one root, and two entries show that neither overwrote the other.
    EXPECT_EQ(test::list_dir(tmp / "sessions").size(), 2u);
}

TEST(CreateSession, SessionsRootThatIsAFileFailsAtTheRoot) {
    TempDir tmp;
    test::write_file(tmp / "sessions", "not a directory");
    auto session = create_session(tmp / "sessions", "g", "b", "direct", false, "none");
    ASSERT_FALSE(session);
    // The error names the root path itself, not a session subdirectory under it.
    EXPECT_EQ(format_core_error(session.error()),
              "I/O error at " + (tmp / "sessions").native() + ": File exists (os error 17)");
}

TEST(SetSessionCrashpadPlan, AddsOrReplacesOnlyThePlanPath) {
    TempDir tmp;
    const Session session = make_session(tmp / "sessions");
    // The first plan adds the key and the second replaces it. Each time, every other field must
    // still equal the original record, both in the returned value and on disk.
    for (const char* plan : {"/data/crashpad/plans/first.json", "/data/crashpad/plans/second.json"}) {
        auto updated = set_session_crashpad_plan(session.directory, plan);
        ASSERT_TRUE(updated) << format_core_error(updated.error());
        SessionInfo expected = session.info;
        expected.crashpad_handler_plan_path = plan;
        EXPECT_EQ(*updated, expected);
        auto read = read_json<SessionInfo>(session.directory / "session.json");
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, expected);
    }
    // The key sits between crash_upload_enabled and update_state, in field order rather than
    // appended at the end.
    EXPECT_NE(test::read_file_text(session.directory / "session.json")
                  .find("\"crash_upload_enabled\": true,\n  \"crashpad_handler_plan_path\": "
                        "\"/data/crashpad/plans/second.json\",\n  \"update_state\""),
              std::string::npos);
}

TEST(SetSessionCrashpadPlan, FailuresLeaveTheFileAsItWas) {
    TempDir tmp;
    // This directory was never created, so the not-found error names session.json inside it.
    auto missing = set_session_crashpad_plan(tmp / "nowhere", "/plan.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_not_found(missing.error()));
    EXPECT_EQ(missing.error().path, tmp / "nowhere" / "session.json");

    const Session session = make_session(tmp / "sessions");
    const std::string before = test::read_file_text(session.directory / "session.json");
    // The byte 0xff is never valid UTF-8, so the path cannot be written as JSON. The comparison
    // with before shows the record on disk is untouched.
    auto not_utf8 = set_session_crashpad_plan(session.directory, std::filesystem::path("/plans/\xff.json"));
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(format_core_error(not_utf8.error()),
              "JSON error at " + (session.directory / "session.json").string() +
                  ": path contains invalid UTF-8 characters");
    EXPECT_EQ(test::read_file_text(session.directory / "session.json"), before);
}

// Each text is written as session.json and read back. The cases cover an explicit null plan path,
// an unknown nested field that is ignored, the 9-element array form with and without a plan path,
// a missing token, a duplicate key and a short array. Each failing case must produce a Json error
// that carries the file path and exactly this message.
TEST(SessionInfoRecord, ReadingRules) {
    const std::string fields =
        R"("schema":1,"game_id":"g","build_id":"b","session_id":"s","session_token":"t","launch_mode":"direct",)"
        R"("crash_upload_enabled":false,)";
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    } cases[] = {
        {"{" + fields + R"("crashpad_handler_plan_path":null,"update_state":"none"})", ""},
        {"{" + fields + R"("update_state":"none","extra":{"nested":[1,2]}})", ""},
        {R"([1,"g","b","s","t","direct",false,"/p.json","none"])", ""},
        {R"([1,"g","b","s","t","direct",false,null,"none"])", ""},
        {R"({"schema":1,"game_id":"g","build_id":"b","session_id":"s","launch_mode":"direct",)"
         R"("crash_upload_enabled":false,"update_state":"none"})",
         "missing field `session_token`"},
        {"{" + fields + R"("update_state":"none","game_id":"again"})", "duplicate field `game_id`"},
        {R"([1,"g","b","s","t","direct",false,"none"])",
         "invalid length 8, expected struct SessionInfo with 9 elements"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        test::write_file(tmp / "session.json", c.text);
        auto read = read_json<SessionInfo>(tmp / "session.json");
        if (c.error.empty()) {
            EXPECT_TRUE(read) << c.text << ": " << format_core_error(read.error());
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error().kind, CoreError::Kind::Json) << c.text;
            EXPECT_EQ(read.error().path, tmp / "session.json");
            EXPECT_EQ(read.error().message, c.error) << c.text;
        }
    }
}

// The directory starts at 0755, so narrowing to 0700 can be seen. A missing directory gives a
// not-found error that carries that path.
TEST(RestrictDirPermissions, NarrowsAndReportsTheDirectory) {
    TempDir tmp;
    std::filesystem::create_directory(tmp / "d");
    ::chmod((tmp / "d").c_str(), 0755);
    ASSERT_TRUE(restrict_dir_permissions(tmp / "d"));
    EXPECT_EQ(mode_of(tmp / "d"), 0700u);
    auto missing = restrict_dir_permissions(tmp / "gone");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_not_found(missing.error()));
    EXPECT_EQ(missing.error().path, tmp / "gone");
}

}  // namespace
}  // namespace ostrune
