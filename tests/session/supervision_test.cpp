/*
 * Tests supervision of a launched game. The GameLaunch fixture creates a session, spawns the
 * helper game program with a script of actions, and wraps supervise_game between
 * SessionCreated/ProcessStarted and ProcessExited lifecycle records. While the game runs,
 * supervise_game reads the session's events.jsonl and sets the ready, clean-shutdown and manage
 * flags only for events that carry the session token, schema 1 and a rising seq. It also adds one
 * StartupReady lifecycle line when ready is first seen. One counter, passed by reference to every
 * recording call, numbers the lifecycle lines. Other tests pin the flag rules of scan_game_events,
 * counter saturation in record_lifecycle_event, and unix_millis.
 */
#include "core/session/supervision.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <sstream>
#include <thread>

#include "core/platform/clock.hpp"
#include "core/store/record_stream.hpp"
#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

using test::TempDir;

// A well-formed version-4 token, used to write events under a token other than the session's.
constexpr std::string_view kOtherToken = "00000000-0000-4000-8000-000000000000";

// One launch's worth of session, lifecycle file and counter around the stand-in game.
class GameLaunch {
public:
    // The lifecycle file is created empty up front because appending to an absent file fails and
    // does not create it, as the counter test below shows.
    GameLaunch() {
        auto created = create_session(tmp_ / "sessions", "game-1", "build-7", "direct", false, "none");
        EXPECT_TRUE(created) << format_core_error(created.error());
        session_ = *created;
        test::write_file(lifecycle_, "");
    }

    const Session& session() const { return session_; }
    const TempDir& tmp() const { return tmp_; }
    // Returned by reference so a test can reset it before run and turn off lifecycle recording.
    std::optional<std::filesystem::path>& lifecycle_file() { return lifecycle_file_; }
    // Public so tests can preset it and read it back. Every recording call advances it.
    std::uint64_t counter = 0;

    ChildProcess start(const std::string& actions) {
        SpawnRequest request;
        request.program = test::standin("fake_game");
        request.args = {"--zv-session-dir=" + session_.directory.string()};
        request.env = {{"FAKE_GAME_ACTIONS", actions}, {"FAKE_GAME_SCRIPT", std::nullopt}};
        auto child = ChildProcess::spawn(request);
        EXPECT_TRUE(child) << format_core_error(child.error());
        return std::move(*child);
    }

    // The launch's own sequence: session created, game started, supervised, exited.
    GameRunOutcome run(const std::string& actions) {
        EXPECT_TRUE(record(LaunchLifecycleKind::SessionCreated, std::nullopt, std::nullopt, false, false));
        ChildProcess game = start(actions);
        // The pid is kept so the ProcessStarted and ProcessExited lines, and the tests, can be
        // checked against it.
        pid_ = static_cast<std::uint32_t>(game.pid());
        EXPECT_TRUE(record(LaunchLifecycleKind::ProcessStarted, pid_, std::nullopt, false, false));
        auto outcome = supervise_game(game, session_, lifecycle_file_, counter);
        EXPECT_TRUE(outcome) << format_core_error(outcome.error());
        // When supervision fails, a default outcome is returned and no ProcessExited line is
        // written.
        if (!outcome) return {};
        EXPECT_TRUE(record(LaunchLifecycleKind::ProcessExited, pid_, outcome->status, outcome->startup_ready,
                           outcome->clean_shutdown));
        return *outcome;
    }

    Status record(LaunchLifecycleKind kind, std::optional<std::uint32_t> pid, std::optional<WaitStatus> status,
                  bool ready, bool clean) {
        return record_lifecycle_event(lifecycle_file_, counter, kind, session_, pid, status, ready, clean);
    }

    // Each line is parsed as a LaunchLifecycleEvent. A line that does not parse fails the test and
    // is left out of the result.
    std::vector<LaunchLifecycleEvent> lifecycle_lines() const {
        std::vector<LaunchLifecycleEvent> events;
        std::istringstream in(test::read_file_text(lifecycle_));
        for (std::string line; std::getline(in, line);) {
            auto event = parse_record<LaunchLifecycleEvent>(line);
            EXPECT_TRUE(event) << line;
            if (event) events.push_back(*event);
        }
        return events;
    }

    std::uint32_t pid() const { return pid_; }
    const std::filesystem::path& lifecycle_path() const { return lifecycle_; }

private:
    TempDir tmp_;
    Session session_;
    // Members are initialised in declaration order, so tmp_ already exists when this path is built
    // from it, and lifecycle_file_ below can copy this path.
    std::filesystem::path lifecycle_ = tmp_ / "lifecycle.jsonl";
    std::optional<std::filesystem::path> lifecycle_file_ = lifecycle_;
    std::uint32_t pid_ = 0;
};

