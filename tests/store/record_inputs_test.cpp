// The input rules of the JSON layer, seen through every kind of record and
// file that the system reads.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/install_plan.hpp"
#include "core/crash/crash_queue.hpp"
#include "core/installer/installation_files.hpp"
#include "core/launcher_update/core_health.hpp"
#include "core/launcher_update/launcher_pointer.hpp"
#include "core/launcher_update/pending_update.hpp"
#include "core/launcher_update/startup_confirmations.hpp"
#include "core/manifest/payload_manifest.hpp"
#include "core/session/crashpad_plan.hpp"
#include "core/session/event_line.hpp"
#include "core/session/session.hpp"
#include "core/session/session_events.hpp"
#include "core/store/json_file.hpp"
#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::TempDir;
using test::write_file;

// Builds the value that Record-mode parsing produces for a number past the double range, carrying
// its text unchanged.
JsonValue out_of_range(const std::string& text) {
    return JsonValue(JsonValue::Number{JsonValue::Number::Kind::OutOfRange, 0, text});
}

// value() throws if the dump fails, which ends the test with an error instead of comparing an
// empty string.
std::string compact(const JsonValue& document) { return dump_json(document, false).value(); }

// A record of every field's default, written as the system writes it; the
// same text with the number under ignored keys (first, nested, last); and the
// number given to the record's first numeric field.
struct Texts {
    std::string plain;
    std::string ignored;
    std::string in_field;
};

template <class T>
Texts texts_of(const std::string& number) {
    // The default-constructed record serialised by to_json; T must be default-constructible and
    // serialisable.
    const JsonValue plain = to_json(T{}).value();
    JsonValue ignored = JsonValue::object();
    // "huge" is set before the record's own keys are copied and "last" after them, and "extra"
    // buries the number in an object inside an array. These keys name no field of the record.
    ignored.set("huge", out_of_range(number));
    for (const auto& [key, value] : plain.as_object()) ignored.set(key, value);
    ignored.set("extra", JsonValue(JsonValue::Array{JsonValue(JsonValue::Object{{"deep", out_of_range(number)}})}));
    ignored.set("last", out_of_range(number));
    JsonValue in_field = plain;
    // Only the first numeric member is replaced. If T had no numeric member, in_field would equal
    // plain and the check would report "field took it", failing the test.
    for (auto& [key, value] : in_field.as_object()) {
        if (value.is_number()) {
            value = out_of_range(number);
            break;
        }
    }
    return {compact(plain), compact(ignored), compact(in_field)};
}

template <class T>
std::function<std::string(const std::string&)> record_kind() {
    // Returns the first thing that went wrong as text. The expected result is the parser's
    // overflow error from the in-field text, which can be reached only after plain and ignored
    // both parsed and matched.
    return [](const std::string& number) -> std::string {
        const Texts texts = texts_of<T>(number);
        const auto plain = parse_record<T>(texts.plain);
        const auto ignored = parse_record<T>(texts.ignored);
        if (!plain) return "plain record refused: " + plain.error();
        if (!ignored) return "ignored key refused: " + ignored.error();
        // The two records are compared through their JSON forms, so the extra keys must leave no
        // trace in what was read.
        if (to_json(*ignored) != to_json(*plain)) return "read differently";
        const auto in_field = parse_record<T>(texts.in_field);
        return in_field ? "field took it" : in_field.error();
    };
}

TEST(RecordInputs, HugeNumbersUnderIgnoredKeysAreIgnoredInEveryRecordReadFromText) {
    const struct {
        const char* kind;
        std::function<std::string(const std::string&)> check;
    } kinds[] = {
        {"launcher pointer", record_kind<ActiveLauncher>()},
        {"health file", record_kind<LauncherCoreHealth>()},
        {"startup confirmations", record_kind<LauncherStartupConfirmations>()},
        {"pending update", record_kind<PendingLauncherUpdate>()},
        {"transaction journal", record_kind<InstallTransactionJournal>()},
        {"payload manifest", record_kind<PayloadManifest>()},
        {"install plan", record_kind<ShortcutInstallPlan>()},
        {"session record", record_kind<SessionInfo>()},
        {"crashpad handler plan", record_kind<CrashpadHandlerPlan>()},
        {"crash report", record_kind<CrashReport>()},
        {"event line", [](const std::string& number) -> std::string {
             SessionEvent event;
             // A non-default token, so the line that is read back must carry this value to compare
             // equal.
             event.session_token = "t";
             JsonValue line = to_json(event).value();
             line.set("huge", out_of_range(number));
             const auto read = parse_session_event_line(compact(line));
             if (!read || *read != event) return "ignored key refused";
             // seq is a real field of the line, so replacing it must make the line reader refuse
             // the line. parse_record then supplies the error text that is compared below.
             line.set("seq", out_of_range(number));
             if (parse_session_event_line(compact(line))) return "field took it";
             const auto in_field = parse_record<SessionEvent>(compact(line));
             return in_field ? "field took it" : in_field.error();
         }},
    };
    // A 9 followed by 399 zeros, which is 9e399, written without an exponent.
    const std::string digits400 = "9" + std::string(399, '0');
    // 2E+308 is just past the largest double, so it tests the boundary.
    for (const std::string& number : {"1e400"s, "-1e400"s, "1e309"s, "2E+308"s, digits400, "-" + digits400}) {
        for (const auto& kind : kinds) {
            // Ignored where a key names no field; anywhere else the error it always was.
            EXPECT_EQ(kind.check(number), "number overflow parsing '" + number + "'") << kind.kind << ", " << number;
        }
    }
}

