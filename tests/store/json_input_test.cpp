/*
 * Tests how the JSON parser treats NUL bytes, a leading byte-order mark and numbers too large for
 * a double, in both Document and Record modes. Most inputs are parsed twice: once whole, and once
 * through PieceSource, which feeds the same text in small chunks through one reused buffer. The
 * two outcomes must match, so where a chunk ends can never change a result. In Record mode a
 * number past the double range is kept as an OutOfRange number that carries its text as written,
 * and it is dumped back unchanged. Document mode reports a number overflow for the same text.
 * Errors later in the text keep their usual positions and messages.
 */
#include "core/store/json_input.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/store/json_value.hpp"

namespace ostrune {
namespace {

using namespace std::string_literals;

// The text handed to the parser `size` bytes at a time through one reused
// buffer, as a file read in chunks would be; a source that is asked again
// after its end fails the test.
class PieceSource final : public JsonSource {
public:
    PieceSource(std::string_view text, std::size_t size) : text_(text), size_(size) {}
    // Returns slices of at most size_ bytes, then an empty one that marks the end and sets ended_,
    // so any further call fails the test. For example, with "[1]" and size 2 the calls return
    // "[1", "]" and then "". Each call overwrites buffer_, so a view the parser held from an
    // earlier call would change under it.
    std::string_view next_piece() override {
        EXPECT_FALSE(ended_) << "source read again after its end";
        buffer_.assign(text_.substr(at_, size_));
        at_ += buffer_.size();
        ended_ = buffer_.empty();
        return buffer_;
    }

private:
    std::string_view text_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool ended_ = false;
    // One buffer, reused by every call; a fresh string per slice would hide a parser that keeps
    // views past the next call.
    std::string buffer_;
};

std::expected<JsonValue, std::string> parse_in_pieces(std::string_view text, std::size_t size, ParseMode mode) {
    PieceSource source(text, size);
    return parse_json(source, mode);
}

// Turns either result into one string, so the whole and chunked outcomes can be compared with a
// single EXPECT_EQ. "?" stands in when the dump itself fails.
std::string outcome(const std::expected<JsonValue, std::string>& parsed) {
    if (!parsed) return "error: " + parsed.error();
    return "ok: " + dump_json(*parsed, false).value_or("?");
}

TEST(JsonInput, NulAndByteOrderMarkAreFaultsOfTheText) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;  // "ok: <compact form>" or the start of "error: ..."
    } cases[] = {
        {"document, NUL, another document", "{\"a\":1}\0{\"b\":2}"s,
         "error: parse error at line 1, column 8: unexpected NUL byte (U+0000)"},
        {"NUL as the last byte", "{\"a\":1}\n\0"s, "error: parse error at line 2, column 1: unexpected NUL byte"},
        {"NUL before the document", "\0{}"s, "error: parse error at line 1, column 1: unexpected NUL byte"},
        {"NUL between tokens", "[1,\0 2]"s, "error: parse error at line 1, column 4: unexpected NUL byte"},
        {"NUL right after a number", "[12\0]"s, "error: parse error at line 1, column 4: unexpected NUL byte"},
        {"raw NUL inside a string", "[\"a\0\"]"s, "error: parse error at line 1, column 4: syntax error while "
                                                  "parsing value - invalid string: control character U+0000 (NUL)"},
        {"escaped NUL inside a string", R"(["a\u0000b"])", R"(ok: ["a\u0000b"])"},
        {"a syntax error before a NUL stays the error", "{x}\0"s,
         "error: parse error at line 1, column 2: syntax error while parsing object key"},
        {"leading byte-order mark", "\xEF\xBB\xBF{}",
         "error: parse error at line 1, column 1: unexpected byte-order mark (U+FEFF)"},
        {"byte-order mark alone", "\xEF\xBB\xBF", "error: parse error at line 1, column 1: unexpected byte-order mark"},
        {"byte-order mark after white space", " \xEF\xBB\xBF{}", "error: parse error at line 1, column 2: syntax error"},
        {"byte-order mark inside a string", "[\"\xEF\xBB\xBF\"]", "ok: [\"\xEF\xBB\xBF\"]"},
    };
    for (const auto& c : cases) {
        for (const ParseMode mode : {ParseMode::Document, ParseMode::Record}) {
            const std::string whole = outcome(parse_json(c.text, mode));
            // Only the prefix is compared, because several expected strings give just the start of
            // a longer parser message.
            EXPECT_EQ(whole.substr(0, c.expected.size()), c.expected) << c.name << ": " << whole;
            // Where the pieces end changes nothing.
            for (const std::size_t size : {1, 2, 3}) {
                // Here the full string must match, including any detail that the prefix check
                // above ignored.
                EXPECT_EQ(outcome(parse_in_pieces(c.text, size, mode)), whole) << c.name << ", pieces of " << size;
            }
        }
    }
}

