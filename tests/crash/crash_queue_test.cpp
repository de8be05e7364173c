/*
 * Tests crash intake. `queue_crash_dump` copies a dump to dumps/<id>.dmp and writes
 * reports/<id>.json under the queue, after the session record, the per-dump size limit and
 * `check_crash_queue_capacity` have passed. The refused cases show nothing is written before those
 * checks pass: the queue directory stays absent, and a sixth report leaves dumps unchanged.
 * Breadcrumbs and annotations are read from the session's event file. Further tests pin the JSON
 * reading rules of `CrashReport` through `parse_record`, the size handling of `copy_file_exact`
 * and the `unix_now_secs` clock.
 */
#include "core/crash/crash_queue.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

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
using test::write_file;

// A per-dump limit that no test file reaches.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The clock that report times are taken from. std::time reads a coarser
// clock that can still show the previous second when this one has turned.
std::uint64_t clock_secs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Turns a status into "ok" or its full formatted message, so a single EXPECT_EQ checks the whole
// error text.
std::string error_text(const Status& status) { return status ? "ok" : format_core_error(status.error()); }
template <class T>
std::string error_text(const Result<T>& result) {
    return result ? "ok" : format_core_error(result.error());
}

TEST(QueueCrashDump, FirstDumpCreatesTheQueueAndWritesCopyAndReport) {
    TempDir tmp;
    const Session session = make_crash_session(tmp.path());
    const auto queue = tmp / "data" / "crash-queue";
    // The (pointer, length) constructor is needed because the embedded NUL would end a C string
    // early.
    const std::string content = std::string("MDMP\0\x01\xff", 7) + std::string(200000, 'x');
    write_file(tmp / "crash.dmp", content);

    const std::uint64_t before = clock_secs();
    auto report = queue_crash_dump(queue, session, tmp / "crash.dmp", kNoLimit);
    const std::uint64_t after = clock_secs();
    ASSERT_TRUE(report) << error_text(report);

    // The first dump creates the queue with exactly these two subdirectories, each holding one
    // file named by the report id.
    EXPECT_EQ(list_dir(queue), (std::vector<std::string>{"dumps", "reports"}));
    EXPECT_EQ(list_dir(queue / "dumps"), (std::vector<std::string>{report->report_id + ".dmp"}));
    EXPECT_EQ(list_dir(queue / "reports"), (std::vector<std::string>{report->report_id + ".json"}));
    EXPECT_EQ(read_file_text(queue / "dumps" / (report->report_id + ".dmp")), content);

    EXPECT_EQ(report->schema, 1u);
    EXPECT_EQ(report->report_id.size(), 36u);
    // The report gets its own 36-character id, which differs from the session id.
    EXPECT_NE(report->report_id, session.info.session_id);
    EXPECT_EQ(report->game_id, "game-1");
    EXPECT_EQ(report->build_id, "build-7");
    EXPECT_EQ(report->session_id, session.info.session_id);
    EXPECT_GE(report->created_unix, before);
    EXPECT_LE(report->created_unix, after);
    EXPECT_EQ(report->dump_path, "dumps/" + report->report_id + ".dmp");
    EXPECT_EQ(report->dump_size, content.size());
    EXPECT_EQ(report->state, CrashReportState::PendingReview);
    EXPECT_TRUE(report->annotations.empty());
    EXPECT_TRUE(report->breadcrumbs.empty());

    // The stored record is what was returned, every field written, lists even when empty.
    const auto stored_path = queue / "reports" / (report->report_id + ".json");
    // Pins the stored layout: two-space indent, this field order, the state as snake_case text,
    // empty arrays written out and a final newline.
    const std::string expected_text =
        "{\n  \"schema\": 1,\n  \"report_id\": \"" + report->report_id + "\",\n  \"game_id\": \"game-1\",\n" +
        "  \"build_id\": \"build-7\",\n  \"session_id\": \"" + session.info.session_id + "\",\n" +
        "  \"created_unix\": " + std::to_string(report->created_unix) + ",\n  \"dump_path\": \"dumps/" +
        report->report_id + ".dmp\",\n  \"dump_size\": " + std::to_string(content.size()) +
        ",\n  \"state\": \"pending_review\",\n  \"annotations\": [],\n  \"breadcrumbs\": []\n}\n";
    EXPECT_EQ(read_file_text(stored_path), expected_text);
    auto stored = read_json<CrashReport>(stored_path);
    ASSERT_TRUE(stored) << error_text(stored);
    // Reading the file back gives a record equal to the returned one, so writing loses nothing.
    EXPECT_EQ(*stored, *report);
}