// A small event file that holds `line` between two valid lines.
std::string events_around(const std::string& line) {
    const auto event = [](int seq) {
        return R"({"schema":1,"session_token":"tok","seq":)" + std::to_string(seq) +
               R"(,"timestamp_ms":1,"kind":"breadcrumb","category":"c","message":"m"})";
    };
    return event(1) + "\n" + line + "\n" + event(3) + "\n";
}

// Reports the error kind and the path relative to the temporary directory, so the expected strings
// do not depend on where TempDir lives.
std::string error_at(const CoreError& error, const fs::path& dir) {
    return (error.kind == CoreError::Kind::Json ? "Json at " : "other at ") +
           error.path.lexically_relative(dir).string();
}

TEST(RecordInputs, NulAndByteOrderMarkMakeEveryFileAndLineInvalid) {
    const struct {
        const char* what;
        std::string valid;
        // The outcome of reading `content` in the file's place below `dir`.
        std::function<std::string(const fs::path& dir, const std::string& content)> read;
        std::string when_valid;
        std::string when_faulty;
    } files[] = {
        {"state file, with a valid backup", R"({"from":"file"})",
         [](const fs::path& dir, const std::string& content) {
             write_file(dir / "state.json", content);
             write_file(dir / "state.json.bak", R"({"from":"backup"})");
             // A faulty main file falls back to the backup, so the result names "backup" instead
             // of an error.
             auto read = read_json_with_backup(dir / "state.json");
             return read ? read->find("from")->as_string() : error_at(read.error(), dir);
         },
         "file", "backup"},
        {"launcher pointer", R"({"schema":1,"active_version":"2.4.1","executable_path":"launcher-versions/2.4.1/x"})",
         [](const fs::path& dir, const std::string& content) {
             write_file(dir / "active-launcher.json", content);
             auto read = read_active_launcher(dir, dir / "active-launcher.json");
             return read ? "ok"s : error_at(read.error(), dir);
         },
         "ok", "Json at active-launcher.json"},
        {"active.json", R"({"schema":1,"active_build_id":"b1"})",
         [](const fs::path& dir, const std::string& content) {
             write_file(dir / "active.json", content);
             auto read = read_active_build(dir);
             return read ? "ok"s : error_at(read.error(), dir);
         },
         "ok", "Json at active.json"},
        {"health file", R"({"schema":1,"status":"ready","pid":7,"ready_unix":1})",
         [](const fs::path& dir, const std::string& content) {
             write_file(dir / "h.json", content);
             auto read = read_core_health(dir / "h.json");
             return read ? "ok"s : error_at(read.error(), dir);
         },
         "ok", "Json at h.json"},
        {"crash report in the queue", compact(to_json(CrashReport{}).value()),
         [](const fs::path& dir, const std::string& content) {
             write_file(dir / "reports" / "r.json", content);
             // Reads every report under dir/reports through the capacity check, so a faulty report
             // surfaces as a Json error on its path.
             auto checked = check_crash_queue_capacity(dir, 0);
             return checked ? "ok"s : error_at(checked.error(), dir);
         },
         "ok", "Json at reports/r.json"},
        {"event line", R"({"schema":1,"session_token":"tok","seq":2,"timestamp_ms":1,"kind":"breadcrumb"})",
         [](const fs::path& dir, const std::string& content) {
             write_file(dir / "events.jsonl", events_around(content));
             auto events = read_session_events(dir, "tok");
             // Only an error for the whole file returns early. A faulty middle line is dropped,
             // and the sequence numbers show which lines survived.
             if (!events) return error_at(events.error(), dir);
             std::string seqs;
             for (const SessionEvent& event : *events) seqs += std::to_string(event.seq);
             return seqs;
         },
         "123", "13"},
    };
    const struct {
        const char* what;
        std::function<std::string(const std::string&)> apply;
    } faults[] = {
        {"NUL and more after the document", [](const std::string& valid) { return valid + "\0{}"s; }},
        {"NUL as the last byte", [](const std::string& valid) { return valid + "\0"s; }},
        {"NUL in white space before it", [](const std::string& valid) { return " \0"s + valid; }},
        {"leading byte-order mark", [](const std::string& valid) { return "\xEF\xBB\xBF" + valid; }},
    };
    for (const auto& file : files) {
        // Each read gets a fresh directory, so files written by one case cannot satisfy or spoil
        // another.
        TempDir valid_dir;
        // The unaltered text must read cleanly first. Otherwise the fault cases below would prove
        // nothing.
        EXPECT_EQ(file.read(valid_dir.path(), file.valid), file.when_valid) << file.what;
        for (const auto& fault : faults) {
            TempDir dir;
            EXPECT_EQ(file.read(dir.path(), fault.apply(file.valid)), file.when_faulty)
                << file.what << ", " << fault.what;
        }
    }
}

}  // namespace
}  // namespace ostrune