TEST(JsonInput, NumbersBeyondADoubleAreKeptInRecordsAndRefusedInDocuments) {
    // 400 digits, far past the largest double (about 1.8e308).
    const std::string digits400 = "1" + std::string(399, '7');
    for (const std::string& huge : {"1e400"s, "-1e400"s, "1e309"s, "1.5E+999999"s, "0.5e309"s,
                                    "179769313486231590000e288"s, digits400, "-" + digits400}) {
        // With "1e400" this gives {"a":[1,1e400,2],"b":1e400}, so a huge number is tested both as
        // an array element and as a member value.
        const std::string text = "{\"a\":[1," + huge + ",2],\"b\":" + huge + "}";
        auto record = parse_json(text, ParseMode::Record);
        ASSERT_TRUE(record) << huge << ": " << record.error();
        const JsonValue kept(JsonValue::Number{JsonValue::Number::Kind::OutOfRange, 0, huge});
        EXPECT_EQ(record->find("a")->as_array()[1], kept) << huge;
        EXPECT_EQ(*record->find("b"), kept) << huge;
        // The dump reproduces the input byte for byte, which shows that the number's text is kept
        // exactly as written.
        EXPECT_EQ(dump_json(*record, false), text) << huge;
        for (const std::size_t size : {1, 4}) {
            auto in_pieces = parse_in_pieces(text, size, ParseMode::Record);
            ASSERT_TRUE(in_pieces) << huge << ": " << in_pieces.error();
            EXPECT_EQ(*in_pieces, *record) << huge;
        }

        // The same text in a document is refused outright, and the message quotes the number.
        EXPECT_EQ(outcome(parse_json(text, ParseMode::Document)), "error: number overflow parsing '" + huge + "'");
    }

    // Still within range: a number, not an out-of-range one.
    for (const std::string& finite : {"1e308"s, "1.7976931348623157e308"s, "1e-400"s, "-1e-999"s,
                                      std::string(300, '9'), "0.0000000001e309"s}) {
        for (const ParseMode mode : {ParseMode::Document, ParseMode::Record}) {
            // 1e-400 underflows rather than overflows, and 0.0000000001e309 is 1e299, so both stay
            // Float. By contrast, 0.5e309 above is 5e308, which is out of range.
            auto parsed = parse_json("[" + finite + "]", mode);
            ASSERT_TRUE(parsed) << finite << ": " << parsed.error();
            EXPECT_EQ(parsed->as_array()[0].as_number().kind, JsonValue::Number::Kind::Float) << finite;
        }
    }
}

TEST(JsonInput, StandInsKeepTheErrorsOfTheRestOfTheText) {
    // Later errors keep their positions and quote the number as written.
    const struct {
        std::string text;
        std::string expected;
    } later[] = {
        {"[1e400 x]", "parse error at line 1, column 8: syntax error while parsing array - invalid literal; "
                      "last read: '1e400 x'; expected ']'"},
        {"[1e400\n,\n  -1e400 x]", "parse error at line 3, column 10: syntax error while parsing array - invalid "
                                   "literal; last read: '-1e400 x'; expected ']'"},
        {"{\"a\":1e400,\"b\":x}", "parse error at line 1, column 16: syntax error while parsing value - invalid "
                                  "literal; last read: '\"b\":x'"},
    };
    // Each text has a syntax error after an out-of-range number. The line, column and "last read"
    // text must be the same as if the number had been an ordinary token.
    for (const auto& c : later) {
        auto record = parse_json(c.text, ParseMode::Record);
        ASSERT_FALSE(record) << c.text;
        EXPECT_EQ(record.error(), c.expected);
    }

    // What is not one whole number is the parser's to refuse, as in a document.
    for (const char* text : {"[1.e400]", "[01e400]", "[1e400-1]", "[--1e400]", "[1e400.5]"}) {
        // Each of these texts is malformed around the exponent. Record mode must not accept it as
        // one out-of-range number, and it must give exactly the Document-mode error.
        auto record = parse_json(text, ParseMode::Record);
        auto document = parse_json(text, ParseMode::Document);
        ASSERT_FALSE(record) << text;
        ASSERT_FALSE(document) << text;
        EXPECT_EQ(record.error(), document.error()) << text;
    }
}

TEST(JsonInput, ManyHugeNumbersInOnePass) {
    std::string text = "[";
    // Exponents cycle through 400..406. For i = 19998, 19998 % 7 = 6, so that element is "1e406",
    // as checked below.
    for (int i = 0; i < 20000; ++i) text += (i ? ",1e" : "1e") + std::to_string(400 + i % 7);
    text += "]";
    // A source that cannot be read twice: the text is parsed once, whatever it holds.
    auto parsed = parse_in_pieces(text, 4096, ParseMode::Record);
    // The text is about 120 kB, so it arrives as roughly 30 chunks of 4096 bytes, and any re-read
    // after the end would fail the test.
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->as_array().size(), 20000u);
    EXPECT_EQ(parsed->as_array()[19998].as_number().text, "1e406");
    EXPECT_EQ(parsed->as_array()[19998].as_number().kind, JsonValue::Number::Kind::OutOfRange);
}

}  // namespace
}  // namespace ostrune