// The report's ids come from session.json as it is on disk, not from the caller's in-memory copy.
// Events count only if they carry the on-disk token, so the breadcrumb written under the launch's
// old token is dropped.
TEST(QueueCrashDump, IdentifiersAndEventsComeFromTheSessionFileOnDisk) {
    TempDir tmp;
    Session session = make_crash_session(tmp.path());
    // The file changed after the launch took its copy: only the directory of
    // the caller's session is used.
    SessionInfo on_disk = session.info;
    on_disk.game_id = "game-on-disk";
    on_disk.build_id = "build-on-disk";
    on_disk.session_id = "session-on-disk";
    on_disk.session_token = "token-on-disk";
    ASSERT_TRUE(write_json_atomic(session.directory / "session.json", on_disk));
    EventWriter stale(session);
    stale.breadcrumb(1, "old", "token of the launch");
    // The second writer is built after the token change so its line carries the on-disk token.
    session.info.session_token = "token-on-disk";
    EventWriter current(session);
    current.breadcrumb(2, "new", "token of the file");

    write_file(tmp / "d.dmp", "x");
    auto report = queue_crash_dump(tmp / "q", session, tmp / "d.dmp", kNoLimit);
    ASSERT_TRUE(report) << error_text(report);
    EXPECT_EQ(report->game_id, "game-on-disk");
    EXPECT_EQ(report->build_id, "build-on-disk");
    EXPECT_EQ(report->session_id, "session-on-disk");
    EXPECT_EQ(report->breadcrumbs, (std::vector<CrashBreadcrumb>{{2, "new", "token of the file"}}));
}

