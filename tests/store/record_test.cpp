/*
 * Checks a record layer that maps plain structs to JSON through the `RecordTraits` field tuples
 * and the `EnumTraits` name arrays, in both object form and array form. Most read tests take two
 * routes, `parse_record` straight from the text and `parse_json` followed by `from_json`. They
 * require both routes to give the same value or the same error text. The two routes differ only
 * where a test says so: repeated keys and 128-bit numbers. Other tests cover the writer
 * (`to_json`, `dump_json`, `write_compact_json`), parsing input that arrives in pieces, the
 * element sink that takes list elements out of the tree, and `read_schema_version`.
 */
#include "core/store/record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/platform/core_error.hpp"
#include "core/store/json_value.hpp"
#include "core/store/record_stream.hpp"
#include "core/store/schema_version.hpp"

namespace ostrune {

// The tests tie the first name to Light and the second to DarkBlue, and the unknown-variant
// message lists the names in this order.
enum class Shade { Light, DarkBlue };

template <>
struct EnumTraits<Shade> {
    static constexpr std::array<std::string_view, 2> names{"light", "dark_blue"};
};

// Nested record used as a list element; a note of none is left out when written, so Part{nullopt,
// 2} is written as {"size":2}.
struct Part {
    std::optional<std::string> note;
    std::uint64_t size = 0;
    bool operator==(const Part&) const = default;
};

template <>
struct RecordTraits<Part> {
    static constexpr std::string_view name = "Part";
    // The tuple order is also the array form, [note, size], so [null,1,2] fails with "invalid
    // length 3" and [null] with "invalid length 1".
    static constexpr auto fields = std::make_tuple(field("note", &Part::note), field("size", &Part::size));
};

// Holds one field of each kind the layer handles: unsigned, string, enumeration, optional 128-bit,
// string list, bool and a list of nested records.
struct Sample {
    std::uint32_t schema = 1;
    std::string name;
    Shade shade = Shade::Light;
    std::optional<u128> stamp;
    std::vector<std::string> tags;
    bool flag = false;
    std::vector<Part> parts;
    bool operator==(const Sample&) const = default;
};

template <>
struct RecordTraits<Sample> {
    static constexpr std::string_view name = "Sample";
    // The tuple order sets the element order of the array form and decides which missing field is
    // reported first. Fields marked kDefault may be absent and take their defaults, so a
    // three-element array is accepted even though the length message always names 7 elements.
    // kOmitEmpty is only on tags, so an empty tags list is left out when written while an empty
    // parts list is still written as [].
    static constexpr auto fields = std::make_tuple(
        field("schema", &Sample::schema), field("name", &Sample::name), field("shade", &Sample::shade),
        field("stamp", &Sample::stamp), field("tags", &Sample::tags, kDefault | kOmitEmpty),
        field("flag", &Sample::flag, kDefault), field("parts", &Sample::parts, kDefault));
};

// An optional field that the array form must still hold.
struct Line {
    std::uint32_t schema = 1;
    std::optional<std::string> category;
    bool operator==(const Line&) const = default;
};

template <>
struct RecordTraits<Line> {
    static constexpr std::string_view name = "Line";
    // kNullInArray makes the array form require category, as null when there is none, so [1] fails
    // for Line while {"schema":1} is accepted.
    static constexpr auto fields =
        std::make_tuple(field("schema", &Line::schema), field("category", &Line::category, kNullInArray));
};

// Every field is kDefault, so a one-key object tests a single width at a time.
struct Widths {
    std::uint32_t a = 0;
    std::uint64_t b = 0;
    u128 c = 0;
};

template <>
struct RecordTraits<Widths> {
    static constexpr std::string_view name = "Widths";
    static constexpr auto fields =
        std::make_tuple(field("a", &Widths::a, kDefault), field("b", &Widths::b, kDefault), field("c", &Widths::c, kDefault));
};

namespace {

// Decodes straight from the text; the read-ahead test shows that this route decodes lists while
// the parser is still reading them.
template <class T>
std::expected<T, std::string> from_text(std::string_view text) {
    return parse_record<T>(text);
}

// The route through a document tree; a parse failure comes back with "parse: " prefixed to the
// parser's message.
template <class T>
std::expected<T, std::string> from_document(std::string_view text) {
    auto document = parse_json(text, ParseMode::Document);
    if (!document) return std::unexpected("parse: " + document.error());
    return from_json<T>(*document);
}

// A failed conversion or dump is recorded as a non-fatal test failure and yields an empty string,
// so the caller's comparison fails as well.
std::string pretty(const auto& value) {
    auto json = to_json(value);
    EXPECT_TRUE(json) << json.error();
    auto text = dump_json(*json, true);
    EXPECT_TRUE(text) << text.error();
    return text ? *text : std::string();
}

// The four spellings are: keys in declaration order; keys reversed; unknown keys plus "Name" (case
// differs) ignored, with shade as a one-key object whose value is null and the part in array form;
// and the whole record in array form with an unused key in the nested object.
TEST(Record, ObjectFormInAnyOrderWithIgnoredKeys) {
    const Sample expected{1, "n", Shade::DarkBlue, u128{7}, {"x"}, true, {Part{"p", 3}}};
    const std::string_view texts[] = {
        R"({"schema":1,"name":"n","shade":"dark_blue","stamp":7,"tags":["x"],"flag":true,"parts":[{"note":"p","size":3}]})",
        R"({"parts":[{"size":3,"note":"p"}],"flag":true,"tags":["x"],"stamp":7,"shade":"dark_blue","name":"n","schema":1})",
        R"({"extra":{"deep":[[[{"a":[1,2,{"b":null}]}]]],"more":"x"},"schema":1,"Name":5,"name":"n",)"
        R"("shade":{"dark_blue":null},"stamp":7,"tags":["x"],"flag":true,"parts":[[ "p", 3 ]],"zzz":[1e300]})",
        R"([1,"n","dark_blue",7,["x"],true,[{"note":"p","size":3,"unused":{}}]])",
    };
    for (const auto text : texts) {
        auto straight = from_text<Sample>(text);
        ASSERT_TRUE(straight) << text << ": " << straight.error();
        EXPECT_EQ(*straight, expected) << text;
        auto via_document = from_document<Sample>(text);
        ASSERT_TRUE(via_document) << text << ": " << via_document.error();
        EXPECT_EQ(*via_document, expected) << text;
    }
}

// An array that stops after shade is accepted, because every later field is optional or kDefault.
TEST(Record, AbsentFieldsTakeDefaultsAndOptionalNullIsNone) {
    const Sample minimal{1, "n", Shade::Light, std::nullopt, {}, false, {}};
    for (const auto text : {R"({"schema":1,"name":"n","shade":"light"})",
                            R"({"schema":1,"name":"n","shade":"light","stamp":null})", R"([1,"n","light"])",
                            R"([1,"n","light",null])", R"([1,"n","light",null,[],false,[]])"}) {
        auto sample = from_text<Sample>(text);
        ASSERT_TRUE(sample) << text << ": " << sample.error();
        EXPECT_EQ(*sample, minimal) << text;
    }
}

// Each message must match exactly on both routes; the loop below runs every case twice.
TEST(Record, ReadErrors) {
    struct {
        std::string_view text;
        std::string message;
    } cases[] = {
        // The first missing field in declaration order, whatever the order of the keys given.
        {R"({"stamp":1})", "missing field `schema`"},
        {R"({"shade":"light","schema":1})", "missing field `name`"},
        {R"({"schema":1,"name":"n"})", "missing field `shade`"},
        // null only where the field is optional, also where absence has a default.
        {R"({"schema":1,"name":null,"shade":"light"})", "invalid type: null, expected a string"},
        {R"({"schema":1,"name":"n","shade":"light","tags":null})", "invalid type: null, expected a sequence"},
        {R"({"schema":1,"name":"n","shade":"light","flag":null})", "invalid type: null, expected a boolean"},
        {R"({"schema":1,"name":"n","shade":"light","flag":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"schema":1,"name":"n","shade":"light","parts":[5]})", "invalid type: integer `5`, expected struct Part"},
        {R"("text")", "invalid type: string \"text\", expected struct Sample"},
        {R"(null)", "invalid type: null, expected struct Sample"},
        // Array form: too short, too long, wrong element.
        {R"([1,"n"])", "invalid length 2, expected struct Sample with 7 elements"},
        {R"([])", "invalid length 0, expected struct Sample with 7 elements"},
        {R"([1,"n","light",null,[],false,[],8])", "invalid length 8, expected struct Sample with 7 elements"},
        {R"([1,"n","light",null,[],false,[[null]]])", "invalid length 1, expected struct Part with 2 elements"},
        {R"([1,"n","light",null,[],false,[[null,1,2]]])", "invalid length 3, expected struct Part with 2 elements"},
        // Enumerations: a listed string, or a one-key object whose value is null.
        {R"({"schema":1,"name":"n","shade":"Light"})", "unknown variant `Light`, expected one of `light`, `dark_blue`"},
        {R"({"schema":1,"name":"n","shade":{"light":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"schema":1,"name":"n","shade":{"bogus":1}})",
         "unknown variant `bogus`, expected one of `light`, `dark_blue`"},
        {R"({"schema":1,"name":"n","shade":{}})", "invalid length 0, expected map with a single key"},
        {R"({"schema":1,"name":"n","shade":{"light":null,"dark_blue":null}})",
         "invalid length 2, expected map with a single key"},
        {R"({"schema":1,"name":"n","shade":0})", "invalid type: integer `0`, expected string or map"},
        {R"({"schema":1,"name":"n","shade":["light"]})", "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : cases) {
        for (const bool straight : {true, false}) {
            auto sample = straight ? from_text<Sample>(c.text) : from_document<Sample>(c.text);
            ASSERT_FALSE(sample) << c.text;
            EXPECT_EQ(sample.error(), c.message) << c.text;
        }
    }
}

// Parsing to a document keeps the later value of a repeated key, so that route returns "b" while
// the straight route refuses the text.
TEST(Record, RepeatedKeyIsRefusedOnlyWhenReadStraightFromText) {
    const std::string_view text = R"({"schema":1,"name":"a","shade":"light","name":"b"})";
    auto straight = from_text<Sample>(text);
    ASSERT_FALSE(straight);
    EXPECT_EQ(straight.error(), "duplicate field `name`");
    auto later_wins = from_document<Sample>(text);
    ASSERT_TRUE(later_wins) << later_wins.error();
    EXPECT_EQ(later_wins->name, "b");
    // A repeated key that names no field is ignored like any other.
    EXPECT_TRUE(from_text<Sample>(R"({"x":1,"schema":1,"x":2,"name":"a","shade":"light"})"));
    // Nested records are checked too.
    auto nested = from_text<Sample>(R"({"schema":1,"name":"a","shade":"light","parts":[{"size":1,"size":2}]})");
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error(), "duplicate field `size`");
}

TEST(Record, OptionalFieldHeldInArrayForm) {
    auto full = from_text<Line>(R"([1,null])");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(*full, (Line{1, std::nullopt}));
    auto short_form = from_text<Line>(R"([1])");
    ASSERT_FALSE(short_form);
    EXPECT_EQ(short_form.error(), "invalid length 1, expected struct Line with 2 elements");
    // The object form may still leave it out.
    auto object = from_text<Line>(R"({"schema":1})");
    ASSERT_TRUE(object) << object.error();
    EXPECT_FALSE(object->category);
}

// The two routes differ only for c above 18446744073709551615: the straight route takes the full
// 128-bit range, while the document route refuses anything above the u64 range. No fraction or
// exponent is accepted, even when the value is whole, as with 1.0 or 1e2. A minus sign is refused
// even on zero.
TEST(Record, UnsignedWidthsAreStrict) {
    struct {
        std::string_view field;
        std::string_view number;
        bool accepted;  // straight from the text
        bool accepted_in_document;
    } cases[] = {
        {"a", "0", true, true},
        {"a", "4294967295", true, true},
        {"a", "4294967296", false, false},
        {"a", "-1", false, false},
        {"a", "-0", false, false},
        {"a", "1.0", false, false},
        {"a", "1e2", false, false},
        {"a", "1.5", false, false},
        {"b", "18446744073709551615", true, true},
        {"b", "18446744073709551616", false, false},
        {"b", "-9223372036854775809", false, false},
        {"c", "18446744073709551615", true, true},
        {"c", "18446744073709551616", true, false},
        {"c", "340282366920938463463374607431768211455", true, false},
        {"c", "340282366920938463463374607431768211456", false, false},
        {"c", "-1", false, false},
    };
    for (const auto& c : cases) {
        const std::string text = "{\"" + std::string(c.field) + "\":" + std::string(c.number) + "}";
        auto straight = from_text<Widths>(text);
        EXPECT_EQ(straight.has_value(), c.accepted) << text;
        auto via_document = from_document<Widths>(text);
        EXPECT_EQ(via_document.has_value(), c.accepted_in_document) << text;
        // Every c value that is accepted must print back digit for digit, which shows that no
        // precision was lost.
        if (straight && c.field == "c") {
            EXPECT_EQ(u128_to_string(straight->c), c.number);
        }
    }
    auto too_big = from_text<Widths>(R"({"a":4294967296})");
    EXPECT_EQ(too_big.error(), "invalid value: integer `4294967296`, expected u32");
    auto negative = from_text<Widths>(R"({"b":-1})");
    EXPECT_EQ(negative.error(), "invalid value: integer `-1`, expected u64");
    auto fraction = from_text<Widths>(R"({"a":1.0})");
    EXPECT_EQ(fraction.error(), "invalid type: floating point `1.0`, expected u32");
}

// bare checks what is left out: stamp is none and tags is empty (kOmitEmpty). parts is still
// written as [] because it is kDefault only. Pretty output indents by two spaces per level.
TEST(Record, WriterOmitsNoneAndOnlyTheMarkedEmptyLists) {
    const Sample bare{1, "n", Shade::DarkBlue, std::nullopt, {}, false, {}};
    EXPECT_EQ(pretty(bare),
              "{\n  \"schema\": 1,\n  \"name\": \"n\",\n  \"shade\": \"dark_blue\",\n  \"flag\": false,\n"
              "  \"parts\": []\n}");
    const Sample full{1, "n\"\\\n\x01", Shade::Light, ~u128{0}, {"t"}, true, {Part{std::nullopt, 2}}};
    EXPECT_EQ(pretty(full),
              "{\n  \"schema\": 1,\n  \"name\": \"n\\\"\\\\\\n\\u0001\",\n  \"shade\": \"light\",\n"
              "  \"stamp\": 340282366920938463463374607431768211455,\n  \"tags\": [\n    \"t\"\n  ],\n"
              "  \"flag\": true,\n  \"parts\": [\n    {\n      \"size\": 2\n    }\n  ]\n}");
    // What was written reads back equal, the 128-bit value included.
    auto back = from_text<Sample>(pretty(full));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, full);
    auto compact = dump_json(*to_json(bare), false);
    ASSERT_TRUE(compact);
    EXPECT_EQ(*compact, R"({"schema":1,"name":"n","shade":"dark_blue","flag":false,"parts":[]})");
    // Neither an absent optional nor an omitted list is written as null.
    EXPECT_EQ(pretty(bare).find("null"), std::string::npos);
}

// The record's own lists are decoded while the parser reads them; whatever
// the text, the outcome must be what decoding the whole tree gives, errors
// and their order included.
TEST(Record, ListsReadAheadGiveWhatTheWholeTreeGives) {
    // Each text runs through parse_record and through ParseMode::Record plus from_json. The two
    // must agree on success, on value and on the exact error, which covers which error comes first
    // when several are present.
    const std::string_view texts[] = {
        R"({"name":"n","shade":"light","schema":1,"parts":[{"size":1},[null,2],{"size":3,"x":[[]]}],"tags":["a","b"]})",
        R"([1,"n","light",null,["a","b"],true,[[null,1],{"size":2}]])",
        // Errors in a list and in other members: the first member in the text decides.
        R"({"parts":[{"size":1},{"size":"x"}],"name":5,"schema":1,"shade":"light"})",
        R"({"name":5,"parts":[{"size":"x"}],"schema":1,"shade":"light"})",
        R"({"schema":1,"name":"n","shade":"light","parts":[{"size":1},{"size":-1},{"size":"x"}]})",
        R"({"schema":1,"name":"n","shade":"light","parts":[{"size":1}],"tags":["a",3]})",
        R"({"schema":1,"name":"n","shade":"light","tags":[["deep"]]})",
        R"({"shade":"light","parts":[{"size":1}]})",
        // A list given twice, or given as something else.
        R"({"schema":1,"name":"n","shade":"light","parts":[{"size":1}],"parts":[{"size":"x"}]})",
        R"({"schema":1,"name":"n","shade":"light","parts":[],"parts":[{"size":1}]})",
        R"({"schema":1,"name":"n","shade":"light","parts":[{"size":"x"}],"parts":[]})",
        R"({"schema":1,"name":"n","shade":"light","parts":5,"parts":[{"size":1}]})",
        R"({"schema":1,"name":"n","shade":"light","parts":{"a":[1]}})",
        R"({"schema":1,"name":"n","shade":"light","parts":null})",
        // Arrays under keys that are no list field.
        R"({"extra":[1,2,{"a":[3]}],"schema":1,"name":"n","shade":"light"})",
        R"({"schema":[1],"name":"n","shade":"light"})",
        // Array form: length errors come before any element's error.
        R"([1,"n","light",null,["a"],false,[{"size":1}],9])",
        R"([1,"n","light",null,[1],false,[{"size":"x"}]])",
        R"([1,"n","light",null,["a"],false,[[null,1,2]]])",
        R"([[1],"n","light"])",
        // Text errors after or inside a list read ahead.
        R"({"schema":1,"name":"n","shade":"light","parts":[{"size":1}]} x)",
        R"({"schema":1,"name":"n","shade":"light","parts":[{"size":"bad"})",
        R"({"parts":[{"size":1},{"size":1,"size":2}],"schema":1,"name":"n","shade":"light"})",
    };
    for (const auto text : texts) {
        auto streamed = parse_record<Sample>(text);
        auto tree = parse_json(text, ParseMode::Record);
        // A parse failure of the tree becomes the expected error, so text errors must also match
        // what the streaming route reports.
        auto whole = tree ? from_json<Sample>(*tree) : std::unexpected(tree.error());
        ASSERT_EQ(streamed.has_value(), whole.has_value()) << text;
        if (streamed) {
            EXPECT_EQ(*streamed, *whole) << text;
        } else {
            EXPECT_EQ(streamed.error(), whole.error()) << text;
        }
    }
}

// Hands out its text a few bytes at a time.
class PiecewiseSource final : public JsonSource {
public:
    // A piece size of 0 makes next_piece return empty views from the first call.
    PiecewiseSource(std::string_view text, std::size_t piece) : text_(text), piece_(piece) {}
    // Returns up to piece_ bytes from the front of the text, with a shorter last piece, and empty
    // views once the text is used up.
    std::string_view next_piece() override {
        const std::string_view piece = text_.substr(0, piece_);
        text_.remove_prefix(piece.size());
        return piece;
    }

private:
    std::string_view text_;
    std::size_t piece_;
};

// Pieces of 1, 2 and 7 bytes split escapes, numbers and raw non-ASCII bytes across piece
// boundaries. Each split must give the same tree, or the same error, as the whole text in both
// parse modes. The texts include a trailing stray token, an invalid byte, a truncated literal and
// whitespace only.
TEST(ParseJson, InputInPiecesReadsLikeTheWholeText) {
    const std::string_view texts[] = {
        R"({"name":"caf\u00e9 \"q\"","n":[-12.5e3,18446744073709551616,0,true,null],"u":")" "\xc3\xa9\xe2\x82\xac\"}",
        "[1,\n 2,\n 3 x]",
        "{\"a\": \"\xff\"}",
        "{\"a\": tru}",
        "  ",
    };
    for (const auto text : texts) {
        for (const ParseMode mode : {ParseMode::Record, ParseMode::Document}) {
            const auto whole = parse_json(text, mode);
            for (const std::size_t piece : {1, 2, 7}) {
                PiecewiseSource source(text, piece);
                const auto pieces = parse_json(source, mode);
                ASSERT_EQ(pieces.has_value(), whole.has_value()) << text << " in pieces of " << piece;
                if (pieces) {
                    EXPECT_EQ(*pieces, *whole) << text << " in pieces of " << piece;
                } else {
                    EXPECT_EQ(pieces.error(), whole.error()) << text << " in pieces of " << piece;
                }
            }
        }
    }
}

// Records what the parser offers and takes the elements under one key.
class TakingSink final : public JsonElementSink {
public:
    // Logs each offered element as "<object|array> <position> <key>: <compact JSON>" and returns
    // true to take it: under the key "take" in a root object, or at position 1 in a root array.
    bool take_element(const JsonElementPlace& place, JsonValue& element) override {
        auto described = std::string(place.in_root_object ? "object " : "array ") + std::to_string(place.position) +
                          " " + std::string(place.key) + ": " + *dump_json(element, false);
        offered.push_back(std::move(described));
        return place.in_root_object ? place.key == "take" : place.position == 1;
    }
    std::vector<std::string> offered;
};

// position counts root members, so the second "take" is member 3. The object under "deep" is not
// offered, because only elements of arrays one level below the root are. Taken elements leave
// their arrays empty in the returned tree.
TEST(ParseJson, ElementsOneLevelBelowTheRootAreOfferedAndTakenOut) {
    TakingSink sink;
    JsonTextSource source(R"({"keep":[1,[2]],"take":[{"a":[3]},4],"deep":{"x":[5]},"take":[6]})");
    auto document = parse_json(source, ParseMode::Record, &sink);
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ(*dump_json(*document, false), R"({"keep":[1,[2]],"take":[],"deep":{"x":[5]},"take":[]})");
    EXPECT_EQ(sink.offered, (std::vector<std::string>{"object 0 keep: 1", "object 0 keep: [2]",
                                                      "object 1 take: {\"a\":[3]}", "object 1 take: 4",
                                                      "object 3 take: 6"}));

    TakingSink array_sink;
    JsonTextSource array_source(R"([[1],[2,3],4])");
    auto array = parse_json(array_source, ParseMode::Record, &array_sink);
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*dump_json(*array, false), "[[1],[],4]");
    EXPECT_EQ(array_sink.offered, (std::vector<std::string>{"array 0 : 1", "array 1 : 2", "array 1 : 3"}));
}

