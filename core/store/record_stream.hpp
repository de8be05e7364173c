#pragma once

// Records read and written in pieces, so that a large record file is never
// held whole: its text is parsed as it is read, and the elements of the
// record's own lists are decoded as the parser completes them, then dropped
// from the tree. The outcome, errors and their order included, is what the
// whole tree would give.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/store/json_value.hpp"
#include "core/store/record.hpp"

namespace ostrune {
namespace record_detail {

// A list field's elements, decoded one by one while the parser read them.
template <class List>
struct ListReadAhead {
    using Item = typename List::value_type;
    bool claimed = false;
    std::size_t position = 0;  // the list's place in the root (JsonElementPlace::position)
    List items;
    DecodeResult status;  // the first element's error; later elements are then dropped undecoded
};

template <class F>
struct ReadAheadSlot {
    using type = std::monostate;
};
template <class R, class T>
struct ReadAheadSlot<Field<R, std::vector<T>>> {
    using type = ListReadAhead<std::vector<T>>;
};
template <class Fields>
struct ReadAheadSlots;
template <class... F>
struct ReadAheadSlots<std::tuple<F...>> {
    using type = std::tuple<typename ReadAheadSlot<F>::type...>;
};

// Decodes the elements of the record's own list fields as the parser
// completes them and takes them out of the tree, so a long list is held only
// as typed records. The rest of the record is decoded from the tree as usual,
// and the lists read ahead are fetched in their turn (take_list), so every
// error comes in the order the tree alone would give it.
template <Record R>
class ListReader final : public JsonElementSink {
public:
    bool take_element(const JsonElementPlace& place, JsonValue& element) override {
        bool taken = false;
        for_each_field<R>([&](const auto& f, auto index) {
            auto& slot = std::get<decltype(index)::value>(slots_);
            using Slot = std::remove_cvref_t<decltype(slot)>;
            if constexpr (!std::is_same_v<Slot, std::monostate>) {
                if (taken || (place.in_root_object ? place.key != f.key : place.position != index)) return;
                taken = true;
                if (!slot.claimed) {
                    slot.claimed = true;
                    slot.position = place.position;
                }
                // A second list under the same key is refused as a duplicate
                // whatever it holds, and after an element's error the rest of
                // the list no longer matters: neither is decoded.
                if (slot.position != place.position || !slot.status) return;
                typename Slot::Item item{};
                slot.status = decode(element, item);
                if (slot.status) slot.items.push_back(std::move(item));
            }
        });
        return taken;
    }

    // The field's list when it was read ahead from the value at `position`.
    template <std::size_t I, class T>
    bool take_list(std::integral_constant<std::size_t, I>, std::size_t position, T& out, DecodeResult& status) {
        auto& slot = std::get<I>(slots_);
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(slot)>, std::monostate>) {
            return false;
        } else {
            if (!slot.claimed || slot.position != position) return false;
            status = std::move(slot.status);
            if (status) out = std::move(slot.items);
            return true;
        }
    }

private:
    typename ReadAheadSlots<std::remove_cvref_t<decltype(RecordTraits<R>::fields)>>::type slots_;
};

}  // namespace record_detail

// One record straight from its text, repeated keys refused. The elements of
// the record's own lists are decoded as the parser completes them and are not
// kept as JSON, so a large file is never held whole, neither as text nor as a
// tree.
template <class T>
std::expected<T, std::string> parse_record(JsonSource& source) {
    if constexpr (Record<T>) {
        record_detail::ListReader<T> lists;
        auto document = parse_json(source, ParseMode::Record, &lists);
        if (!document) return std::unexpected(std::move(document).error());
        T value{};
        if (auto r = record_detail::decode_record_members(*document, value, lists); !r) {
            return std::unexpected(std::move(r).error());
        }
        return value;
    } else {
        auto document = parse_json(source, ParseMode::Record);
        if (!document) return std::unexpected(std::move(document).error());
        return from_json<T>(*document);
    }
}

template <class T>
std::expected<T, std::string> parse_record(std::string_view text) {
    JsonTextSource source(text);
    return parse_record<T>(source);
}

// The text of `dump_json(to_json(rec), false)`, handed to `sink` in pieces:
// the record's own lists go out one element at a time, so a long list is
// never held whole, neither as a tree nor as text. The error is the one
// to_json or dump_json would give; `sink` may have received part of the text.
template <Record R>
std::expected<void, std::string> write_compact_json(const R& rec, const std::function<void(std::string_view)>& sink) {
    std::expected<void, std::string> status;
    const auto put = [&](const auto& value) {
        auto encoded = record_detail::encode(value);
        if (!encoded) {
            status = std::unexpected(std::move(encoded).error());
            return;
        }
        auto text = dump_json(*encoded, false);
        if (!text) {
            status = std::unexpected(std::move(text).error());
            return;
        }
        sink(*text);
    };
    sink("{");
    bool first = true;
    record_detail::for_each_field<R>([&](const auto& f, std::size_t) {
        const auto& value = rec.*(f.member);
        if (!status || !record_detail::writes_field(f, value)) return;
        if (!first) sink(",");
        first = false;
        put(std::string(f.key));
        sink(":");
        if constexpr (IsVector<std::remove_cvref_t<decltype(value)>>::value) {
            sink("[");
            for (std::size_t i = 0; i < value.size() && status; ++i) {
                if (i > 0) sink(",");
                put(value[i]);
            }
            sink("]");
        } else {
            put(value);
        }
    });
    if (!status) return status;
    sink("}");
    return {};
}

}  // namespace ostrune