// The limit is inclusive: a dump equal to it, even 0 with 0, is queued, and one byte more is
// refused. A refused dump does not even create the queue directory.
TEST(QueueCrashDump, PerDumpLimitIsInclusiveAndARefusedDumpLeavesNoTrace) {
    struct {
        std::uint64_t dump_bytes;
        std::uint64_t limit;
        std::string error;  // empty: queued
    } cases[] = {
        {0, 0, ""},
        {1, 0, "invalid state: crash dump exceeds max size of 0 bytes"},
        {4096, 4096, ""},
        {4097, 4096, "invalid state: crash dump exceeds max size of 4096 bytes"},
        {65537, 65536, "invalid state: crash dump exceeds max size of 65536 bytes"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const Session session = make_crash_session(tmp.path());
        const auto queue = tmp / "crash-queue";
        write_file(tmp / "d.dmp", std::string(c.dump_bytes, 'z'));
        auto report = queue_crash_dump(queue, session, tmp / "d.dmp", c.limit);
        if (c.error.empty()) {
            ASSERT_TRUE(report) << error_text(report) << " size " << c.dump_bytes;
            EXPECT_EQ(report->dump_size, c.dump_bytes);
            EXPECT_EQ(std::filesystem::file_size(queue / report->dump_path), c.dump_bytes);
        } else {
            EXPECT_EQ(error_text(report), c.error);
            EXPECT_FALSE(std::filesystem::exists(queue)) << "size " << c.dump_bytes;
        }
    }
}

TEST(QueueCrashDump, ErrorsOfTheSessionAndOfTheDump) {
    TempDir tmp;
    const Session session = make_crash_session(tmp.path());
    write_file(tmp / "d.dmp", "x");

    // A missing dump is Io with ENOENT and the dump's own path.
    auto missing_dump = queue_crash_dump(tmp / "q", session, tmp / "gone.dmp", kNoLimit);
    ASSERT_FALSE(missing_dump);
    EXPECT_EQ(missing_dump.error().kind, CoreError::Kind::Io);
    EXPECT_EQ(missing_dump.error().path, tmp / "gone.dmp");
    EXPECT_EQ(missing_dump.error().os_error, ENOENT);

    // A dump reached through a symbolic link is the file it names.
    std::filesystem::create_symlink(tmp / "d.dmp", tmp / "link.dmp");
    auto linked = queue_crash_dump(tmp / "q", session, tmp / "link.dmp", kNoLimit);
    ASSERT_TRUE(linked) << error_text(linked);
    EXPECT_EQ(read_file_text(tmp / "q" / linked->dump_path), "x");

    // The copy shares the session directory, so the next two calls read the damaged and then the
    // removed session.json.
    Session broken = session;
    // The truncated JSON makes the record fail as a Json error naming session.json.
    write_file(session.directory / "session.json", "{\"schema\": 1");
    auto bad_record = queue_crash_dump(tmp / "q", broken, tmp / "d.dmp", kNoLimit);
    ASSERT_FALSE(bad_record);
    EXPECT_EQ(bad_record.error().kind, CoreError::Kind::Json);
    EXPECT_EQ(bad_record.error().path, session.directory / "session.json");

    std::filesystem::remove(session.directory / "session.json");
    auto no_record = queue_crash_dump(tmp / "q", broken, tmp / "d.dmp", kNoLimit);
    ASSERT_FALSE(no_record);
    EXPECT_TRUE(is_not_found(no_record.error())) << error_text(no_record);

    // Neither failure added a report.
    EXPECT_EQ(report_files(tmp / "q").size(), 1u);
}

// Directory creation fails before any copy. A regular file named "dumps" gives EEXIST at that
// path, and "reports" is never made, which shows "dumps" is created first.
TEST(QueueCrashDump, QueueDirectoriesThatCannotBeCreatedAreIoErrorsBeforeAnyCopy) {
    TempDir tmp;
    const Session session = make_crash_session(tmp.path());
    write_file(tmp / "d.dmp", "x");

    write_file(tmp / "q1" / "dumps", "not a directory");
    auto dumps_blocked = queue_crash_dump(tmp / "q1", session, tmp / "d.dmp", kNoLimit);
    EXPECT_EQ(error_text(dumps_blocked),
              "I/O error at " + (tmp / "q1" / "dumps").native() + ": File exists (os error 17)");
    EXPECT_FALSE(std::filesystem::exists(tmp / "q1" / "reports"));

    // A dangling link has no metadata, so the queue counts as empty, but no
    // directory can be made in its place.
    std::filesystem::create_directories(tmp / "q2");
    std::filesystem::create_symlink(tmp / "nowhere", tmp / "q2" / "reports");
    // Here "dumps" was made but stayed empty, so creating "reports" is attempted before the copy.
    auto reports_blocked = queue_crash_dump(tmp / "q2", session, tmp / "d.dmp", kNoLimit);
    EXPECT_EQ(error_text(reports_blocked),
              "I/O error at " + (tmp / "q2" / "reports").native() + ": File exists (os error 17)");
    EXPECT_EQ(list_dir(tmp / "q2" / "dumps"), std::vector<std::string>{});
}

// A pipe as the dump, or as a report, would hold the launch's crash intake
// for good; each is refused at once with the pipe's path.
TEST(QueueCrashDump, AFifoAsTheDumpOrAsAReportIsIoAtOnce) {
    TempDir tmp;
    const Session session = make_crash_session(tmp.path());
    // A fifo reports size 0, so the 10-byte limit passes and only the open or read rejects it.
    ASSERT_EQ(::mkfifo((tmp / "pipe.dmp").c_str(), 0600), 0);
    write_file(tmp / "d.dmp", "x");
    std::filesystem::create_directories(tmp / "q2" / "reports");
    ASSERT_EQ(::mkfifo((tmp / "q2" / "reports" / "r.json").c_str(), 0600), 0);
    // Both the dump and the report failures end in EINVAL naming the fifo's own path.
    const std::string invalid = ": Invalid argument (os error 22)";

    const auto queue_outcome = [&](const std::string& queue, const std::string& dump) {
        return test::run_bounded([&] { return error_text(queue_crash_dump(tmp / queue, session, tmp / dump, 10)); });
    };
    EXPECT_EQ(queue_outcome("q1", "pipe.dmp"), "I/O error at " + (tmp / "pipe.dmp").native() + invalid);
    // The refused dump left no report in q1.
    EXPECT_EQ(report_files(tmp / "q1"), std::vector<std::string>{});
    // A fifo named like a report is read during the capacity check, so queueing a regular dump
    // into q2 fails at it.
    EXPECT_EQ(queue_outcome("q2", "d.dmp"), "I/O error at " + (tmp / "q2" / "reports" / "r.json").native() + invalid);
}

// The count limit is 5: five calls succeed, and the sixth is refused with the dumps directory
// unchanged and five reports.
TEST(QueueCrashDump, FifthReportIsAcceptedAndTheSixthRefusedWithNothingWritten) {
    TempDir tmp;
    const Session session = make_crash_session(tmp.path());
    const auto queue = tmp / "crash-queue";
    write_file(tmp / "d.dmp", "dump");
    for (int i = 0; i < 5; ++i) {
        auto report = queue_crash_dump(queue, session, tmp / "d.dmp", kNoLimit);
        ASSERT_TRUE(report) << error_text(report) << " report " << i;
    }
    const auto dumps_before = list_dir(queue / "dumps");
    auto sixth = queue_crash_dump(queue, session, tmp / "d.dmp", kNoLimit);
    EXPECT_EQ(error_text(sixth), "invalid state: local crash queue already contains the maximum of 5 reports");
    EXPECT_EQ(list_dir(queue / "dumps"), dumps_before);
    EXPECT_EQ(report_files(queue).size(), 5u);
}

// Of 300 breadcrumbs only the latest 256 are kept, in order. Of 70 complete annotations only the
// first 64 are kept, in order and with equal keys side by side. Annotations missing a key or a
// value are skipped wherever they appear, and events of other kinds are ignored.
TEST(QueueCrashDump, BreadcrumbsKeepTheLatest256AndAnnotationsTheFirst64Complete) {
    TempDir tmp;
    const Session session = make_crash_session(tmp.path());
    EventWriter events(session);
    std::vector<CrashBreadcrumb> crumbs;
    std::vector<CrashAnnotation> annotations;
    // An incomplete annotation takes no place; others of every kind interleave.
    events.annotation("no-value", std::nullopt);
    events.annotation(std::nullopt, "no-key");
    events.kind("startup_ready");
    for (int i = 0; i < 300; ++i) {
        // i%3 and i%5 mix absent categories and messages; at i=0 both are absent.
        const std::optional<std::string> category = i % 3 == 0 ? std::nullopt : std::optional<std::string>("c");
        const std::optional<std::string> message = i % 5 == 0 ? std::nullopt : std::optional<std::string>("same");
        events.breadcrumb(1000 + static_cast<std::uint64_t>(i), category, message);
        crumbs.push_back(CrashBreadcrumb{1000 + static_cast<u128>(i), category, message});
        if (i < 70) {
            // Equal keys are kept side by side.
            const std::string key = i % 2 == 0 ? "gpu" : "k" + std::to_string(i);
            events.annotation(key, "v" + std::to_string(i));
            annotations.push_back(CrashAnnotation{key, "v" + std::to_string(i)});
        }
        if (i == 100) events.annotation("late-incomplete", std::nullopt);
    }
    events.kind("clean_shutdown");
    // Drops the first 300 - 256 = 44, leaving entries i = 44 to 299.
    crumbs.erase(crumbs.begin(), crumbs.end() - 256);
    annotations.resize(64);

    write_file(tmp / "d.dmp", "x");
    auto report = queue_crash_dump(tmp / "q", session, tmp / "d.dmp", kNoLimit);
    ASSERT_TRUE(report) << error_text(report);
    EXPECT_EQ(report->breadcrumbs, crumbs);
    EXPECT_EQ(report->annotations, annotations);

    // Absent breadcrumb texts are left out of the stored record, not written as null.
    const std::string text = read_file_text(tmp / "q" / "reports" / (report->report_id + ".json"));
    // No "null" anywhere in the file shows that absent optional texts are omitted.
    EXPECT_EQ(text.find("null"), std::string::npos);
    auto stored = read_json<CrashReport>(tmp / "q" / "reports" / (report->report_id + ".json"));
    ASSERT_TRUE(stored) << error_text(stored);
    EXPECT_EQ(*stored, *report);
}

// Capacity counts every report, whatever its state, up to 5, and checks the count before the
// bytes. Bytes are the sum of stored dump sizes plus the new dump, allowed up to the limit
// inclusive, with wrapping reported as overflow. For example, (kLimit - 100) + 60 + 40 = kLimit
// passes, while 41 instead of 40 fails. kMax - 5 + 6 wraps, giving overflow, but kMax - 5 + 5 =
// kMax does not wrap and only exceeds the limit.
TEST(CheckCrashQueueCapacity, ReportCountAndByteLimits) {
    constexpr std::uint64_t kLimit = 524288000;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const char* const count_error = "invalid state: local crash queue already contains the maximum of 5 reports";
    const char* const bytes_error = "invalid state: local crash queue would exceed 524288000 bytes";
    const char* const overflow_error = "invalid state: crash queue size overflow";
    struct Case {
        std::string name;
        std::vector<std::pair<std::uint64_t, CrashReportState>> reports;
        std::uint64_t new_dump;
        std::string expected;
    };
    const auto pending = CrashReportState::PendingReview;
    const Case cases[] = {
        {"empty queue", {}, 0, "ok"},
        {"four present", std::vector(4, std::pair{std::uint64_t{1}, pending}), 1, "ok"},
        {"five present", std::vector(5, std::pair{std::uint64_t{0}, pending}), 0, count_error},
        {"uploaded and discarded count",
         {{0, CrashReportState::Uploaded}, {0, CrashReportState::Discarded}, {0, pending},
          {0, CrashReportState::Uploaded}, {0, CrashReportState::Discarded}},
         0, count_error},
        {"exactly the byte limit", {{kLimit - 100, CrashReportState::Discarded}, {60, pending}}, 40, "ok"},
        {"one byte over", {{kLimit - 100, CrashReportState::Uploaded}, {60, pending}}, 41, bytes_error},
        {"new dump alone over", {}, kLimit + 1, bytes_error},
        {"new dump alone at the limit", {}, kLimit, "ok"},
        {"sum of reports wraps", {{kMax, pending}, {1, pending}}, 0, overflow_error},
        {"new dump wraps the sum", {{kMax - 5, pending}}, 6, overflow_error},
        {"largest sum without wrapping is still too much", {{kMax - 5, pending}}, 5, bytes_error},
        {"the count is checked before the bytes", std::vector(5, std::pair{kMax, pending}), 1, count_error},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        const auto queue = tmp / "crash-queue";
        // Records are named r0, r1, … with the case's size and state; no dump files exist.
        for (std::size_t i = 0; i < c.reports.size(); ++i) {
            put_report(queue, "r" + std::to_string(i), c.reports[i].first, c.reports[i].second);
        }
        EXPECT_EQ(error_text(check_crash_queue_capacity(queue, c.new_dump)), c.expected) << c.name;
    }
}

// Only names ending in lowercase ".json" with something before it count as reports, so temporary
// files from atomic writes are not counted. Any such name that fails to read, even a directory,
// blocks queueing with an error naming that file.
TEST(CheckCrashQueueCapacity, OnlyJsonNamesAreReportsAndABadOneBlocksTheQueue) {
    TempDir tmp;
    const auto queue = tmp / "crash-queue";
    for (int i = 0; i < 4; ++i) put_report(queue, "r" + std::to_string(i), 10);
    // Neither these nor a dozen more like them count.
    for (const char* name : {"notes.txt", "UPPER.JSON", ".json", "r9.json.bak",
                             ".r5.json.tmp-123-5a1d3c7e-0b2f-4e8a-9c6d-1f2e3d4c5b6a", "r6.jsonl", "r7.json~"}) {
        write_file(queue / "reports" / name, "{ not a report");
    }
    EXPECT_TRUE(check_crash_queue_capacity(queue, 1));

    // A record that does not read stops every later queueing, with its own path.
    write_file(queue / "reports" / "broken.json", "{\"schema\":1}");
    auto broken = check_crash_queue_capacity(queue, 1);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, CoreError::Kind::Json);
    EXPECT_EQ(broken.error().path, queue / "reports" / "broken.json");
    // The message comes from the JSON reader, so only the missing-field part is checked.
    EXPECT_NE(broken.error().message.find("missing field `report_id`"), std::string::npos) << broken.error().message;
    std::filesystem::remove(queue / "reports" / "broken.json");

    // Whatever its type: a directory with such a name is read, and fails.
    std::filesystem::create_directory(queue / "reports" / "dir.json");
    auto directory = check_crash_queue_capacity(queue, 1);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().path, queue / "reports" / "dir.json");
    std::filesystem::remove(queue / "reports" / "dir.json");

    // A `reports` that is not a directory cannot be listed.
    write_file(tmp / "flat" / "reports", "");
    auto flat = check_crash_queue_capacity(tmp / "flat", 1);
    ASSERT_FALSE(flat);
    EXPECT_EQ(flat.error().kind, CoreError::Kind::Io);
    EXPECT_EQ(flat.error().path, tmp / "flat" / "reports");
}

