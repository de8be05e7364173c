#include "core/store/json_input.hpp"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ostrune {
namespace {

constexpr unsigned char kByteOrderMark[] = {0xEF, 0xBB, 0xBF};

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Bytes that can continue a number; a run of them is one number token in any
// text the parser accepts, since a number is always followed by white space,
// ',', ']', '}' or the end.
bool continues_number(unsigned char c) {
    return is_digit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// The JSON grammar of a number, over the whole text.
bool is_json_number(std::string_view s) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < s.size() && is_digit(static_cast<unsigned char>(s[i]))) ++i;
        return i > start;
    };
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == s.size();
}

// Whether the library's conversion (strtod, whatever the locale's decimal
// point) gives an infinity, which it refuses.
bool beyond_double(const std::string& number) {
    // Without an exponent a number needs at least 309 integer digits to reach
    // the largest double; most numbers end here without a conversion.
    if (number.find_first_of("eE") == std::string::npos && number.size() < 309) return false;
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    return std::isinf(::strtod_l(number.c_str(), nullptr, c_locale));
}

// A finite number of the same length: "0." and zeros (a huge number has at
// least five bytes).
std::string stand_in_for(const std::string& number) {
    std::string stand_in = "0.";
    stand_in.resize(number.size(), '0');
    return stand_in;
}

// Moves a line and column (that of the byte before `text`) past `text`.
void advance_position(std::string_view text, std::size_t& line, std::size_t& column) {
    const std::size_t last = text.rfind('\n');
    if (last == std::string_view::npos) {
        column += text.size();
        return;
    }
    line += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    column = text.size() - last - 1;
}

}  // namespace

JsonInput::JsonInput(JsonSource& source, bool stand_in_huge_numbers)
    : source_(source), stand_in_huge_numbers_(stand_in_huge_numbers) {}

std::optional<std::string> JsonInput::huge_number(std::size_t ordinal) {
    if (stand_ins_taken_ == stand_ins_.size() || stand_ins_[stand_ins_taken_].ordinal != ordinal) return std::nullopt;
    return stand_ins_[stand_ins_taken_++].text;
}

std::string JsonInput::with_original_number(std::string message) const {
    if (!last_number_stood_in_) return message;
    const StandIn& last = stand_ins_.back();
    const std::string quoted = "last read: '" + last.stand_in;
    if (const auto at = message.find(quoted); at != std::string::npos) {
        message.replace(at, quoted.size(), "last read: '" + last.text);
    }
    return message;
}

bool JsonInput::stop_with(std::string fault) {
    if (!fault_) fault_ = std::move(fault);
    stopped_ = true;
    return false;
}

bool JsonInput::next_piece() {
    advance_position(piece_, line_, column_);
    piece_ = {};
    piece_pos_ = 0;
    while (!source_done_) {
        const std::string_view piece = source_.next_piece();
        if (piece.empty()) {
            source_done_ = true;
        } else {
            piece_ = piece;
            return true;
        }
    }
    return false;
}

bool JsonInput::refill(const char*& next, const char*& end) {
    for (;;) {
        if (stopped_) return false;
        switch (pending_) {
            case Pending::Nothing:
                break;
            case Pending::Number: {
                pending_ = Pending::Nothing;
                const std::string_view number = hand_over_number();
                next = number.data();
                end = number.data() + number.size();
                return true;
            }
            case Pending::Nul: {
                std::size_t line = line_;
                std::size_t column = column_;
                advance_position(piece_.substr(0, piece_pos_ + 1), line, column);
                return stop_with("parse error at line " + std::to_string(line) + ", column " +
                                 std::to_string(column) + ": unexpected NUL byte (U+0000)");
            }
            case Pending::ByteOrderMark:
                return stop_with("parse error at line 1, column 1: unexpected byte-order mark (U+FEFF)");
        }
        if (piece_pos_ == piece_.size() && !next_piece()) {
            stopped_ = true;
            return false;
        }
        const std::size_t start = piece_pos_;
        piece_pos_ = scan(start);
        if (piece_pos_ > start) {
            next = piece_.data() + start;
            end = piece_.data() + piece_pos_;
            return true;
        }
    }
}

// The end of the run from `from` that the parser may read as it is; the byte
// there, if any, is pending.
std::size_t JsonInput::scan(std::size_t from) {
    // The state is kept in locals while scanning: the compiler cannot keep
    // members in registers across the byte reads.
    const char* const data = piece_.data();
    const std::size_t size = piece_.size();
    bool in_string = in_string_;
    bool escaped = escaped_;
    std::size_t i = from;
    while (i < size) {
        if (in_string) {
            // To the closing quote or the next escape, whichever comes first.
            // The parser refuses a raw control character inside a string itself.
            if (escaped) {
                escaped = false;
                ++i;
                continue;
            }
            const auto* quote = static_cast<const char*>(std::memchr(data + i, '"', size - i));
            const std::size_t stop = quote == nullptr ? size : static_cast<std::size_t>(quote - data);
            if (const auto* backslash = static_cast<const char*>(std::memchr(data + i, '\\', stop - i))) {
                escaped = true;
                i = static_cast<std::size_t>(backslash - data) + 1;
                continue;
            }
            in_string = quote == nullptr;
            i = quote == nullptr ? size : stop + 1;
            continue;
        }
        const auto c = static_cast<unsigned char>(data[i]);
        if (bom_matched_ >= 0) {
            if (c != kByteOrderMark[bom_matched_]) {
                bom_matched_ = -1;
            } else if (++bom_matched_ == 3) {
                pending_ = Pending::ByteOrderMark;
                break;
            }
        }
        if (c == '\0') {
            pending_ = Pending::Nul;
            break;
        }
        if (stand_in_huge_numbers_ && (c == '-' || is_digit(c))) {
            pending_ = Pending::Number;
            break;
        }
        in_string = c == '"';
        ++i;
    }
    in_string_ = in_string;
    escaped_ = escaped;
    return i;
}

std::string_view JsonInput::hand_over_number() {
    number_.clear();
    for (;;) {
        if (piece_pos_ == piece_.size() && !next_piece()) break;
        const auto c = static_cast<unsigned char>(piece_[piece_pos_]);
        if (!number_.empty() && !continues_number(c)) break;
        number_.push_back(static_cast<char>(c));
        ++piece_pos_;
    }
    const std::size_t ordinal = numbers_++;
    // Anything that is not one whole number is left for the parser to refuse.
    last_number_stood_in_ = is_json_number(number_) && beyond_double(number_);
    if (last_number_stood_in_) {
        std::string stand_in = stand_in_for(number_);
        stand_ins_.push_back(StandIn{ordinal, number_, stand_in});
        number_ = std::move(stand_in);
    }
    return number_;
}

}  // namespace ostrune
