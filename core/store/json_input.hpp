#pragma once

#include <cstddef>
#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The bytes the JSON library's parser reads, taken from a source piece by
// piece. Three things are decided here, before the library sees a byte,
// because the library would decide them otherwise:
// - a NUL byte outside a string ends the text for the library, so whatever
//   follows it would go unread: here it is a fault of the text;
// - the library skips one leading UTF-8 byte-order mark: here it is a fault;
// - the library stops the whole parse at a number beyond the range of a
//   double, even where the reader would ignore that value: here such a number
//   can be handed over as a valid stand-in of the same length (so positions in
//   later errors stay right) and its own text kept for the tree.
// The parser reads runs of bytes that need none of this straight from the
// source's pieces.
namespace ostrune {

// The text to parse, piece by piece, so that a large file never has to be
// held whole. A piece is read before the next call and not after it, so one
// buffer may serve for every piece. A source that fails to read ends its
// text and keeps the error for its owner to report.
class JsonSource {
public:
    virtual ~JsonSource() = default;
    // The next piece of input; empty once there is no more.
    virtual std::string_view next_piece() = 0;
};

// Text already in memory, as one piece.
class JsonTextSource final : public JsonSource {
public:
    explicit JsonTextSource(std::string_view text) : text_(text) {}
    std::string_view next_piece() override { return std::exchange(text_, std::string_view()); }

private:
    std::string_view text_;
};

class JsonInput {
public:
    // `stand_in_huge_numbers`: hand numbers beyond a double's range over as
    // finite stand-ins (records); otherwise the library refuses them.
    JsonInput(JsonSource& source, bool stand_in_huge_numbers);
    JsonInput(const JsonInput&) = delete;
    JsonInput& operator=(const JsonInput&) = delete;

    // The library's view of the input: bytes in order, ending at the end of
    // the text or at the first fault.
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = char;

        Iterator() = default;
        explicit Iterator(JsonInput* input) : input_(input) {}
        char operator*() const { return *next_; }
        Iterator& operator++() {
            ++next_;
            return *this;
        }
        // Only ever compared with the end, which it reaches at the end of the
        // text or at a fault.
        bool operator==(const Iterator& other) const { return at_end() && other.at_end(); }

    private:
        bool at_end() const { return next_ == end_ && (input_ == nullptr || !input_->refill(next_, end_)); }

        JsonInput* input_ = nullptr;
        // The bytes the parser reads now: a run of the current piece, or a
        // number. Taking the next run is part of looking for the end.
        mutable const char* next_ = nullptr;
        mutable const char* end_ = nullptr;
    };

    Iterator begin() { return Iterator(this); }
    static Iterator end() { return Iterator(); }

    // The first fault that the parser reached: a NUL byte outside a string,
    // a leading byte-order mark. It outranks any error of the parser, which
    // only follows from it.
    const std::optional<std::string>& fault() const { return fault_; }

    // The text of a number handed over as a stand-in, by the number's ordinal
    // among all numbers of the text (0 for the first); none for the others.
    // Asked in ascending order, as the parser reports its numbers.
    std::optional<std::string> huge_number(std::size_t ordinal);

    // The parser quotes the text it read since its last number, string or
    // literal ("last read: '...'"); when that began with a stand-in, the
    // message quotes the number's own text instead.
    std::string with_original_number(std::string message) const;

private:
    // What the byte at the reading position of the piece needs.
    enum class Pending { Nothing, Number, Nul, ByteOrderMark };

    struct StandIn {
        std::size_t ordinal;
        std::string text;
        std::string stand_in;
    };

    // The next run of bytes for the parser; false at the end or at a fault.
    bool refill(const char*& next, const char*& end);
    std::size_t scan(std::size_t from);
    bool next_piece();
    std::string_view hand_over_number();
    bool stop_with(std::string fault);

    JsonSource& source_;
    const bool stand_in_huge_numbers_;

    std::string_view piece_;
    std::size_t piece_pos_ = 0;  // where the parser's bytes end in the piece
    bool source_done_ = false;
    Pending pending_ = Pending::Nothing;
    bool stopped_ = false;
    std::optional<std::string> fault_;

    // Line and column where the current piece starts (the column of the byte
    // before it).
    std::size_t line_ = 1;
    std::size_t column_ = 0;

    bool in_string_ = false;
    bool escaped_ = false;
    int bom_matched_ = 0;  // leading bytes equal to the mark's; -1 once one differs

    std::string number_;
    std::size_t numbers_ = 0;
    bool last_number_stood_in_ = false;
    std::vector<StandIn> stand_ins_;
    std::size_t stand_ins_taken_ = 0;
};

}  // namespace ostrune