std::vector<LaunchLifecycleKind> kinds_of(const std::vector<LaunchLifecycleEvent>& events) {
    std::vector<LaunchLifecycleKind> kinds;
    for (const auto& e : events) kinds.push_back(e.kind);
    return kinds;
}

using K = LaunchLifecycleKind;
// The expected kinds in order. StartupReady appears only when the game reported ready.
const std::vector<K> kWithoutReady = {K::SessionCreated, K::ProcessStarted, K::ProcessExited};
const std::vector<K> kWithReady = {K::SessionCreated, K::ProcessStarted, K::StartupReady, K::ProcessExited};

// The first case shows that ready written just before exit is still caught by a final scan. In the
// last case each line breaks one rule: another token, schema 2, a seq that repeats or falls, or
// text that is not JSON. So no flag is set, and exit code 1 is still reported.
TEST(SuperviseGame, FlagsLifecycleLinesAndExitStatus) {
    const std::string other(kOtherToken);
    struct Case {
        const char* name;
        std::string actions;
        bool ready, clean, manage;
        std::string exit_status;
    } cases[] = {
        {"startup ready written right before the exit", "event startup_ready\nexit 0", true, false, false,
         "exit status: 0"},
        {"startup ready twice, then a clean shutdown",
         "event startup_ready\nevent startup_ready\nsleep 120\nevent clean_shutdown\nexit 0", true, true, false,
         "exit status: 0"},
        {"a failed start", "exit 3", false, false, false, "exit status: 3"},
        {"management asked for, then killed", "event request_manage_after_exit\nsignal 9", false, false, true,
         "signal: 9 (SIGKILL)"},
        {"breadcrumbs and annotations set nothing",
         "event breadcrumb\nraw {\"schema\":1,\"session_token\":\"{token}\",\"seq\":2,\"timestamp_ms\":1,"
         "\"kind\":\"crash_annotation\",\"key\":\"k\",\"value\":\"v\"}\nexit 0",
         false, false, false, "exit status: 0"},
        {"another token, another schema, or a seq that does not rise set nothing",
         "event startup_ready 5 " + other +
             "\nraw {\"schema\":2,\"session_token\":\"{token}\",\"seq\":6,\"timestamp_ms\":1,"
             "\"kind\":\"startup_ready\"}\nevent breadcrumb 7\nevent clean_shutdown 7\n"
             "event request_manage_after_exit 3\nraw not json\nexit 1",
         false, false, false, "exit status: 1"},
    };
    for (const auto& c : cases) {
        GameLaunch launch;
        const GameRunOutcome outcome = launch.run(c.actions);
        EXPECT_EQ(outcome.startup_ready, c.ready) << c.name;
        EXPECT_EQ(outcome.clean_shutdown, c.clean) << c.name;
        EXPECT_EQ(outcome.manage_requested, c.manage) << c.name;
        EXPECT_EQ(wait_status_text(outcome.status), c.exit_status) << c.name;

        const auto lines = launch.lifecycle_lines();
        // Only one StartupReady line is written, even when the game reports ready twice.
        ASSERT_EQ(kinds_of(lines), c.ready ? kWithReady : kWithoutReady) << c.name;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto& line = lines[i];
            // The counter starts at 0, so lines are numbered 1, 2, 3 and onward.
            EXPECT_EQ(line.seq, i + 1) << c.name;
            EXPECT_EQ(line.session_id, launch.session().info.session_id);
            EXPECT_EQ(line.game_id, "game-1");
            EXPECT_EQ(line.build_id, "build-7");
            // process_id is absent only on SessionCreated, and exit_status is present only on
            // ProcessExited.
            EXPECT_EQ(line.process_id.has_value(), line.kind != K::SessionCreated) << c.name;
            if (line.process_id) {
                EXPECT_EQ(*line.process_id, launch.pid()) << c.name;
            }
            EXPECT_EQ(line.exit_status.has_value(), line.kind == K::ProcessExited) << c.name;
            if (line.kind == K::StartupReady) {
                EXPECT_TRUE(line.startup_ready);
            }
        }
        EXPECT_EQ(lines.back().exit_status, c.exit_status) << c.name;
        EXPECT_EQ(lines.back().startup_ready, c.ready) << c.name;
        EXPECT_EQ(lines.back().clean_shutdown, c.clean) << c.name;
        // The counter ends equal to the line count, so each record advanced it by exactly one.
        EXPECT_EQ(launch.counter, lines.size()) << c.name;
    }
}