// The pieces passed to the callback, joined together, must equal the compact dump of the tree.
// Refusing the invalid byte in a nested part must give the same error as dump_json.
TEST(Record, CompactWriterGivesTheTextOfTheTree) {
    const Sample samples[] = {
        {1, "n", Shade::DarkBlue, std::nullopt, {}, false, {}},
        {1, "n\"\\\n\x01", Shade::Light, ~u128{0}, {"t", "u"}, true, {Part{std::nullopt, 2}, Part{"p", 3}}},
    };
    for (const Sample& sample : samples) {
        std::string text;
        auto written = write_compact_json(sample, [&](std::string_view piece) { text += piece; });
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(text, *dump_json(*to_json(sample), false));
    }
    const Sample not_text{1, "n", Shade::Light, std::nullopt, {}, false, {Part{"caf\xe9", 1}}};
    auto refused = write_compact_json(not_text, [](std::string_view) {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), dump_json(*to_json(not_text), false).error());
}

// to_json accepts the invalid byte; only dumping it fails.
TEST(Record, TextThatIsNotUtf8CannotBeWritten) {
    Sample bad{1, "caf\xe9", Shade::Light, std::nullopt, {}, false, {}};
    auto json = to_json(bad);
    ASSERT_TRUE(json);
    EXPECT_FALSE(dump_json(*json, true));
}