// Reading accepts unknown fields, a record written as an array in field order, the state as a
// tagged object, breadcrumbs as objects or arrays, and null or missing breadcrumb texts as absent.
// It rejects missing or duplicate fields, an unknown state (listing the allowed ones) and wrong
// value types. Only a substring of each error is checked.
TEST(CrashReportRecord, ReadingFollowsTheRecordConventions) {
    // The timestamp is the largest u128, as the expectation below with ~0 shows.
    const std::string crumb_a = R"({"timestamp_ms":340282366920938463463374607431768211455,"category":null})";
    const std::string object_head =
        R"({"schema":7,"report_id":"r","game_id":"g","build_id":"b","session_id":"s","created_unix":5,)"
        R"("dump_path":"dumps/r.dmp","dump_size":9,)";
    struct {
        std::string text;
        std::string error;  // empty: accepted
    } cases[] = {
        {object_head + R"("state":"uploaded","annotations":[{"key":"k","value":"v"}],"breadcrumbs":[)" + crumb_a +
             R"(,[3],[4,"c","m"]],"extra":1})",
         ""},
        {R"([1,"r","g","b","s",5,"dumps/r.dmp",9,{"discarded":null},[],[]])", ""},
        {object_head + R"("state":"pending_review","annotations":[]})", "missing field `breadcrumbs`"},
        {object_head + R"("state":"pending_review","state":"uploaded","annotations":[],"breadcrumbs":[]})",
         "duplicate field `state`"},
        {object_head + R"("state":"lost","annotations":[],"breadcrumbs":[]})",
         "unknown variant `lost`, expected one of `pending_review`, `uploaded`, `discarded`"},
        {object_head + R"("state":"uploaded","annotations":[],"breadcrumbs":[{"category":"c"}]})",
         "missing field `timestamp_ms`"},
        {object_head + R"("state":"uploaded","annotations":[],"breadcrumbs":[true]})", "struct CrashBreadcrumb"},
        {object_head + R"("state":"uploaded","annotations":[{"key":"k"}],"breadcrumbs":[]})",
         "missing field `value`"},
        {R"("report")", "struct CrashReport"},
    };
    for (const auto& c : cases) {
        auto report = parse_record<CrashReport>(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(report) << c.text << ": " << report.error();
        } else {
            ASSERT_FALSE(report) << c.text;
            EXPECT_NE(report.error().find(c.error), std::string::npos) << report.error();
        }
    }
    auto full = parse_record<CrashReport>(cases[0].text);
    ASSERT_TRUE(full);
    // The schema number is taken as written (7), not checked against 1.
    EXPECT_EQ(full->schema, 7u);
    EXPECT_EQ(full->state, CrashReportState::Uploaded);
    EXPECT_EQ(full->breadcrumbs,
              (std::vector<CrashBreadcrumb>{{~static_cast<u128>(0), std::nullopt, std::nullopt},
                                            {3, std::nullopt, std::nullopt},
                                            {4, "c", "m"}}));
}

