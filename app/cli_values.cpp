/*
 * Parses unsigned decimal words with std::from_chars and suggests the nearest known name for a
 * mistyped word. closest_name scores each candidate with edit_distance and keeps the best one
 * within the limit.
 */
#include "app/cli_values.hpp"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <vector>

namespace ostrune {
namespace {

// The whole word must be consumed. '12x' stops early, '4294967296' as uint32_t reports out of
// range, and an empty word is refused explicitly.
template <class T>
std::optional<T> parse_decimal(std::string_view word) {
    // from_chars takes no sign for unsigned types and no prefix in base 10;
    // it only has to reach the end of the word.
    T value{};
    const char* end = word.data() + word.size();
    const auto [stop, ec] = std::from_chars(word.data(), end, value, 10);
    if (ec != std::errc() || stop != end || word.empty()) return std::nullopt;
    return value;
}

constexpr std::size_t kMaxSuggestionDistance = 2;

}  // namespace

std::optional<std::uint32_t> parse_u32_strict(std::string_view word) { return parse_decimal<std::uint32_t>(word); }

std::optional<std::uint64_t> parse_u64_strict(std::string_view word) { return parse_decimal<std::uint64_t>(word); }

// Uses a single row of the dynamic table: before row[j] is overwritten, diagonal holds the
// previous row's value at j-1. For 'lanch' and 'launch' the result is 1, one inserted 'u'.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
            diagonal = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, substitution});
        }
    }
    return row[b.size()];
}

std::optional<std::string> closest_name(std::string_view word, std::span<const std::string> candidates) {
    std::optional<std::string> best;
    // Starting one above the limit means only distances up to 2 are taken. The strict comparison
    // keeps the earlier candidate on a tie, and empty candidates give nullopt.
    std::size_t best_distance = kMaxSuggestionDistance + 1;
    for (const std::string& candidate : candidates) {
        const std::size_t distance = edit_distance(word, candidate);
        if (distance < best_distance) {
            best_distance = distance;
            best = candidate;
        }
    }
    return best;
}

}  // namespace ostrune