// A missing schema reads as 0. Values above 4294967295 get the range error unless they also exceed
// the u64 range, in which case they get the unsigned-integer error like null, strings, negatives
// and 1.0. The file name given is built into each formatted message.
TEST(SchemaVersion, ProbeTable) {
    struct {
        std::string_view text;
        std::optional<std::uint32_t> version;
        std::string message;
    } cases[] = {
        {R"({})", 0u, ""},
        {R"({"schema":0})", 0u, ""},
        {R"({"schema":1})", 1u, ""},
        {R"({"schema":4294967295})", 4294967295u, ""},
        {R"({"schema":4294967296})", std::nullopt, "invalid state: active.json schema exceeds supported range"},
        {R"({"schema":18446744073709551616})", std::nullopt, "invalid state: active.json schema must be an unsigned integer"},
        {R"({"schema":"1"})", std::nullopt, "invalid state: active.json schema must be an unsigned integer"},
        {R"({"schema":null})", std::nullopt, "invalid state: active.json schema must be an unsigned integer"},
        {R"({"schema":-1})", std::nullopt, "invalid state: active.json schema must be an unsigned integer"},
        {R"({"schema":1.0})", std::nullopt, "invalid state: active.json schema must be an unsigned integer"},
        {R"([])", std::nullopt, "invalid state: active.json must be a JSON object"},
        {R"("schema")", std::nullopt, "invalid state: active.json must be a JSON object"},
    };
    for (const auto& c : cases) {
        auto document = parse_json(c.text, ParseMode::Document);
        ASSERT_TRUE(document) << c.text;
        auto version = read_schema_version("active.json", *document);
        if (c.version) {
            ASSERT_TRUE(version) << c.text;
            EXPECT_EQ(*version, *c.version);
        } else {
            ASSERT_FALSE(version) << c.text;
            EXPECT_EQ(format_core_error(version.error()), c.message) << c.text;
        }
    }
}

}  // namespace
}  // namespace ostrune
