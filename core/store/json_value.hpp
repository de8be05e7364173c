#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/platform/u128.hpp"
#include "core/store/json_input.hpp"

namespace ostrune {

std::string u128_to_string(u128 value);
// Decimal digits only; none on anything else or on overflow.
std::optional<u128> parse_u128(std::string_view digits);

// A JSON document as this program keeps it: objects keep their member order,
// and numbers keep enough of their text to check unsigned widths up to 128 bits
// and to show them in messages.
class JsonValue {
public:
    struct Number {
        // OutOfRange: beyond the range of a double, kept only as its text; a
        // record holds one only under a key it ignores.
        enum class Kind { Unsigned, Negative, Float, OutOfRange };
        Kind kind = Kind::Unsigned;
        u128 value = 0;    // Unsigned only
        std::string text;  // the number as it appeared (or its decimal form)
        bool operator==(const Number&) const = default;
    };
    using Array = std::vector<JsonValue>;
    using Member = std::pair<std::string, JsonValue>;
    using Object = std::vector<Member>;

    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool b) : data_(b) {}
    JsonValue(std::string s) : data_(std::move(s)) {}
    JsonValue(const char* s) : data_(std::string(s)) {}
    JsonValue(Number n) : data_(std::move(n)) {}
    JsonValue(Array a) : data_(std::move(a)) {}
    JsonValue(Object o) : data_(std::move(o)) {}

    static JsonValue from_unsigned(u128 value);
    static JsonValue object() { return JsonValue(Object{}); }
    static JsonValue array() { return JsonValue(Array{}); }

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
    bool is_bool() const { return std::holds_alternative<bool>(data_); }
    bool is_number() const { return std::holds_alternative<Number>(data_); }
    bool is_string() const { return std::holds_alternative<std::string>(data_); }
    bool is_array() const { return std::holds_alternative<Array>(data_); }
    bool is_object() const { return std::holds_alternative<Object>(data_); }

    bool as_bool() const { return std::get<bool>(data_); }
    const Number& as_number() const { return std::get<Number>(data_); }
    const std::string& as_string() const { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Object& as_object() const { return std::get<Object>(data_); }
    Object& as_object() { return std::get<Object>(data_); }

    // Object access: the first member with the key, or null when absent.
    const JsonValue* find(std::string_view key) const;
    JsonValue* find(std::string_view key);
    // Replaces the member's value in place, or appends the member.
    void set(std::string_view key, JsonValue value);
    // Appends the member only when the key is absent.
    void insert_if_absent(std::string_view key, JsonValue value);

    // How the value shows in a type error: "integer `5`", "string \"x\"", "map".
    std::string describe() const;

    friend bool operator==(const JsonValue&, const JsonValue&) = default;

private:
    std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data_;
};

enum class ParseMode {
    // Generic documents: a repeated key replaces the earlier value in place,
    // integers beyond 64 bits become floating-point numbers.
    Document,
    // Records read straight from file text: repeated keys are kept so the
    // record reader can refuse them, integers keep up to 128 bits, and
    // containers nested deeper than the limit are skipped (read as null) rather
    // than refused, since only a key the record ignores can hold them. For the
    // same reason a number beyond a double's range is kept as an OutOfRange
    // number rather than refused.
    Record,
};

// Arrays and objects may nest this deep; opening one more level is an error.
inline constexpr std::size_t kMaxJsonDepth = 127;

// Where a just completed array element sits: the array is one level below
// the root, either the value of a member of the root object or an element of
// the root array.
struct JsonElementPlace {
    bool in_root_object = false;
    std::size_t position = 0;  // the member's index in the root object, or the index in the root array
    std::string_view key;      // the member's key (root object only)
};

// Receives the elements of arrays one level below the root as each one is
// completed, and may take them: a taken element is left out of the document,
// so a long list never has to be held as a tree. Elements of deeper arrays
// and the root's own elements are not offered.
class JsonElementSink {
public:
    virtual ~JsonElementSink() = default;
    // True when the sink took the element (it may move from it).
    virtual bool take_element(const JsonElementPlace& place, JsonValue& element) = 0;
};

// Exactly one JSON document, only whitespace after it; no NUL byte outside a
// string and no leading byte-order mark. The error is the parser's message.
std::expected<JsonValue, std::string> parse_json(std::string_view text, ParseMode mode);
// The same, read from `source`, offering elements to `sink` when one is given.
std::expected<JsonValue, std::string> parse_json(JsonSource& source, ParseMode mode, JsonElementSink* sink = nullptr);

// Pretty form: two-space indent, one member or element per line, no final
// line feed. Fails on a string that is not valid UTF-8.
std::expected<std::string, std::string> dump_json(const JsonValue& value, bool pretty);

}  // namespace ostrune
