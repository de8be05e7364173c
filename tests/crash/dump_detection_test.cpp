#include "core/crash/dump_detection.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/crash/crash_queue.hpp"
#include "core/session/crashpad_plan.hpp"
#include "core/store/json_file.hpp"
#include "tests/crash/crash_fixtures.hpp"
#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::make_crash_session;
using test::read_file_text;
using test::report_files;
using test::write_file;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Quick enough for tests that expect the first scan to decide.
constexpr DumpPolling kBriefPolling{300ms, 10ms};

std::filesystem::path write_plan(const std::filesystem::path& data_dir, const std::filesystem::path& database,
                                 std::uint64_t max_dump_bytes = kLocalQueueMaxBytes) {
    CrashpadHandlerPlan plan;
    plan.handler_path = data_dir / "bin" / "crashpad-handler";
    plan.database_path = database;
    plan.metrics_path = data_dir / "crashpad" / "metrics";
    plan.local_queue_path = data_dir / "crash-queue";
    plan.local_queue_max_bytes = max_dump_bytes;
    const auto path = data_dir / "crashpad" / "plans" / "plan.json";
    EXPECT_TRUE(write_json_atomic(path, plan));
    return path;
}

std::vector<std::string> relative_paths(const DumpSet& dumps, const std::filesystem::path& base) {
    std::vector<std::string> out;
    for (const auto& dump : dumps) out.push_back(dump.lexically_relative(base).native());
    return out;
}

// The dump copies of the queued reports, in the order of the ids given.
std::vector<std::string> queued_contents(const std::filesystem::path& data_dir, const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(read_file_text(data_dir / "crash-queue" / "dumps" / (id + ".dmp")));
    return out;
}

TEST(CollectCrashDumps, FindsRegularDmpFilesAtAnyDepthInComponentOrder) {
    TempDir tmp;
    const auto db = tmp / "db";
    for (const char* file : {"a.dmp", "a-b.dmp", "a/z.dmp", "a/deep/er/x.dmp", "\xc3\xa9.dmp", "z.dmp", "b.dmp.x",
                             "UPPER.DMP", "mixed.Dmp", ".dmp", "a/.dmp", "dmp", "pending/r.dmp.tmp", "x.dir.dmp/in.dmp",
                             "two..dmp"}) {
        write_file(db / file, "d");
    }
    // Links inside the database are neither dumps nor followed into.
    write_file(tmp / "outside" / "o.dmp", "o");
    std::filesystem::create_symlink(tmp / "outside" / "o.dmp", db / "link.dmp");
    std::filesystem::create_directory_symlink(tmp / "outside", db / "linkdir");
    std::filesystem::create_directory_symlink(db / "a", db / "a" / "loop");
    ASSERT_EQ(::mkfifo((db / "fifo.dmp").c_str(), 0600), 0);

    auto dumps = collect_crash_dumps(db);
    ASSERT_TRUE(dumps) << format_core_error(dumps.error());
    // Component by component: "a" sorts before "a-b.dmp" although '/' > '-',
    // and bytes above 0x7f after ASCII.
    EXPECT_EQ(relative_paths(*dumps, db),
              (std::vector<std::string>{"a/deep/er/x.dmp", "a/z.dmp", "a-b.dmp", "a.dmp", "two..dmp",
                                        "x.dir.dmp/in.dmp", "z.dmp", "\xc3\xa9.dmp"}));
    // Each path is the database as written, joined with the names below it.
    EXPECT_EQ(*dumps->begin(), db / "a" / "deep" / "er" / "x.dmp");
}

TEST(CollectCrashDumps, TheDatabaseItselfMayBeALinkOrMissing) {
    TempDir tmp;
    write_file(tmp / "real" / "n" / "c.dmp", "d");
    std::filesystem::create_directory_symlink(tmp / "real", tmp / "db-link");

    auto through_link = collect_crash_dumps(tmp / "db-link");
    ASSERT_TRUE(through_link) << format_core_error(through_link.error());
    EXPECT_EQ(*through_link, DumpSet{tmp / "db-link" / "n" / "c.dmp"});

    // A path that holds a NUL has no status, whatever its part before the NUL names.
    const std::filesystem::path cut = (tmp / "real").string() + std::string(1, '\0') + "x";
    for (const auto& missing : {tmp / "absent", tmp / "absent" / "deeper", std::filesystem::path(), cut}) {
        auto none = collect_crash_dumps(missing);
        ASSERT_TRUE(none) << missing;
        EXPECT_TRUE(none->empty()) << missing;
    }
    std::filesystem::create_directory_symlink(tmp / "gone", tmp / "dangling");
    auto dangling = collect_crash_dumps(tmp / "dangling");
    ASSERT_TRUE(dangling);
    EXPECT_TRUE(dangling->empty());
}