TEST(SuperviseGame, ReadyAndCleanSeenInOneScanGoTogether) {
    GameLaunch launch;
    // The game wrote both before its first scan.
    const std::string token = launch.session().info.session_token;
    // Written before the spawn, so the event file already holds both events at supervision's first
    // scan.
    test::write_file(launch.session().directory / "events.jsonl",
                     R"({"schema":1,"session_token":")" + token +
                         R"(","seq":1,"timestamp_ms":1,"kind":"startup_ready"})" "\n"
                         R"({"schema":1,"session_token":")" + token +
                         R"(","seq":2,"timestamp_ms":2,"kind":"clean_shutdown"})" "\n");
    const GameRunOutcome outcome = launch.run("sleep 100\nexit 0");
    EXPECT_TRUE(outcome.startup_ready);
    EXPECT_TRUE(outcome.clean_shutdown);
    const auto lines = launch.lifecycle_lines();
    ASSERT_EQ(kinds_of(lines), kWithReady);
    // lines[2] is the StartupReady line. It already carries clean_shutdown because both flags were
    // set in the same scan before it was written.
    EXPECT_TRUE(lines[2].clean_shutdown);
}

TEST(SuperviseGame, StartupReadyIsRecordedWhileTheGameRuns) {
    GameLaunch launch;
    const auto go = launch.tmp() / "go";
    // Lets the game exit only once its startup is on record (or after 20 s).
    std::atomic<bool> seen_while_running{false};
    // The game blocks on wait_for until go exists. If ready were recorded only after exit, the
    // watcher would wait out its 20 s, write go anyway and leave the flag false.
    std::thread watcher([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (test::read_file_text(launch.lifecycle_path()).find("\"kind\":\"startup_ready\"") !=
                std::string::npos) {
                seen_while_running = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        test::write_file(go, "");
    });
    const GameRunOutcome outcome = launch.run("event startup_ready\nwait_for " + go.string() + "\nexit 0");
    watcher.join();
    EXPECT_TRUE(seen_while_running);
    EXPECT_EQ(wait_status_text(outcome.status), "exit status: 0");
    EXPECT_EQ(kinds_of(launch.lifecycle_lines()), kWithReady);
}

// With no lifecycle file the flags still come from the event file, but the counter stays at 0 and
// the file stays empty.
TEST(SuperviseGame, WithoutALifecycleFileNothingIsRecorded) {
    GameLaunch launch;
    launch.lifecycle_file().reset();
    const GameRunOutcome outcome = launch.run("event startup_ready\nevent request_manage_after_exit\nexit 0");
    EXPECT_TRUE(outcome.startup_ready);
    EXPECT_TRUE(outcome.manage_requested);
    EXPECT_EQ(launch.counter, 0u);
    EXPECT_EQ(test::read_file_text(launch.lifecycle_path()), "");
}

// The game deletes its event file and keeps running, and supervision returns not-found for that
// file. The test must then kill and reap the child itself.
TEST(SuperviseGame, EventFileRemovedWhileRunningEndsTheSupervision) {
    GameLaunch launch;
    ChildProcess game = launch.start("delete_events\nsleep 5000\nexit 0");
    auto outcome = supervise_game(game, launch.session(), launch.lifecycle_file(), launch.counter);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(is_not_found(outcome.error()));
    EXPECT_EQ(outcome.error().path, launch.session().directory / "events.jsonl");
    ASSERT_TRUE(game.kill());
    ASSERT_TRUE(game.wait());
}

// A scan only ever sets flags. A preset clean_shutdown survives a scan of the empty event file,
// and a failed scan on a missing directory leaves every preset flag as it was.
TEST(ScanGameEvents, FlagsStaySetAndErrorsLeaveThemAlone) {
    GameLaunch launch;
    GameSignals signals;
    signals.clean_shutdown = true;
    ASSERT_TRUE(scan_game_events(launch.session().directory, launch.session().info.session_token, signals));
    EXPECT_TRUE(signals.clean_shutdown);
    EXPECT_FALSE(signals.startup_ready);

    signals.manage_requested = true;
    auto missing = scan_game_events(launch.tmp() / "nowhere", launch.session().info.session_token, signals);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_not_found(missing.error()));
    EXPECT_TRUE(signals.clean_shutdown);
    EXPECT_TRUE(signals.manage_requested);
    EXPECT_FALSE(signals.startup_ready);
}

