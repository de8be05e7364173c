/*
 * Tests append_lifecycle_event, which writes one LaunchLifecycleEvent as a compact JSON line and
 * appends it to a file that must already exist. The event helper builds a fixed event that each
 * test then varies. The tests pin the exact key order and text, show that a missing file is an
 * error and is never created, and that FIFOs and devices are refused with an I/O error without
 * blocking. They also check the 64 KiB limit on the JSON text, and that text which is not UTF-8
 * fails as a JSON error with nothing written.
 */
#include "core/session/lifecycle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

using test::TempDir;

// Fixed seq, timestamp and ids let the expected text be spelled out; process_id and exit_status
// are left unset, so they are omitted from the line.
LaunchLifecycleEvent event(LaunchLifecycleKind kind) {
    LaunchLifecycleEvent e;
    e.seq = 1;
    e.timestamp_ms = 1700000000123;
    e.kind = kind;
    e.session_id = "sid";
    e.game_id = "game";
    e.build_id = "b1";
    return e;
}

TEST(AppendLifecycleEvent, CompactLinesInKeyOrderAppended) {
    TempDir tmp;
    const auto file = tmp / "lifecycle.jsonl";
    // A last line without its line feed gets the next text right after it.
    test::write_file(file, "earlier\nno line feed");

    ASSERT_TRUE(append_lifecycle_event(file, event(LaunchLifecycleKind::SessionCreated)));
    LaunchLifecycleEvent exited = event(LaunchLifecycleKind::ProcessExited);
    exited.seq = 4;
    // Setting every bit gives the u128 maximum, 2^128-1, which the expected text spells out in
    // full, so the writer must print the number without narrowing it.
    exited.timestamp_ms = ~static_cast<u128>(0);
    exited.process_id = 4242;
    exited.exit_status = "signal: 9 (SIGKILL)";
    exited.startup_ready = true;
    ASSERT_TRUE(append_lifecycle_event(file, exited));

    // The first appended line follows the unterminated text directly. Keys come in a fixed order,
    // unset optional keys are omitted, and each appended line ends in a line feed.
    EXPECT_EQ(test::read_file_text(file),
              "earlier\nno line feed"
              R"({"schema":1,"seq":1,"timestamp_ms":1700000000123,"kind":"session_created","session_id":"sid",)"
              R"("game_id":"game","build_id":"b1","startup_ready":false,"clean_shutdown":false})"
              "\n"
              R"({"schema":1,"seq":4,"timestamp_ms":340282366920938463463374607431768211455,"kind":"process_exited",)"
              R"("session_id":"sid","game_id":"game","build_id":"b1","process_id":4242,)"
              R"x("exit_status":"signal: 9 (SIGKILL)","startup_ready":true,"clean_shutdown":false})x"
              "\n");
}

TEST(AppendLifecycleEvent, MissingFileIsNeverCreated) {
    TempDir tmp;
    auto result = append_lifecycle_event(tmp / "absent.jsonl", event(LaunchLifecycleKind::SessionCreated));
    ASSERT_FALSE(result);
    EXPECT_TRUE(is_not_found(result.error()));
    EXPECT_EQ(result.error().path, tmp / "absent.jsonl");
    EXPECT_FALSE(std::filesystem::exists(tmp / "absent.jsonl"));
}

// The caller names the file; a pipe there must neither hold the launch (no
// reader: the open would wait) nor take the line (a reader: not a file).
TEST(AppendLifecycleEvent, AFileThatIsNotRegularIsRefusedWithoutWaiting) {
    TempDir tmp;
    // One FIFO has no reader, so a blocking write-only open of it would wait forever; the other
    // has a non-blocking reader attached. /dev/null, reached through a symlink, is a character
    // device.
    ASSERT_EQ(::mkfifo((tmp / "no-reader").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((tmp / "read").c_str(), 0600), 0);
    const int reader = ::open((tmp / "read").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::filesystem::create_symlink("/dev/null", tmp / "device");
    struct Case {
        const char* name;
        std::string error;
    } cases[] = {
        {"no-reader", "No such device or address (os error 6)"},
        {"read", "Invalid argument (os error 22)"},
        {"device", "Invalid argument (os error 22)"},
    };
    for (const auto& c : cases) {
        const auto file = tmp / c.name;
        // run_bounded wraps the call so that a blocking open on a FIFO cannot hang the test.
        const std::string outcome = test::run_bounded([&] {
            auto appended = append_lifecycle_event(file, event(LaunchLifecycleKind::SessionCreated));
            return appended ? std::string("appended") : format_core_error(appended.error());
        });
        // ENXIO (6) is what a non-blocking write-only open of a FIFO with no reader returns; the
        // other two files open but are refused, reported as EINVAL (22).
        EXPECT_EQ(outcome, "I/O error at " + file.native() + ": " + c.error) << c.name;
    }
    // Nothing went down the pipe: no data, and no writer left.
    char byte = 0;
    // read returning 0 means end of file: no byte was written and no writer is left holding the
    // FIFO open.
    EXPECT_EQ(::read(reader, &byte, 1), 0);
    ::close(reader);
}

TEST(AppendLifecycleEvent, SizeLimitIsOnTheJsonText) {
    // base is the size of the compact JSON without padding. Adding length - base bytes of 'g'
    // (which needs no escaping) to game_id makes the JSON exactly 65536 or 65537 bytes. The limit
    // applies to the JSON before its line feed, so 65536 passes and the file then holds 65537
    // bytes.
    const std::size_t base = dump_json(*to_json(event(LaunchLifecycleKind::StartupReady)), false)->size();
    for (const std::size_t length : {std::size_t{65536}, std::size_t{65537}}) {
        TempDir tmp;
        const auto file = tmp / "lifecycle.jsonl";
        test::write_file(file, "");
        LaunchLifecycleEvent big = event(LaunchLifecycleKind::StartupReady);
        big.game_id += std::string(length - base, 'g');
        auto result = append_lifecycle_event(file, big);
        if (length == 65536) {
            ASSERT_TRUE(result) << format_core_error(result.error());
            const std::string text = test::read_file_text(file);
            EXPECT_EQ(text.size(), 65537u);
            EXPECT_EQ(text.back(), '\n');
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(format_core_error(result.error()), "invalid state: launch lifecycle event exceeds 64 KiB");
            EXPECT_EQ(test::read_file_text(file), "");
        }
    }
}

// The invalid byte is rejected while serialising, before anything is written, and the error
// carries the file's path.
TEST(AppendLifecycleEvent, TextThatIsNotUtf8IsAJsonErrorAtTheFile) {
    TempDir tmp;
    const auto file = tmp / "lifecycle.jsonl";
    test::write_file(file, "");
    LaunchLifecycleEvent bad = event(LaunchLifecycleKind::SessionCreated);
    bad.game_id = "g\xff";
    auto result = append_lifecycle_event(file, bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CoreError::Kind::Json);
    EXPECT_EQ(result.error().path, file);
    EXPECT_EQ(test::read_file_text(file), "");
}

}  // namespace
}  // namespace ostrune