TEST(CollectCrashDumps, ListingFailuresAreIoAtTheDirectory) {
    TempDir tmp;
    write_file(tmp / "flat", "not a directory");
    auto flat = collect_crash_dumps(tmp / "flat");
    ASSERT_FALSE(flat);
    EXPECT_EQ(flat.error().kind, CoreError::Kind::Io);
    EXPECT_EQ(flat.error().path, tmp / "flat");
    EXPECT_EQ(flat.error().os_error, ENOTDIR);

    DumpSet dumps;
    auto walked = walk_crash_dumps(tmp / "flat", dumps);
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().path, tmp / "flat");

}

TEST(CollectCrashDumps, ASubdirectoryThatCannotBeListedFailsTheScan) {
    TempDir tmp;
    write_file(tmp / "db" / "a.dmp", "d");
    write_file(tmp / "db" / "locked" / "b.dmp", "d");
    write_file(tmp / "db" / "z.dmp", "d");
    ASSERT_EQ(::chmod((tmp / "db" / "locked").c_str(), 0), 0);
    // Permissions do not stop root: then the scan runs in a child without privileges.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const auto scan = [&]() -> std::string {
        auto locked = collect_crash_dumps(tmp / "db");
        if (locked) return "scan succeeded";
        if (locked.error().path != tmp / "db" / "locked" || locked.error().os_error != EACCES) {
            return format_core_error(locked.error());
        }
        return "";
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(scan(), "");
    } else {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
            ::_exit(dropped && scan().empty() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ::chmod((tmp / "db" / "locked").c_str(), 0700);
}

TEST(WalkCrashDumps, AddsToTheSetItIsGiven) {
    TempDir tmp;
    write_file(tmp / "db" / "b.dmp", "d");
    DumpSet dumps{tmp / "db" / "a.dmp", tmp / "db" / "b.dmp"};
    ASSERT_TRUE(walk_crash_dumps(tmp / "db", dumps));
    EXPECT_EQ(dumps, (DumpSet{tmp / "db" / "a.dmp", tmp / "db" / "b.dmp"}));
}

TEST(SnapshotCrashpadDatabase, SetOfThePlansDatabaseOrNoneWithAWarning) {
    TempDir tmp;
    write_file(tmp / "db" / "old.dmp", "d");
    const auto plan = write_plan(tmp.path(), tmp / "db");
    auto snapshot = snapshot_crashpad_database(plan);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(*snapshot, DumpSet{tmp / "db" / "old.dmp"});

    CaptureStderr();
    EXPECT_FALSE(snapshot_crashpad_database(tmp / "no-plan.json"));
    EXPECT_EQ(GetCapturedStderr(), "warning: failed to snapshot crashpad database before launch: I/O error at " +
                                       (tmp / "no-plan.json").native() +
                                       ": No such file or directory (os error 2)\n");

    write_file(tmp / "flat", "");
    const auto bad_db = write_plan(tmp / "other", tmp / "flat");
    CaptureStderr();
    EXPECT_FALSE(snapshot_crashpad_database(bad_db));
    EXPECT_EQ(GetCapturedStderr(), "warning: failed to snapshot crashpad database before launch: I/O error at " +
                                       (tmp / "flat").native() + ": Not a directory (os error 20)\n");
}

TEST(QueueCrashpadReports, QueuesNewDumpsInPathOrderAndLeavesTheSnapshotAlone) {
    TempDir tmp;
    const Session session = make_crash_session(tmp.path());
    const auto db = tmp / "crashpad" / "db";
    write_file(db / "completed" / "before.dmp", "present before the launch");
    const auto plan = write_plan(tmp.path(), db);
    const auto snapshot = snapshot_crashpad_database(plan);
    ASSERT_TRUE(snapshot);

    // Changed since, but still the dump of an earlier crash.
    write_file(db / "completed" / "before.dmp", "rewritten");
    write_file(db / "pending" / "nested" / "deep" / "b.dmp", "second");
    write_file(db / "completed" / "a.dmp", "first");
    write_file(db / "completed" / "NOT.DMP", "upper case");

    auto ids = queue_crashpad_reports(tmp.path(), session, plan, *snapshot, kBriefPolling);
    ASSERT_TRUE(ids) << format_core_error(ids.error());
    ASSERT_EQ(ids->size(), 2u);
    EXPECT_EQ(queued_contents(tmp.path(), *ids), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(report_files(tmp / "crash-queue").size(), 2u);
    auto report = read_json<CrashReport>(tmp / "crash-queue" / "reports" / ((*ids)[0] + ".json"));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->session_id, session.info.session_id);
    EXPECT_EQ(report->dump_size, 5u);
}

TEST(QueueCrashpadReports, TheQueueLimitStopsTheSixthAndNoIdsAreReturned) {
    TempDir tmp;
    const Session session = make_crash_session(tmp.path());
    const auto plan = write_plan(tmp.path(), tmp / "db");
    for (int i = 1; i <= 6; ++i) write_file(tmp / "db" / ("d" + std::to_string(i) + ".dmp"), std::to_string(i));

    auto ids = queue_crashpad_reports(tmp.path(), session, plan, DumpSet{}, kBriefPolling);
    ASSERT_FALSE(ids);
    EXPECT_EQ(format_core_error(ids.error()),
              "invalid state: local crash queue already contains the maximum of 5 reports");
    // The five queued before the refusal stay.
    EXPECT_EQ(report_files(tmp / "crash-queue").size(), 5u);
}

TEST(QueueCrashpadReports, AnOversizedDumpEndsTheRunAfterTheOnesBeforeIt) {
    TempDir tmp;
    const Session session = make_crash_session(tmp.path());
    const auto plan = write_plan(tmp.path(), tmp / "db", 4);
    write_file(tmp / "db" / "1.dmp", "four");
    write_file(tmp / "db" / "2.dmp", "fives");
    write_file(tmp / "db" / "3.dmp", "ok");

    auto ids = queue_crashpad_reports(tmp.path(), session, plan, DumpSet{}, kBriefPolling);
    ASSERT_FALSE(ids);
    EXPECT_EQ(format_core_error(ids.error()), "invalid state: crash dump exceeds max size of 4 bytes");
    ASSERT_EQ(report_files(tmp / "crash-queue").size(), 1u);
    const auto only = test::list_dir(tmp / "crash-queue" / "dumps");
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(read_file_text(tmp / "crash-queue" / "dumps" / only[0]), "four");
}

TEST(QueueCrashpadReports, ADumpWrittenWhilePollingIsFound) {
    TempDir tmp;
    const Session session = make_crash_session(tmp.path());
    const auto db = tmp / "db";
    const auto plan = write_plan(tmp.path(), db);
    std::thread handler([&] {
        std::this_thread::sleep_for(150ms);
        // Written beside and renamed in, as a complete file.
        write_file(db / "pending" / "late.part", "late dump");
        std::filesystem::rename(db / "pending" / "late.part", db / "pending" / "late.dmp");
    });
    auto ids = queue_crashpad_reports(tmp.path(), session, plan, DumpSet{}, DumpPolling{30s, 10ms});
    handler.join();
    ASSERT_TRUE(ids) << format_core_error(ids.error());
    EXPECT_EQ(queued_contents(tmp.path(), *ids), std::vector<std::string>{"late dump"});
}

TEST(QueueCrashpadReports, FailuresEndTheDetectionAtOnce) {
    TempDir tmp;
    const Session session = make_crash_session(tmp.path());

    auto no_plan = queue_crashpad_reports(tmp.path(), session, tmp / "missing.json", DumpSet{});
    ASSERT_FALSE(no_plan);
    EXPECT_EQ(no_plan.error().path, tmp / "missing.json");

    // A scan that fails is not retried until the deadline.
    write_file(tmp / "flat", "");
    const auto plan = write_plan(tmp.path(), tmp / "flat");
    const auto started = std::chrono::steady_clock::now();
    auto bad_scan = queue_crashpad_reports(tmp.path(), session, plan, DumpSet{}, DumpPolling{60s, 10ms});
    ASSERT_FALSE(bad_scan);
    EXPECT_EQ(bad_scan.error().path, tmp / "flat");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_FALSE(std::filesystem::exists(tmp / "crash-queue"));
}

TEST(QueueCrashpadReports, NoNewDumpGivesAnEmptyListAtTheDeadline) {
    TempDir tmp;
    const Session session = make_crash_session(tmp.path());
    write_file(tmp / "db" / "old.dmp", "d");
    const auto plan = write_plan(tmp.path(), tmp / "db");
    const DumpSet snapshot{tmp / "db" / "old.dmp"};

    const auto started = std::chrono::steady_clock::now();
    auto ids = queue_crashpad_reports(tmp.path(), session, plan, snapshot, DumpPolling{250ms, 20ms});
    ASSERT_TRUE(ids) << format_core_error(ids.error());
    EXPECT_TRUE(ids->empty());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    EXPECT_FALSE(std::filesystem::exists(tmp / "crash-queue"));

    // A dump of the snapshot that went away and a database that vanished are
    // no new dumps either.
    std::filesystem::remove_all(tmp / "db");
    auto vanished = queue_crashpad_reports(tmp.path(), session, plan, snapshot, DumpPolling{50ms, 10ms});
    ASSERT_TRUE(vanished);
    EXPECT_TRUE(vanished->empty());
}

// The one test that waits the whole default time.
TEST(QueueCrashpadReports, DefaultWaitIsTenSeconds) {
    TempDir tmp;
    const Session session = make_crash_session(tmp.path());
    const auto plan = write_plan(tmp.path(), tmp / "db");
    const auto started = std::chrono::steady_clock::now();
    auto ids = queue_crashpad_reports(tmp.path(), session, plan, DumpSet{});
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(ids);
    EXPECT_TRUE(ids->empty());
    EXPECT_GE(waited, 10s);
    EXPECT_EQ(DumpPolling{}.pause, 100ms);
}

}  // namespace
}  // namespace ostrune
