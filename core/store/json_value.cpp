/*
 * Turns JSON text into JsonValue trees and writes trees back out. parse_json wraps the source in a
 * JsonInput and drives the nlohmann SAX parser with a TreeBuilder. The builder grows the tree
 * through a stack of open containers and may hand finished elements of level-one arrays to a sink.
 * Errors rank in a fixed order: an input fault first, then anything thrown, then the builder's
 * first error. dump_json writes a tree in compact or pretty form and refuses strings that are not
 * valid UTF-8.
 */
#include "core/store/json_value.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/platform/utf8.hpp"

namespace ostrune {

// Digits come out least significant first and are then reversed, so 120 gives "021" and then
// "120". Zero is handled first because the loop would not run for it.
std::string u128_to_string(u128 value) {
    if (value == 0) return "0";
    std::string digits;
    while (value > 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// Signs, points, exponents and empty text give none; leading zeros are accepted.
std::optional<u128> parse_u128(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    constexpr u128 kMax = ~static_cast<u128>(0);
    u128 value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const unsigned d = static_cast<unsigned>(c - '0');
        // This check runs before the multiply. value*10+d fits exactly when value <= (kMax-d)/10
        // in integer division, so the check never overflows itself.
        if (value > (kMax - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

JsonValue JsonValue::from_unsigned(u128 value) {
    return JsonValue(Number{Number::Kind::Unsigned, value, u128_to_string(value)});
}

// A linear scan where the first match wins. A non-object gives null. In Record mode an object may
// repeat a key, and the later copies are not found.
const JsonValue* JsonValue::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    for (const auto& [k, v] : as_object()) {
        if (k == key) return &v;
    }
    return nullptr;
}

JsonValue* JsonValue::find(std::string_view key) {
    return const_cast<JsonValue*>(static_cast<const JsonValue&>(*this).find(key));
}

// On a non-object, find gives null and as_object's std::get throws std::bad_variant_access.
void JsonValue::set(std::string_view key, JsonValue value) {
    if (JsonValue* existing = find(key)) {
        *existing = std::move(value);
    } else {
        as_object().emplace_back(std::string(key), std::move(value));
    }
}

void JsonValue::insert_if_absent(std::string_view key, JsonValue value) {
    if (find(key) == nullptr) as_object().emplace_back(std::string(key), std::move(value));
}

// Unsigned and Negative show as integers, while Float and OutOfRange show as floating point. The
// library's dump quotes and escapes strings.
std::string JsonValue::describe() const {
    if (is_null()) return "null";
    if (is_bool()) return as_bool() ? "boolean `true`" : "boolean `false`";
    if (is_number()) {
        const Number& n = as_number();
        const bool integer = n.kind == Number::Kind::Unsigned || n.kind == Number::Kind::Negative;
        return (integer ? "integer `" : "floating point `") + n.text + "`";
    }
    if (is_string()) return "string " + nlohmann::json(lossy_utf8(as_string())).dump();
    if (is_array()) return "sequence";
    return "map";
}

namespace {

std::string strip_library_prefix(std::string message) {
    // nlohmann prefixes "[json.exception.parse_error.101] "; the rest is the useful part.
    if (!message.empty() && message.front() == '[') {
        const auto end = message.find("] ");
        if (end != std::string::npos) message.erase(0, end + 2);
    }
    return message;
}

// Each Frame points at an open container inside its parent's vector. A parent's vector grows only
// while it is the top frame, so no open frame's pointer is ever invalidated. pending is the index
// of the member whose key was read last.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    TreeBuilder(ParseMode mode, JsonInput& input, JsonElementSink* sink) : mode_(mode), input_(input), sink_(sink) {}

    bool null() override { return add(JsonValue(nullptr)); }
    bool boolean(bool value) override { return add(JsonValue(value)); }
    bool number_integer(number_integer_t value) override {
        ++numbers_;
        // The parser reports only signed text here, so a zero is "-0": a
        // negative number as far as unsigned fields are concerned.
        const std::string text = value == 0 ? "-0" : std::to_string(value);
        // The value stays 0 because only Unsigned numbers carry one.
        return add(JsonValue(JsonValue::Number{JsonValue::Number::Kind::Negative, 0, text}));
    }
    bool number_unsigned(number_unsigned_t value) override {
        ++numbers_;
        return add(JsonValue::from_unsigned(value));
    }
    bool number_float(number_float_t, const string_t& text) override {
        if (auto huge = input_.huge_number(numbers_++)) {
            return add(JsonValue(JsonValue::Number{JsonValue::Number::Kind::OutOfRange, 0, std::move(*huge)}));
        }
        // Integers beyond 64 bits arrive here with their digits intact.
        if (mode_ == ParseMode::Record) {
            // For example, 18446744073709551616 becomes Unsigned. "1.5", "1e3" and anything past
            // 128 bits fail parse_u128 and stay Float.
            if (const auto big = parse_u128(text)) return add(JsonValue::from_unsigned(*big));
        }
        return add(JsonValue(JsonValue::Number{JsonValue::Number::Kind::Float, 0, text}));
    }
    bool string(string_t& value) override { return add(JsonValue(std::move(value))); }
    bool binary(binary_t&) override { return fail_with("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(JsonValue::object()); }
    bool start_array(std::size_t) override { return open(JsonValue::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& key) override {
        // Skipped levels have no frame, so their keys must not touch the open object.
        if (skipped_levels_ > 0) return true;
        JsonValue::Object& members = stack_.back().node->as_object();
        // In Document mode a repeated key points pending back at the earlier member. The new value
        // then overwrites it and keeps its first position. The scan makes each key cost time
        // linear in the object's size.
        if (mode_ == ParseMode::Document) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (members[i].first == key) {
                    stack_.back().pending = i;
                    return true;
                }
            }
        }
        // Built in place: moving a temporary JsonValue in trips a false
        // -Wmaybe-uninitialized in GCC 12's variant at -O2.
        members.emplace_back();
        members.back().first = std::move(key);
        stack_.back().pending = members.size() - 1;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        if (error_.empty()) error_ = input_.with_original_number(strip_library_prefix(ex.what()));
        return false;
    }

    std::expected<JsonValue, std::string> result() && {
        if (!error_.empty()) return std::unexpected(std::move(error_));
        return std::move(root_);
    }

private:
    struct Frame {
        JsonValue* node;
        std::size_t pending = 0;
    };

    JsonValue* slot() {
        // An empty stack means the value is the document root. An array gets a fresh null element,
        // and an object uses the member of the last key.
        if (stack_.empty()) return &root_;
        Frame& top = stack_.back();
        if (top.node->is_array()) {
            top.node->as_array().emplace_back();
            return &top.node->as_array().back();
        }
        return &top.node->as_object()[top.pending].second;
    }

    bool add(JsonValue value) {
        // Values inside a skipped subtree are dropped.
        if (skipped_levels_ > 0) return true;
        *slot() = std::move(value);
        offer_completed_element();
        return true;
    }

    bool open(JsonValue container) {
        if (skipped_levels_ > 0) {
            ++skipped_levels_;
            return true;
        }
        // stack_.size() counts open containers, so 127 levels nest and opening the 128th hits the
        // limit.
        if (stack_.size() >= kMaxJsonDepth) {
            if (mode_ == ParseMode::Document) return fail_with("recursion limit exceeded");
            // A record never reaches this depth in its own fields, so whatever
            // lies this deep belongs to a key the record ignores: skip it
            // without building (or later recursing through) the subtree.
            *slot() = JsonValue();
            skipped_levels_ = 1;
            return true;
        }
        // The container is placed before its frame is pushed, so the frame points at its final
        // place in the tree.
        JsonValue* target = slot();
        *target = std::move(container);
        stack_.push_back(Frame{target});
        return true;
    }

    bool close() {
        // The close that matches a skipped container brings the count back to 0 without popping a
        // frame, since no frame was ever pushed for it.
        if (skipped_levels_ > 0) {
            --skipped_levels_;
            return true;
        }
        stack_.pop_back();
        // After the pop, a finished container is offered just as a scalar is.
        offer_completed_element();
        return true;
    }

    // After a value is complete: when it is an element of an array one level
    // below the root, the sink may take it out of the tree.
    void offer_completed_element() {
        // A size of 2 means the value just finished is an element of a level-one array. Deeper
        // arrays, level-one objects and the root's own elements fail this test.
        if (sink_ == nullptr || stack_.size() != 2 || !stack_[1].node->is_array()) return;
        const Frame& root = stack_[0];
        JsonElementPlace place;
        if (root.node->is_object()) {
            place = JsonElementPlace{true, root.pending, root.node->as_object()[root.pending].first};
        } else {
            // The level-one array is the last element of the root array, so its index is size()-1.
            place = JsonElementPlace{false, root.node->as_array().size() - 1, {}};
        }
        JsonValue::Array& items = stack_[1].node->as_array();
        // Popping a taken element keeps the array from growing. The sink may already have moved
        // from it.
        if (sink_->take_element(place, items.back())) items.pop_back();
    }

    bool fail_with(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    ParseMode mode_;
    JsonInput& input_;
    JsonElementSink* sink_;
    // Numbers reported so far, in text order: the input names its stand-ins by this ordinal.
    std::size_t numbers_ = 0;
    JsonValue root_;
    std::vector<Frame> stack_;
    std::size_t skipped_levels_ = 0;
    std::string error_;
};

void append_escaped(std::string& out, const std::string& text) {
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += buf;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// depth is the nesting level, and pretty output indents 2*level spaces. For example, {"a":[1]}
// gives "{\n  \"a\": [\n    1\n  ]\n}". Empty containers stay "[]" or "{}". Numbers are written as
// their stored text, OutOfRange ones included. On false, out holds partial text.
bool dump_into(std::string& out, const JsonValue& value, bool pretty, int depth) {
    const auto newline = [&](int level) {
        if (!pretty) return;
        out.push_back('\n');
        out.append(static_cast<std::size_t>(level) * 2, ' ');
    };
    if (value.is_null()) {
        out += "null";
    } else if (value.is_bool()) {
        out += value.as_bool() ? "true" : "false";
    } else if (value.is_number()) {
        out += value.as_number().text;
    } else if (value.is_string()) {
        if (!is_valid_utf8(value.as_string())) return false;
        append_escaped(out, value.as_string());
    } else if (value.is_array()) {
        const auto& items = value.as_array();
        out.push_back('[');
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out.push_back(',');
            newline(depth + 1);
            if (!dump_into(out, items[i], pretty, depth + 1)) return false;
        }
        if (!items.empty()) newline(depth);
        out.push_back(']');
    } else {
        const auto& members = value.as_object();
        out.push_back('{');
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0) out.push_back(',');
            newline(depth + 1);
            if (!is_valid_utf8(members[i].first)) return false;
            append_escaped(out, members[i].first);
            out += pretty ? ": " : ":";
            if (!dump_into(out, members[i].second, pretty, depth + 1)) return false;
        }
        if (!members.empty()) newline(depth);
        out.push_back('}');
    }
    return true;
}

}  // namespace

std::expected<JsonValue, std::string> parse_json(std::string_view text, ParseMode mode) {
    JsonTextSource source(text);
    return parse_json(source, mode);
}

std::expected<JsonValue, std::string> parse_json(JsonSource& source, ParseMode mode, JsonElementSink* sink) {
    JsonInput input(source, mode == ParseMode::Record);
    TreeBuilder builder(mode, input, sink);
    std::optional<std::string> thrown;
    try {
        nlohmann::json::sax_parse(input.begin(), JsonInput::end(), &builder);
    } catch (const std::exception& ex) {
        // Anything thrown during the parse, whether by the library, the input or the sink, becomes
        // the error.
        thrown = strip_library_prefix(ex.what());
    }
    // A fault of the input is where the parser's trouble began.
    if (input.fault()) return std::unexpected(*input.fault());
    if (thrown) return std::unexpected(std::move(*thrown));
    // This is the builder's first error, or the finished tree.
    return std::move(builder).result();
}

std::expected<std::string, std::string> dump_json(const JsonValue& value, bool pretty) {
    std::string out;
    // Partial output is discarded, and the error names no position.
    if (!dump_into(out, value, pretty, 0)) return std::unexpected(std::string("string contains invalid UTF-8"));
    return out;
}

}  // namespace ostrune
