#include "core/crash/fallback_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "core/crash/crash_queue.hpp"
#include "core/store/json_file.hpp"
#include "tests/crash/crash_fixtures.hpp"
#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

using test::EventWriter;
using test::TempDir;
using test::list_dir;
using test::make_crash_session;
using test::put_report;
using test::read_file_text;
using test::report_files;

WaitStatus exited_with(int code) { return WaitStatus{code << 8}; }
WaitStatus killed_by(int signal, bool core = false) { return WaitStatus{signal | (core ? 0x80 : 0)}; }

std::string expected_text(const Session& session, const std::string& launch_mode, const std::string& exit_status,
                          const char* startup_ready) {
    return "kolvane launcher fallback crash report\n"
           "format=diagnostic_text_v1\n"
           "game_id=" + session.info.game_id + "\n"
           "build_id=" + session.info.build_id + "\n"
           "session_id=" + session.info.session_id + "\n"
           "launch_mode=" + launch_mode + "\n"
           "exit_status=" + exit_status + "\n"
           "startup_ready=" + startup_ready + "\n"
           "clean_shutdown=false\n"
           "note=real minidump capture was unavailable; this is a launcher fallback diagnostic\n";
}

TEST(AppendReportLine, EscapesLineBreaksAndControlCharacters) {
    struct {
        std::string value;
        std::string written;
    } cases[] = {
        {"plain value", "plain value"},
        {"", ""},
        {"a\r\nb", "a  b"},
        {"\n\n", "  "},
        {"tab\there", "tab?here"},
        {std::string("nul\0end", 7), "nul?end"},
        {"\x01\x1f\x7f", "???"},
        {"c1 \xc2\x80 \xc2\x85 \xc2\x9f", "c1 ? ? ?"},
        {"not c1 \xc2\xa0 \xc2\xa9", "not c1 \xc2\xa0 \xc2\xa9"},
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xae",
         "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xae"},
        {"k=v = \" \\ ~", "k=v = \" \\ ~"},
    };
    for (const auto& c : cases) {
        std::string text = "before\n";
        append_report_line(text, "key", c.value);
        EXPECT_EQ(text, "before\nkey=" + c.written + "\n") << c.value;
    }
}

