#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Value rules of the command line that do not depend on the parser library.
namespace ostrune {

// A decimal number over the whole word: no sign, no blanks, no base prefix,
// nothing after the digits, and within the type's range.
std::optional<std::uint32_t> parse_u32_strict(std::string_view word);
std::optional<std::uint64_t> parse_u64_strict(std::string_view word);

// Levenshtein distance over bytes.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate nearest to a mistyped word, when one is at most two edits
// away; the earlier candidate wins a tie.
std::optional<std::string> closest_name(std::string_view word, std::span<const std::string> candidates);

}  // namespace ostrune
