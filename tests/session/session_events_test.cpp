/*
 * Tests read_session_events, which reads <dir>/events.jsonl and keeps the events for one session
 * token, and the line parsers behind it. Bad lines are skipped rather than failing the read: other
 * tokens or schemas, malformed JSON, unknown kinds, over-long lines and a seq that does not rise.
 * Invalid UTF-8 anywhere in the file, however, fails the whole read as an I/O error.
 * parse_plain_session_event_line is a fast path for common lines, and parse_session_event_line
 * must agree with the generic parse_record<SessionEvent> on every input.
 */
#include "core/session/session_events.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/session/event_line.hpp"
#include "core/store/record_stream.hpp"
#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

using test::TempDir;

// The reader compares the token exactly; kOther is a second token in the same form, used to show
// that lines of other sessions are ignored.
constexpr std::string_view kToken = "5a1d3c7e-0b2f-4e8a-9c6d-1f2e3d4c5b6a";
constexpr std::string_view kOther = "00000000-0000-4000-8000-000000000000";

// Builds a compact line with the five required fields in a fixed order; varying kind, token or
// schema gives lines that should be skipped.
std::string line(std::uint64_t seq, std::string_view kind = "breadcrumb", std::string_view token = kToken,
                 int schema = 1) {
    return R"({"schema":)" + std::to_string(schema) + R"(,"session_token":")" + std::string(token) +
           R"(","seq":)" + std::to_string(seq) + R"(,"timestamp_ms":1700000000000,"kind":")" + std::string(kind) +
           "\"}";
}

// A valid event line of exactly `length` bytes, padded in a key that is not a field.
std::string line_of_length(std::uint64_t seq, std::size_t length) {
    // Removes the closing brace, adds an empty pad string of n bytes ending in two quotes, then
    // inserts length - n - 1 x's before the last quote and puts the brace back, for exactly length
    // bytes. length must exceed the padded base line, or the unsigned count wraps around.
    std::string text = line(seq);
    text.pop_back();
    text += R"(,"pad":"")";
    text.insert(text.size() - 1, length - text.size() - 1, 'x');
    text += "}";
    return text;
}

// Each call writes a fresh events.jsonl into its own temporary directory and reads it back with
// kToken.
Result<std::vector<SessionEvent>> read_events(const std::string& content) {
    TempDir tmp;
    test::write_file(tmp / "events.jsonl", content);
    return read_session_events(tmp.path(), kToken);
}

// Returns the seq of each event taken; a failed read is recorded as a test failure and gives an
// empty list.
std::vector<std::uint64_t> seqs_of(const std::string& content) {
    auto events = read_events(content);
    EXPECT_TRUE(events) << format_core_error(events.error());
    std::vector<std::uint64_t> seqs;
    if (events) {
        for (const auto& e : *events) seqs.push_back(e.seq);
    }
    return seqs;
}