// The scan sets a flag for exactly the events the event reader takes.
TEST(ScanGameEvents, OnlyTakenEventsSetFlags) {
    const std::string token = "5a1d3c7e-0b2f-4e8a-9c6d-1f2e3d4c5b6a";
    // Builds one object-form event line. An empty line_token means the session token.
    const auto line = [&](int seq, std::string_view kind, std::string_view line_token = {}) {
        return R"({"schema":1,"session_token":")" + std::string(line_token.empty() ? token : line_token) +
               R"(","seq":)" + std::to_string(seq) + R"(,"timestamp_ms":1,"kind":")" + std::string(kind) + "\"}\n";
    };
    // In "seq not rising" the breadcrumb at 5 is taken, then startup_ready at 5 and clean_shutdown
    // at 4 do not rise, while the manage request at 6 does. "unusual forms" uses a 9-element
    // array, a kind written as a one-key map, reordered fields and an escaped character in the
    // token.
    struct Case {
        const char* name;
        std::string content;
        bool ready, clean, manage;
    } cases[] = {
        {"all three", line(1, "startup_ready") + line(2, "clean_shutdown") + line(3, "request_manage_after_exit"),
         true, true, true},
        {"another token", line(1, "startup_ready", kOtherToken), false, false, false},
        {"seq not rising", line(5, "breadcrumb") + line(5, "startup_ready") + line(4, "clean_shutdown") +
                               line(6, "request_manage_after_exit"),
         false, false, true},
        {"crash data only", line(1, "breadcrumb") + line(2, "crash_annotation"), false, false, false},
        {"unusual forms", "[1,\"" + token + "\",1,5,\"startup_ready\",null,null,null,null]\n" +
                              R"({"kind":{"clean_shutdown":null},"seq":2,"timestamp_ms":1,"schema":1,)" +
                              R"("session_token":"\u0035a1d3c7e-0b2f-4e8a-9c6d-1f2e3d4c5b6a"})" + "\n",
         true, true, false},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        test::write_file(tmp / "events.jsonl", c.content);
        GameSignals signals;
        ASSERT_TRUE(scan_game_events(tmp.path(), token, signals)) << c.name;
        EXPECT_EQ(signals.startup_ready, c.ready) << c.name;
        EXPECT_EQ(signals.clean_shutdown, c.clean) << c.name;
        EXPECT_EQ(signals.manage_requested, c.manage) << c.name;
        // A scan alone never sets startup_ready_recorded, even when it takes startup_ready.
        EXPECT_FALSE(signals.startup_ready_recorded) << c.name;
    }

    // A read that fails after taking events sets none of their flags (the
    // bad byte lies beyond the first read, after the events were taken).
    TempDir tmp;
    std::string content = line(1, "startup_ready") + line(2, "clean_shutdown");
    // Breadcrumbs pad the content to at least 24576 bytes before the bad byte is appended.
    for (int seq = 3; content.size() < 3 * 8192; ++seq) content += line(seq, "breadcrumb");
    test::write_file(tmp / "events.jsonl", content + "\xff\n");
    GameSignals signals;
    signals.manage_requested = true;
    auto failed = scan_game_events(tmp.path(), token, signals);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "stream did not contain valid UTF-8");
    EXPECT_FALSE(signals.startup_ready);
    EXPECT_FALSE(signals.clean_shutdown);
    // The preset manage flag survives, while ready and clean from events already taken are
    // dropped. Flags reach signals only from a read that succeeds in full.
    EXPECT_TRUE(signals.manage_requested);
}

// The counter is advanced even though the append fails, and the absent file is not created.
TEST(RecordLifecycleEvent, CounterAdvancesEvenWhenTheAppendFailsAndStopsAtTheTop) {
    GameLaunch launch;
    std::optional<std::filesystem::path> missing = launch.tmp() / "absent.jsonl";
    std::uint64_t counter = 0;
    auto failed = record_lifecycle_event(missing, counter, K::SessionCreated, launch.session(), std::nullopt,
                                         std::nullopt, false, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().path, *missing);
    EXPECT_EQ(counter, 1u);
    EXPECT_FALSE(std::filesystem::exists(*missing));

    // Starting at the maximum, both appends succeed and both carry seq max. The counter saturates
    // instead of wrapping to 0.
    launch.counter = std::numeric_limits<std::uint64_t>::max();
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(launch.record(K::ProcessStarted, 7, std::nullopt, false, false));
    }
    EXPECT_EQ(launch.counter, std::numeric_limits<std::uint64_t>::max());
    for (const auto& line : launch.lifecycle_lines()) {
        EXPECT_EQ(line.seq, std::numeric_limits<std::uint64_t>::max());
    }
}

// unix_millis is read between two system_clock readings in milliseconds, so it must lie between
// them.
TEST(UnixMillis, FollowsTheRealTimeClock) {
    const auto ms = [] {
        return static_cast<u128>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
    };
    const u128 before = ms();
    const u128 now = unix_millis();
    const u128 after = ms();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

}  // namespace
}  // namespace ostrune
