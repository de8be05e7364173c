#pragma once

// One reader and one writer for every stored record. A record type declares
// its fields once, in order, by specialising RecordTraits:
//
//   template <> struct RecordTraits<CrashConfig> {
//       static constexpr std::string_view name = "CrashConfig";
//       static constexpr auto fields = std::make_tuple(
//           field("upload_enabled", &CrashConfig::upload_enabled),
//           field("withdrawal_history", &CrashConfig::withdrawal_history, kDefault));
//   };
//
// A field is required unless it is a std::optional (absent or null: none) or
// flagged kDefault (absent: the value of a default-constructed record). An
// enumeration specialises EnumTraits with its strings in value order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/platform/utf8.hpp"
#include "core/store/json_value.hpp"

namespace ostrune {

enum FieldFlag : unsigned {
    kRequired = 0,
    kDefault = 1u << 0,       // absent (object form, or a short array): the default value
    kOmitEmpty = 1u << 1,     // an empty list is left out when written
    kNullInArray = 1u << 2,   // optional, but the array form must still hold it (null for none)
};

template <class R, class T>
struct Field {
    std::string_view key;
    T R::*member;
    unsigned flags;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, unsigned flags = kRequired) {
    return Field<R, T>{key, member, flags};
}

template <class R>
struct RecordTraits;

template <class E>
struct EnumTraits;

template <class T>
concept Record = requires { RecordTraits<T>::fields; RecordTraits<T>::name; };

template <class T>
concept Enumeration = std::is_enum_v<T> && requires { EnumTraits<T>::names; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

using DecodeResult = std::expected<void, std::string>;

template <Enumeration E>
std::string_view enum_name(E value) {
    return EnumTraits<E>::names[static_cast<std::size_t>(value)];
}

namespace record_detail {

inline std::unexpected<std::string> type_error(const JsonValue& v, std::string_view expected) {
    // A number beyond a double's range is kept only for keys the record
    // ignores; anywhere else it fails as the parser fails on it.
    if (v.is_number() && v.as_number().kind == JsonValue::Number::Kind::OutOfRange) {
        return std::unexpected("number overflow parsing '" + v.as_number().text + "'");
    }
    return std::unexpected("invalid type: " + v.describe() + ", expected " + std::string(expected));
}

template <class T>
DecodeResult decode(const JsonValue& v, T& out);

inline DecodeResult decode_unsigned(const JsonValue& v, u128& out, u128 max, std::string_view name) {
    if (!v.is_number()) return type_error(v, name);
    const auto& n = v.as_number();
    if (n.kind == JsonValue::Number::Kind::Float || n.kind == JsonValue::Number::Kind::OutOfRange) {
        return type_error(v, name);
    }
    if (n.kind == JsonValue::Number::Kind::Negative || n.value > max) {
        return std::unexpected("invalid value: integer `" + n.text + "`, expected " + std::string(name));
    }
    out = n.value;
    return {};
}

template <class T>
constexpr std::string_view expectation() {
    if constexpr (std::is_same_v<T, bool>) return "a boolean";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, u128>) return "u128";
    else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::filesystem::path>) return "a string";
    else if constexpr (IsVector<T>::value) return "a sequence";
    else if constexpr (Enumeration<T>) return "string or map";
    else return "a value";
}

template <Enumeration E>
DecodeResult decode_enum_name(const std::string& text, E& out) {
    const auto& names = EnumTraits<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (text == names[i]) {
            out = static_cast<E>(i);
            return {};
        }
    }
    std::string message = "unknown variant `" + text + "`, expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) message += (i ? ", `" : "`") + std::string(names[i]) + "`";
    return std::unexpected(message);
}

// A string, or an object with exactly one member whose value is null.
template <Enumeration E>
DecodeResult decode_enum(const JsonValue& v, E& out) {
    if (v.is_string()) return decode_enum_name(v.as_string(), out);
    if (!v.is_object()) return type_error(v, "string or map");
    const auto& members = v.as_object();
    if (members.size() != 1) {
        return std::unexpected("invalid length " + std::to_string(members.size()) + ", expected map with a single key");
    }
    // The name is checked before its value, as a reader of the key would.
    if (auto named = decode_enum_name(members[0].first, out); !named) return named;
    if (!members[0].second.is_null()) return type_error(members[0].second, "unit");
    return {};
}

template <Record R>
DecodeResult decode_record_into(const JsonValue& v, R& out);

template <class T>
DecodeResult decode(const JsonValue& v, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_bool()) return type_error(v, "a boolean");
        out = v.as_bool();
        return {};
    } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
                         std::is_same_v<T, u128>) {
        u128 value = 0;
        const u128 max = std::is_same_v<T, u128> ? ~static_cast<u128>(0) : static_cast<u128>(~T{0});
        if (auto r = decode_unsigned(v, value, max, expectation<T>()); !r) return r;
        out = static_cast<T>(value);
        return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return type_error(v, "a string");
        out = v.as_string();
        return {};
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        if (!v.is_string()) return type_error(v, "a string");
        out = std::filesystem::path(v.as_string());
        return {};
    } else if constexpr (IsOptional<T>::value) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        typename T::value_type inner{};
        if (auto r = decode(v, inner); !r) return r;
        out = std::move(inner);
        return {};
    } else if constexpr (IsVector<T>::value) {
        if (!v.is_array()) return type_error(v, "a sequence");
        T items;
        items.reserve(v.as_array().size());
        for (const JsonValue& item : v.as_array()) {
            typename T::value_type element{};
            if (auto r = decode(item, element); !r) return r;
            items.push_back(std::move(element));
        }
        out = std::move(items);
        return {};
    } else if constexpr (Enumeration<T>) {
        return decode_enum(v, out);
    } else {
        static_assert(Record<T>, "no JSON form for this type");
        return decode_record_into(v, out);
    }
}

template <class R>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(RecordTraits<R>::fields)>>;
}

// Calls f(field, index) for each field in declaration order; the index is a
// std::integral_constant, so it also serves where a constant is needed.
template <class R, class F>
void for_each_field(F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f(std::get<I>(RecordTraits<R>::fields), std::integral_constant<std::size_t, I>{}), ...);
    }(std::make_index_sequence<field_count<R>()>{});
}

template <class T>
constexpr bool field_is_optional() {
    return IsOptional<T>::value;
}

inline std::unexpected<std::string> length_error(std::size_t got, std::string_view name, std::size_t fields) {
    return std::unexpected("invalid length " + std::to_string(got) + ", expected struct " + std::string(name) +
                           " with " + std::to_string(fields) + " elements");
}

template <class R, class T>
DecodeResult decode_field(const Field<R, T>& f, const JsonValue& v, R& out) {
    (void)f;
    return decode(v, out.*(f.member));
}

// Where a record's lists come from: `take_list` gives the field's list when
// it was read ahead of the tree (see record_stream.hpp), false when the tree
// holds it. Decoded from a tree alone, no list is read ahead.
struct NoListsReadAhead {
    template <std::size_t I, class T>
    bool take_list(std::integral_constant<std::size_t, I>, std::size_t, T&, DecodeResult&) {
        return false;
    }
};

template <Record R, class Lists>
DecodeResult decode_record_members(const JsonValue& v, R& out, Lists& lists) {
    constexpr std::size_t count = field_count<R>();
    const std::string_view name = RecordTraits<R>::name;
    R rec{};
    DecodeResult status;
    if (v.is_object()) {
        std::array<bool, count> seen{};
        const auto& members = v.as_object();
        for (std::size_t position = 0; position < members.size(); ++position) {
            const auto& [key, value] = members[position];
            bool matched = false;
            for_each_field<R>([&](const auto& f, auto index) {
                if (matched || !status || key != f.key) return;
                matched = true;
                if (seen[index]) {
                    status = std::unexpected("duplicate field `" + key + "`");
                    return;
                }
                seen[index] = true;
                if (!lists.take_list(index, position, rec.*(f.member), status)) status = decode_field(f, value, rec);
            });
            if (!status) return status;
        }
        for_each_field<R>([&](const auto& f, std::size_t index) {
            using T = std::remove_cvref_t<decltype(rec.*(f.member))>;
            if (!status || seen[index] || field_is_optional<T>() || (f.flags & kDefault)) return;
            status = std::unexpected("missing field `" + std::string(f.key) + "`");
        });
    } else if (v.is_array()) {
        const auto& items = v.as_array();
        if (items.size() > count) return length_error(items.size(), name, count);
        for_each_field<R>([&](const auto& f, auto index) {
            using T = std::remove_cvref_t<decltype(rec.*(f.member))>;
            if (!status) return;
            if (index < items.size()) {
                if (!lists.take_list(index, index, rec.*(f.member), status)) {
                    status = decode_field(f, items[index], rec);
                }
            } else if (!((field_is_optional<T>() && !(f.flags & kNullInArray)) || (f.flags & kDefault))) {
                status = length_error(items.size(), name, count);
            }
        });
    } else {
        return type_error(v, "struct " + std::string(name));
    }
    if (!status) return status;
    out = std::move(rec);
    return {};
}

template <Record R>
DecodeResult decode_record_into(const JsonValue& v, R& out) {
    NoListsReadAhead none;
    return decode_record_members(v, out, none);
}

// Whether the record writes the field: an optional without a value, and an
// empty list marked kOmitEmpty, are left out.
template <class R, class T>
bool writes_field(const Field<R, T>& f, const T& value) {
    if constexpr (IsOptional<T>::value) {
        return value.has_value();
    } else if constexpr (IsVector<T>::value) {
        return !((f.flags & kOmitEmpty) && value.empty());
    } else {
        (void)f;
        (void)value;
        return true;
    }
}

template <class T>
std::expected<JsonValue, std::string> encode(const T& value);

template <Record R>
std::expected<JsonValue, std::string> encode_record(const R& rec) {
    JsonValue object = JsonValue::object();
    std::expected<void, std::string> status;
    for_each_field<R>([&](const auto& f, std::size_t) {
        if (!status) return;
        const auto& value = rec.*(f.member);
        if (!writes_field(f, value)) return;
        auto encoded = encode(value);
        if (!encoded) {
            status = std::unexpected(std::move(encoded).error());
            return;
        }
        object.as_object().emplace_back(std::string(f.key), std::move(*encoded));
    });
    if (!status) return std::unexpected(std::move(status).error());
    return object;
}

template <class T>
std::expected<JsonValue, std::string> encode(const T& value) {
    if constexpr (std::is_same_v<T, JsonValue>) {
        return value;
    } else if constexpr (std::is_same_v<T, bool>) {
        return JsonValue(value);
    } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
                         std::is_same_v<T, u128>) {
        return JsonValue::from_unsigned(static_cast<u128>(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return JsonValue(value);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        if (!is_valid_utf8(value.native())) {
            return std::unexpected(std::string("path contains invalid UTF-8 characters"));
        }
        return JsonValue(value.native());
    } else if constexpr (IsOptional<T>::value) {
        if (!value) return JsonValue(nullptr);
        return encode(*value);
    } else if constexpr (IsVector<T>::value) {
        JsonValue array = JsonValue::array();
        for (const auto& item : value) {
            auto encoded = encode(item);
            if (!encoded) return encoded;
            array.as_array().push_back(std::move(*encoded));
        }
        return array;
    } else if constexpr (Enumeration<T>) {
        return JsonValue(std::string(enum_name(value)));
    } else {
        static_assert(Record<T>, "no JSON form for this type");
        return encode_record(value);
    }
}

}  // namespace record_detail

// The record's JSON form, or the reason it has none (a path that is not UTF-8).
template <class T>
std::expected<JsonValue, std::string> to_json(const T& value) {
    return record_detail::encode(value);
}

// Reads a record from a document in object or array form; the error is the
// message that goes into a `Json` error.
template <class T>
std::expected<T, std::string> from_json(const JsonValue& document) {
    T value{};
    if (auto r = record_detail::decode(document, value); !r) return std::unexpected(std::move(r).error());
    return value;
}

}  // namespace ostrune
