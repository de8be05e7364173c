#include "core/session/event_line.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

#include "core/store/record_stream.hpp"

namespace ostrune {
namespace {

// Scans the plain forms only; every method gives none (undecided) on anything
// it does not know to be well-formed JSON of that form.
class PlainScanner {
public:
    explicit PlainScanner(std::string_view text) : s_(text) {}

    bool at_end() {
        skip_space();
        return i_ == s_.size();
    }

    bool eat(char c) {
        skip_space();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }

    bool peek_is(char c) {
        skip_space();
        return i_ < s_.size() && s_[i_] == c;
    }

    // An ASCII string without escapes or raw control characters (the generic
    // reader checks everything else, UTF-8 included).
    std::optional<std::string_view> string() {
        if (!eat('"')) return std::nullopt;
        const std::size_t start = i_;
        // Eight plain characters at a time: the file is reread at every poll,
        // and its texts are most of what is scanned.
        while (s_.size() - i_ >= 8 && plain_word(s_.data() + i_)) i_ += 8;
        for (; i_ < s_.size(); ++i_) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') return s_.substr(start, i_++ - start);
            if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
        }
        return std::nullopt;
    }

    // A non-negative integer without fraction or exponent that fits 128 bits.
    std::optional<u128> unsigned_number() {
        skip_space();
        const std::size_t start = i_;
        u128 value = 0;
        constexpr u128 kMax = ~static_cast<u128>(0);
        for (; i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; ++i_) {
            const unsigned digit = static_cast<unsigned>(s_[i_] - '0');
            // 38 digits always fit; only longer numbers need the (costly) 128-bit check.
            if (i_ - start >= 38 && value > (kMax - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
        }
        const std::size_t length = i_ - start;
        if (length == 0 || (length > 1 && s_[start] == '0')) return std::nullopt;
        if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return std::nullopt;
        return value;
    }

    bool literal(std::string_view word) {
        skip_space();
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    // Any plain value, for keys that are not fields.
    bool skip_value() {
        skip_space();
        if (i_ >= s_.size()) return false;
        const char c = s_[i_];
        if (c == '"') return string().has_value();
        if (c >= '0' && c <= '9') return unsigned_number().has_value();
        return literal("null") || literal("true") || literal("false");
    }

private:
    // True when none of the eight bytes ends the string or leaves the plain
    // form: no quote, backslash, control character or non-ASCII byte.
    static bool plain_word(const char* p) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ull;
        constexpr std::uint64_t kHigh = 0x8080808080808080ull;
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        // A byte below n sets its high bit in (word - n) & ~word (n <= 128).
        const auto below = [&](std::uint64_t w, std::uint64_t n) { return (w - kOnes * n) & ~w & kHigh; };
        const std::uint64_t stop = (word & kHigh) | below(word, 0x20) | below(word ^ (kOnes * '"'), 1) |
                                   below(word ^ (kOnes * '\\'), 1);
        return stop == 0;
    }

    void skip_space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

template <class T>
bool bounded(std::optional<u128> number, T& out) {
    if (!number || *number > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(*number);
    return true;
}

bool read_kind(PlainScanner& scan, SessionEventKind& out) {
    const auto text = scan.string();
    if (!text) return false;
    const auto& names = EnumTraits<SessionEventKind>::names;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (*text == names[k]) {
            out = static_cast<SessionEventKind>(k);
            return true;
        }
    }
    return false;
}

bool read_optional_text(PlainScanner& scan, std::optional<std::string_view>& out) {
    if (scan.literal("null")) {
        out.reset();
        return true;
    }
    out = scan.string();
    return out.has_value();
}

// Index of the field named `key` in declaration order, -1 for other keys.
int field_index(std::string_view key) {
    static constexpr std::string_view kKeys[] = {"schema", "session_token", "seq",     "timestamp_ms", "kind",
                                                 "category", "message",      "key",     "value"};
    for (int k = 0; k < 9; ++k) {
        if (key == kKeys[k]) return k;
    }
    return -1;
}

bool read_field(PlainScanner& scan, int index, SessionEventView& event) {
    switch (index) {
        case 0: return bounded(scan.unsigned_number(), event.schema);
        case 1: {
            const auto text = scan.string();
            if (!text) return false;
            event.session_token = *text;
            return true;
        }
        case 2: return bounded(scan.unsigned_number(), event.seq);
        case 3: return bounded(scan.unsigned_number(), event.timestamp_ms);
        case 4: return read_kind(scan, event.kind);
        case 5: return read_optional_text(scan, event.category);
        case 6: return read_optional_text(scan, event.message);
        case 7: return read_optional_text(scan, event.key);
        case 8: return read_optional_text(scan, event.value);
        default: return scan.skip_value();
    }
}

// The quick road: views into the line itself.
std::optional<SessionEventView> parse_plain_view(std::string_view line) {
    PlainScanner scan(line);
    if (!scan.eat('{')) return std::nullopt;
    SessionEventView event;
    unsigned seen = 0;
    if (!scan.peek_is('}')) {
        do {
            const auto key = scan.string();
            if (!key || !scan.eat(':')) return std::nullopt;
            const int index = field_index(*key);
            if (index >= 0) {
                const unsigned bit = 1u << index;
                if (seen & bit) return std::nullopt;
                seen |= bit;
            }
            if (!read_field(scan, index, event)) return std::nullopt;
        } while (scan.eat(','));
    }
    if (!scan.eat('}') || !scan.at_end()) return std::nullopt;
    constexpr unsigned kRequired = 0b11111;
    if ((seen & kRequired) != kRequired) return std::nullopt;
    return event;
}

}  // namespace

std::optional<SessionEventView> parse_session_event_view(std::string_view line, SessionEvent& storage) {
    if (auto event = parse_plain_view(line)) return event;
    auto event = parse_record<SessionEvent>(line);
    if (!event) return std::nullopt;
    storage = std::move(*event);
    return SessionEventView(storage);
}

std::optional<SessionEvent> parse_plain_session_event_line(std::string_view line) {
    const auto event = parse_plain_view(line);
    if (!event) return std::nullopt;
    return event->to_event();
}

std::optional<SessionEvent> parse_session_event_line(std::string_view line) {
    SessionEvent storage;
    const auto event = parse_session_event_view(line, storage);
    if (!event) return std::nullopt;
    return event->to_event();
}

}  // namespace ostrune