// The destination always ends up exactly `size` bytes: a longer source is cut, a shorter one is
// padded with zero bytes, and a longer existing destination is replaced. The last case copies only
// part of a large source.
TEST(CopyFileExact, CopyIsAlwaysTheRequestedSize) {
    struct {
        std::string name;
        std::string source;
        std::uint64_t size;
        std::string expected;
    } cases[] = {
        {"same size", "abcdef", 6, "abcdef"},
        {"source grew: cut", "abcdefgh", 5, "abcde"},
        {"source shrank: zero tail", "abc", 6, std::string("abc\0\0\0", 6)},
        {"empty", "", 0, ""},
        {"empty source, reserved space", "", 3, std::string(3, '\0')},
        {"across buffer boundaries", std::string(200003, 'q'), 131073, std::string(131073, 'q')},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        write_file(tmp / "src", c.source);
        // A stale, longer file at the destination does not survive either.
        write_file(tmp / "out" / "dst", std::string(300000, '#'));
        auto copied = copy_file_exact(tmp / "src", tmp / "out" / "dst", c.size);
        ASSERT_TRUE(copied) << c.name << ": " << error_text(copied);
        EXPECT_EQ(read_file_text(tmp / "out" / "dst"), c.expected) << c.name;
    }
}

// Each error names the file it concerns: the missing source with ENOENT, or the directory given as
// the source. A destination under a regular file fails as Io.
TEST(CopyFileExact, ErrorsNameTheFileConcerned) {
    TempDir tmp;
    write_file(tmp / "src", "abc");
    auto no_source = copy_file_exact(tmp / "missing", tmp / "nested" / "dst", 3);
    ASSERT_FALSE(no_source);
    EXPECT_EQ(no_source.error().path, tmp / "missing");
    EXPECT_EQ(no_source.error().os_error, ENOENT);
    // The reservation came first and created the destination with its parents.
    EXPECT_EQ(std::filesystem::file_size(tmp / "nested" / "dst"), 3u);

    std::filesystem::create_directory(tmp / "dir");
    auto source_is_dir = copy_file_exact(tmp / "dir", tmp / "dst2", 3);
    ASSERT_FALSE(source_is_dir);
    EXPECT_EQ(source_is_dir.error().kind, CoreError::Kind::Io);
    EXPECT_EQ(source_is_dir.error().path, tmp / "dir");

    write_file(tmp / "file", "");
    auto bad_destination = copy_file_exact(tmp / "src", tmp / "file" / "dst", 3);
    ASSERT_FALSE(bad_destination);
    EXPECT_EQ(bad_destination.error().kind, CoreError::Kind::Io);
}

// `unix_now_secs` falls between two readings of the clock above.
TEST(UnixNowSecs, MatchesTheRealTimeClock) {
    const auto before = clock_secs();
    auto now = unix_now_secs();
    const auto after = clock_secs();
    ASSERT_TRUE(now);
    EXPECT_GE(*now, before);
    EXPECT_LE(*now, after);
}

}  // namespace
}  // namespace ostrune
