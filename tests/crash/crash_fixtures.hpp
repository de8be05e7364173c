/*
 * Shared helpers for the crash queue tests: they create a real session under a data directory,
 * append event lines to its events file the way a running game would, and place report records in
 * a queue directly. `EventWriter` copies the events path and session token when it is built, so
 * lines written after a token change need a new writer. `put_report` writes through
 * `write_json_atomic`, so hand-placed records have the same format the queue reads back.
 * `report_files` lists what the queue counts as present.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/crash/crash_queue.hpp"
#include "core/session/session.hpp"
#include "core/store/json_file.hpp"
#include "tests/support/test_support.hpp"

namespace ostrune::test {

// On failure this records a non-fatal test failure and returns an empty Session, so the calling
// test goes on and fails at its next step. Sessions are created under data_dir/"sessions".
inline Session make_crash_session(const std::filesystem::path& data_dir, std::string_view game_id = "game-1",
                                  std::string_view build_id = "build-7", std::string_view launch_mode = "direct") {
    auto session = create_session(data_dir / "sessions", game_id, build_id, launch_mode, false, "none");
    EXPECT_TRUE(session) << format_core_error(session.error());
    return session ? *session : Session{};
}

// The game's side of the event file: one JSON line appended per call, with
// the session's token and a rising sequence number.
class EventWriter {
public:
    // The token is copied now, so changing `session.info` later has no effect on this writer.
    explicit EventWriter(const Session& session)
        : path_(session.directory / "events.jsonl"), token_(session.info.session_token) {}

    // Category and message are each left out when absent, never written as null.
    void breadcrumb(std::uint64_t timestamp_ms, const std::optional<std::string>& category,
                    const std::optional<std::string>& message) {
        append("\"timestamp_ms\":" + std::to_string(timestamp_ms) + ",\"kind\":\"breadcrumb\"" +
               member("category", category) + member("message", message));
    }
    void annotation(const std::optional<std::string>& key, const std::optional<std::string>& value) {
        // A key or a value may be absent, so a test can write incomplete annotations; the
        // timestamp is always 1.
        append("\"timestamp_ms\":1,\"kind\":\"crash_annotation\"" + member("key", key) + member("value", value));
    }
    void kind(const std::string& kind) { append("\"timestamp_ms\":1,\"kind\":\"" + kind + "\""); }

private:
    static std::string member(const char* name, const std::optional<std::string>& value) {
        // An empty optional adds nothing, so the field is missing from the line rather than
        // present and empty.
        return value ? ",\"" + std::string(name) + "\":\"" + *value + "\"" : "";
    }
    void append(const std::string& rest) {
        // The file is opened in append mode on every call, so lines from several writers pile up
        // in one file. Each writer counts `seq_` on its own, from 1.
        std::ofstream out(path_, std::ios::app | std::ios::binary);
        out << "{\"schema\":1,\"session_token\":\"" << token_ << "\",\"seq\":" << ++seq_ << "," << rest << "}\n";
    }

    std::filesystem::path path_;
    std::string token_;
    std::uint64_t seq_ = 0;
};

// A report record placed in the queue by hand, as a reviewer or an earlier run left it.
inline void put_report(const std::filesystem::path& queue_dir, const std::string& id, std::uint64_t dump_size,
                       CrashReportState state = CrashReportState::PendingReview) {
    // Only the id, dump size and state vary; `dump_path` follows the "dumps/<id>.dmp" form of real
    // reports. No dump file is written, because the capacity checks read only the record.
    CrashReport report;
    report.report_id = id;
    report.game_id = "g";
    report.build_id = "b";
    report.session_id = "s";
    report.created_unix = 1700000000;
    report.dump_path = "dumps/" + id + ".dmp";
    report.dump_size = dump_size;
    report.state = state;
    auto written = write_json_atomic(queue_dir / "reports" / (id + ".json"), report);
    // An ASSERT failing here returns only from this helper, so the calling test keeps running.
    ASSERT_TRUE(written) << format_core_error(written.error());
}

inline std::vector<std::string> report_files(const std::filesystem::path& queue_dir) {
    // A queue whose reports directory was never created gives an empty list instead of a listing
    // error.
    if (!std::filesystem::exists(queue_dir / "reports")) return {};
    return list_dir(queue_dir / "reports");
}

}  // namespace ostrune::test