// A seq must be above the last one taken, and a skipped line does not reset this: 1, 2, 2, 5, 3, 6
// gives 1, 2, 5, 6, and the first may be 0. Lines up to 65536 bytes, not counting CR or LF, are
// parsed; longer ones are skipped without disturbing later lines. Array forms, escaped tokens and
// numbers out of range are also covered.
TEST(ReadSessionEvents, FilterAndLineRules) {
    const std::string big_ok = line_of_length(2, 65536);
    const std::string big_skip = line_of_length(2, 65537);
    ASSERT_EQ(big_ok.size(), 65536u);
    ASSERT_EQ(big_skip.size(), 65537u);
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::uint64_t> seqs;
    } cases[] = {
        {"empty file", "", {}},
        {"seq must rise strictly",
         line(1) + "\n" + line(2) + "\n" + line(2) + "\n" + line(5) + "\n" + line(3) + "\n" + line(6) + "\n",
         {1, 2, 5, 6}},
        {"the first taken may be 0", line(0) + "\n" + line(0) + "\n" + line(1) + "\n", {0, 1}},
        {"another token neither counts nor blocks", line(5, "breadcrumb", kOther) + "\n" + line(1) + "\n", {1}},
        {"another schema neither counts nor blocks", line(5, "breadcrumb", kToken, 2) + "\n" + line(1) + "\n", {1}},
        {"a token that only starts the same is another token",
         line(1, "breadcrumb", std::string(kToken) + "x") + "\n" + line(2, "breadcrumb", kToken.substr(0, 35)) +
             "\n",
         {}},
        {"CRLF and a last line without line feed", line(1) + "\r\n" + line(2) + "\r\n" + line(3), {1, 2, 3}},
        {"whitespace around the object", " \t" + line(1) + " \r\n\n" + line(2) + "\n", {1, 2}},
        {"65536 bytes parsed, 65537 skipped", big_ok + "\n" + big_skip + "\n" + line(3) + "\n", {2, 3}},
        {"65536 bytes before CRLF parsed", big_ok + "\r\n" + line(3) + "\n", {2, 3}},
        {"an over-long line skipped, the next seq 2 still taken", big_skip + "\n" + line(2) + "\n", {2}},
        {"an over-long last line without line feed", line(1) + "\n" + big_skip, {1}},
        {"skipped: not JSON, unknown kind, no timestamp, duplicate key, trailing text",
         line(1) + "\nnot json\n" + line(2, "exploded") + "\n" +
             R"({"schema":1,"session_token":")" + std::string(kToken) + R"(","seq":3,"kind":"breadcrumb"})" +
             "\n" + R"({"schema":1,"schema":1,"session_token":")" + std::string(kToken) +
             R"(","seq":4,"timestamp_ms":1,"kind":"breadcrumb"})" + "\n" + line(5) + " x\n" + line(6) + "\n",
         {1, 6}},
        {"skipped: numbers out of range",
         R"({"schema":4294967297,"session_token":")" + std::string(kToken) +
             R"(","seq":1,"timestamp_ms":1,"kind":"breadcrumb"})" + "\n" + R"({"schema":1,"session_token":")" +
             std::string(kToken) + R"(","seq":18446744073709551616,"timestamp_ms":1,"kind":"breadcrumb"})" +
             "\n" + line(2) + "\n",
         {2}},
        {"array forms of five to eight elements skipped",
         "[1,\"" + std::string(kToken) + "\",1,5,\"startup_ready\"]\n" + "[1,\"" + std::string(kToken) +
             "\",2,5,\"startup_ready\",null]\n" + "[1,\"" + std::string(kToken) +
             "\",3,5,\"breadcrumb\",\"c\",\"m\"]\n" + "[1,\"" + std::string(kToken) +
             "\",4,5,\"crash_annotation\",null,null,\"k\"]\n" + line(5) + "\n",
         {5}},
        {"array form and an escaped token",
         "[1,\"" + std::string(kToken) + "\",1,5,\"startup_ready\",null,null,null,null]\n" +
             R"({"schema":1,"session_token":"\u0035a1d3c7e-0b2f-4e8a-9c6d-1f2e3d4c5b6a","seq":2,)"
             R"("timestamp_ms":1,"kind":"clean_shutdown"})" + "\n",
         {1, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(seqs_of(c.content), c.seqs) << c.name;
    }
}

// 3000 lines with padding of 0 to 12 spaces, then a 20000-byte line that is taken, a 70000-byte
// line that is skipped, and a last line without a line feed.
TEST(ReadSessionEvents, ManyLinesAcrossReadBuffers) {
    std::string content;
    std::vector<std::uint64_t> expected;
    for (std::uint64_t seq = 1; seq <= 3000; ++seq) {
        // Lines of varying length so that line ends fall everywhere in the reads.
        content += line(seq, seq % 7 == 0 ? "startup_ready" : "breadcrumb") + std::string(seq % 13, ' ') + "\n";
        expected.push_back(seq);
    }
    content += line_of_length(3001, 20000) + "\n" + line_of_length(3002, 70000) + "\n" + line(3003);
    expected.push_back(3001);
    expected.push_back(3003);
    EXPECT_EQ(seqs_of(content), expected);
}