TEST(WriteFallbackCrashReport, QueuesTheTextAndRemovesTheStagingFile) {
    struct {
        std::string name;
        WaitStatus status;
        bool ready;
        std::string exit_text;
    } cases[] = {
        {"killed after ready", killed_by(SIGKILL), true, "signal: 9 (SIGKILL)"},
        {"segfault with core", killed_by(SIGSEGV, true), false, "signal: 11 (SIGSEGV) (core dumped)"},
        {"nonzero exit before ready", exited_with(3), false, "exit status: 3"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const auto data = tmp / "data";
        const Session session = make_crash_session(data, "game-1", "build-7", "direct");
        EventWriter events(session);
        events.breadcrumb(42, "loader", "opening map");
        events.annotation("gpu", "amd");

        auto id = write_fallback_crash_report(data, session, c.status, c.ready);
        ASSERT_TRUE(id) << c.name << ": " << format_core_error(id.error());

        const std::string text = expected_text(session, "direct", c.exit_text, c.ready ? "true" : "false");
        EXPECT_EQ(read_file_text(data / "crash-queue" / "dumps" / (*id + ".dmp")), text) << c.name;
        auto report = read_json<CrashReport>(data / "crash-queue" / "reports" / (*id + ".json"));
        ASSERT_TRUE(report) << c.name;
        EXPECT_EQ(report->report_id, *id);
        EXPECT_EQ(report->session_id, session.info.session_id);
        EXPECT_EQ(report->dump_size, text.size());
        EXPECT_EQ(report->breadcrumbs, (std::vector<CrashBreadcrumb>{{42, "loader", "opening map"}}));
        EXPECT_EQ(report->annotations, (std::vector<CrashAnnotation>{{"gpu", "amd"}}));
        EXPECT_EQ(list_dir(data / "crash-fallback"), std::vector<std::string>{}) << c.name;
    }
}

TEST(WriteFallbackCrashReport, IdentifiersAreEscapedAndTakenFromTheLaunchsSession) {
    TempDir tmp;
    const auto data = tmp / "data";
    Session session = make_crash_session(data, "g\xc3\xa9me", "build\t7", "dev\r\nmode");
    // What the launch holds wins over the file on disk (which the queue still reads).
    session.info.game_id = "g\xc3\xa9me \xe6\x97\xa5";
    auto id = write_fallback_crash_report(data, session, exited_with(1), false);
    ASSERT_TRUE(id) << format_core_error(id.error());
    const std::string text = read_file_text(data / "crash-queue" / "dumps" / (*id + ".dmp"));
    EXPECT_NE(text.find("\ngame_id=g\xc3\xa9me \xe6\x97\xa5\nbuild_id=build?7\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nlaunch_mode=dev  mode\nexit_status=exit status: 1\n"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
}

TEST(WriteFallbackCrashReport, RefusedQueueingLeavesNoStagingFile) {
    {
        // Identifiers long enough to pass the size limit.
        TempDir tmp;
        const auto data = tmp / "data";
        const Session session = make_crash_session(data, std::string(70000, 'g'));
        auto id = write_fallback_crash_report(data, session, killed_by(SIGABRT), false);
        ASSERT_FALSE(id);
        EXPECT_EQ(format_core_error(id.error()), "invalid state: crash dump exceeds max size of 65536 bytes");
        EXPECT_EQ(list_dir(data / "crash-fallback"), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(data / "crash-queue"));
    }
    {
        TempDir tmp;
        const auto data = tmp / "data";
        const Session session = make_crash_session(data);
        for (int i = 0; i < 5; ++i) put_report(data / "crash-queue", "r" + std::to_string(i), 1);
        auto id = write_fallback_crash_report(data, session, exited_with(1), false);
        ASSERT_FALSE(id);
        EXPECT_EQ(format_core_error(id.error()),
                  "invalid state: local crash queue already contains the maximum of 5 reports");
        EXPECT_EQ(list_dir(data / "crash-fallback"), std::vector<std::string>{});
        EXPECT_EQ(report_files(data / "crash-queue").size(), 5u);
    }
}

TEST(WriteFallbackCrashReport, StagingFailuresAreIoAndReachNoQueue) {
    TempDir tmp;
    const auto data = tmp / "data";
    const Session session = make_crash_session(data);

    test::write_file(data / "crash-fallback", "not a directory");
    auto blocked_dir = write_fallback_crash_report(data, session, exited_with(1), false);
    ASSERT_FALSE(blocked_dir);
    EXPECT_EQ(blocked_dir.error().kind, CoreError::Kind::Io);
    EXPECT_EQ(blocked_dir.error().path, data / "crash-fallback");
    std::filesystem::remove(data / "crash-fallback");

    const auto staging = data / "crash-fallback" / (session.info.session_id + ".dmp");
    std::filesystem::create_directories(staging);
    auto blocked_file = write_fallback_crash_report(data, session, exited_with(1), false);
    ASSERT_FALSE(blocked_file);
    EXPECT_EQ(blocked_file.error().kind, CoreError::Kind::Io);
    EXPECT_EQ(blocked_file.error().path, staging);
    EXPECT_FALSE(std::filesystem::exists(data / "crash-queue"));
}

// The game can write into the data directory. A link that it leaves at the
// staging name, to a file or to a name not yet taken, carries no report out
// of the data directory: the link is left as found and nothing is queued.
TEST(WriteFallbackCrashReport, ALinkAtTheStagingNameIsRefusedAndItsTargetKept) {
    for (const bool target_exists : {true, false}) {
        SCOPED_TRACE(target_exists ? "link to a file" : "dangling link");
        TempDir tmp;
        const auto data = tmp / "data";
        const Session session = make_crash_session(data);
        const auto target = tmp / "outside" / "notes.txt";
        const auto staging = data / "crash-fallback" / (session.info.session_id + ".dmp");
        const std::string before = test::plant_link(staging, target, target_exists);

        auto id = write_fallback_crash_report(data, session, exited_with(1), false);
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().kind, CoreError::Kind::Io);
        EXPECT_EQ(id.error().path, staging);
        EXPECT_EQ(id.error().os_error, ELOOP);
        EXPECT_EQ(test::file_fingerprint(target), before);
        EXPECT_TRUE(std::filesystem::is_symlink(staging));
        EXPECT_FALSE(std::filesystem::exists(data / "crash-queue"));
    }
}

}  // namespace
}  // namespace ostrune