// Checks the decoded fields: a timestamp at the u128 maximum, an escaped quote and a UTF-8 en dash
// in the message, unset optional fields left empty, a null value, and a kind written as an object
// with a null payload.
TEST(ReadSessionEvents, FieldsOfTakenEvents) {
    const std::string token(kToken);
    auto events = read_events(
        R"({"schema":1,"session_token":")" + token +
        R"(","seq":1,"timestamp_ms":340282366920938463463374607431768211455,"kind":"breadcrumb",)"
        R"("category":"ui","message":"opened \"map\" – ok"})" "\n"
        R"({"schema":1,"session_token":")" + token + R"(","seq":2,"timestamp_ms":2,"kind":"breadcrumb"})" "\n"
        R"({"schema":1,"session_token":")" + token +
        R"(","seq":3,"timestamp_ms":3,"kind":"crash_annotation","key":"gpu","value":null,"category":"x"})" "\n"
        R"({"schema":1,"session_token":")" + token +
        R"(","seq":4,"timestamp_ms":4,"kind":{"request_manage_after_exit":null}})" "\n");
    ASSERT_TRUE(events) << format_core_error(events.error());
    ASSERT_EQ(events->size(), 4u);
    const auto& crumb = (*events)[0];
    EXPECT_EQ(crumb.timestamp_ms, ~static_cast<u128>(0));
    EXPECT_EQ(crumb.kind, SessionEventKind::Breadcrumb);
    EXPECT_EQ(crumb.category, "ui");
    EXPECT_EQ(crumb.message, "opened \"map\" \xe2\x80\x93 ok");
    EXPECT_FALSE((*events)[1].category);
    EXPECT_FALSE((*events)[1].message);
    EXPECT_EQ((*events)[2].kind, SessionEventKind::CrashAnnotation);
    EXPECT_EQ((*events)[2].key, "gpu");
    EXPECT_FALSE((*events)[2].value);
    EXPECT_EQ((*events)[3].kind, SessionEventKind::RequestManageAfterExit);
}

// A missing file is a not-found error at events.jsonl. Invalid UTF-8 fails the read as an I/O
// error wherever it occurs: in a later line, inside a line too long to parse, in a multi-byte
// sequence cut off at end of file, or as an encoded surrogate.
TEST(ReadSessionEvents, ErrorsAtTheEventFile) {
    TempDir tmp;
    auto missing = read_session_events(tmp.path(), kToken);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_not_found(missing.error()));
    EXPECT_EQ(missing.error().path, tmp / "events.jsonl");

    const std::string big = line_of_length(9, 70000);
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"invalid byte in a later line", line(1) + "\n" + line(2) + "\n{\"x\":\"\xff\"}\n"},
        {"invalid byte inside an over-long line", big.substr(0, 40000) + "\xc3\x28" + big.substr(40000) + "\n"},
        {"a multi-byte character cut at the end of the file", line(1) + "\n{\"x\":\"\xe2\x82"},
        {"an encoded surrogate", line(1) + "\n\xed\xa0\x80\n"},
    };
    for (const auto& c : cases) {
        auto events = read_events(c.content);
        ASSERT_FALSE(events) << c.name;
        EXPECT_EQ(events.error().kind, CoreError::Kind::Io) << c.name;
        EXPECT_EQ(events.error().path.filename(), "events.jsonl") << c.name;
        EXPECT_EQ(events.error().message, "stream did not contain valid UTF-8") << c.name;
    }
}

// A FIFO in place of the event file would hold every scan, and so the
// launch, for good; it is refused at once like a file that cannot be read.
TEST(ReadSessionEvents, AnEventFileThatIsNotRegularIsIoAtOnce) {
    TempDir tmp;
    ASSERT_EQ(::mkfifo((tmp / "events.jsonl").c_str(), 0600), 0);
    const std::string outcome = test::run_bounded([&] {
        auto events = read_session_events(tmp.path(), kToken);
        return events ? std::string("read") : format_core_error(events.error());
    });
    EXPECT_EQ(outcome, "I/O error at " + (tmp / "events.jsonl").native() + ": Invalid argument (os error 22)");
}

// The quick road for plain lines must agree with the generic record reader on
// every line, and must actually take the usual lines.
TEST(SessionEventLine, QuickRoadAgreesWithTheRecordReader) {
    // head carries the first four fields with seq 7 and timestamp 12, so a test line only needs
    // its kind and any extra keys.
    const std::string t(kToken);
    const std::string head = R"({"schema":1,"session_token":")" + t + R"(","seq":7,"timestamp_ms":12,)";
    const std::vector<std::string> plain = {
        head + R"("kind":"startup_ready"})",
        head + R"("kind":"breadcrumb","category":"net","message":"connected"})",
        head + R"("kind":"crash_annotation","key":"k","value":null,"unknown":true,"n":0,"s":"x","z":null})",
        " {\t" + head.substr(1) + "\"kind\" : \"clean_shutdown\" }\r\n",
        R"({"kind":"breadcrumb","seq":18446744073709551615,"timestamp_ms":0,"session_token":"","schema":4294967295})",
    };
    // Each plain line must be taken by the fast path, including one with spaces, a tab and CRLF
    // around the object and one with maximal values in a different key order.
    for (const auto& text : plain) {
        EXPECT_TRUE(parse_plain_session_event_line(text)) << text;
    }
    std::vector<std::string> lines = plain;
    // Inputs both parsers must judge alike: empty and non-object text, trailing text, a wrong-case
    // kind, duplicate keys, wrong types, escapes, non-ASCII and invalid bytes, nested and
    // malformed values, numbers out of range, a null token and a leading BOM.
    const std::vector<std::string> others = {
             std::string(""), std::string("{}"), std::string("null"), std::string("[1]"),
             head + R"("kind":"breadcrumb"},)", head + R"("kind":"breadcrumb"} {})",
             head + R"("kind":"Breadcrumb"})", head + R"("kind":"breadcrumb","seq":8})",
             head + R"("kind":"breadcrumb","category":5})", head + R"("kind":"breadcrumb","message":"a\nb"})",
             head + R"("kind":"breadcrumb","message":"caf\u00e9"})", head + "\"kind\":\"breadcrumb\",\"message\":\"caf\xc3\xa9\"}",
             head + "\"kind\":\"breadcrumb\",\"message\":\"not utf-8 \xff\"}",
             head + R"("kind":"breadcrumb","extra":[1,{"a":2}]})", head + R"("kind":"breadcrumb","extra":-1.5e3})",
             head + R"("kind":"breadcrumb","extra":01})", head + R"("kind":"breadcrumb","extra":nul})",
             head + "\"kind\":\"breadcrumb\",\"message\":\"tab\there\"}",
             R"({"schema":1.0,"session_token":")" + t + R"(","seq":1,"timestamp_ms":1,"kind":"breadcrumb"})",
             R"({"schema":-1,"session_token":")" + t + R"(","seq":1,"timestamp_ms":1,"kind":"breadcrumb"})",
             R"({"schema":1,"session_token":")" + t + R"(","seq":1e2,"timestamp_ms":1,"kind":"breadcrumb"})",
             R"({"schema":1,"session_token":")" + t +
                 R"(","seq":1,"timestamp_ms":340282366920938463463374607431768211456,"kind":"breadcrumb"})",
             R"({"schema":1,"session_token":null,"seq":1,"timestamp_ms":1,"kind":"breadcrumb"})",
             "\xef\xbb\xbf" + head + R"("kind":"breadcrumb"})",
    };
    lines.insert(lines.end(), others.begin(), others.end());
    // Long texts are scanned eight bytes at a time: a byte that ends the
    // string or leaves the plain form must be seen at any offset.
    for (const std::string special : {"\x01", "\x1f", "\x7f", "\\n", "\\\"", "\xc3\xa9", "\"", ""}) {
        for (std::size_t offset = 0; offset < 20; ++offset) {
            std::string text(24, 'x');
            text.insert(offset, special);
            lines.push_back(head + R"("kind":"breadcrumb","message":")" + text + "\"}");
            lines.push_back(R"({"schema":1,"session_token":")" + text + R"(","seq":7,"timestamp_ms":12,"kind":"breadcrumb"})");
            // DEL and the empty insert keep the string plain, so the fast path must still accept
            // the token line at every offset.
            if (special == "\x7f" || special.empty()) {
                EXPECT_TRUE(parse_plain_session_event_line(lines.back())) << lines.back();
            }
        }
    }
    // Agreement means that both parsers accept or both reject, and that accepted events are equal
    // field by field.
    for (const auto& text : lines) {
        auto generic = parse_record<SessionEvent>(text);
        auto quick = parse_session_event_line(text);
        ASSERT_EQ(quick.has_value(), generic.has_value()) << text;
        if (quick) {
            EXPECT_EQ(*quick, *generic) << text;
        }
    }
}

}  // namespace
}  // namespace ostrune
