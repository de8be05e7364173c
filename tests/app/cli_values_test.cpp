/*
 * Table-driven tests for three command-line helpers: strict decimal parsing into 32- and 64-bit
 * unsigned values, edit distance between two words, and picking the closest candidate name. Each
 * row of a table is checked against both parser widths, or against both argument orders, so one
 * row fixes the behaviour in both directions.
 */
#include "app/cli_values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrune {
namespace {

// The rows sit on each width's edge: 4294967295 is the largest u32, and 4294967296 parses only as
// u64. 18446744073709551615 is the largest u64, and one more fails both widths. Leading zeros are
// accepted ("007" gives 7). Signs, hex, exponents, decimals, surrounding spaces, trailing letters,
// an embedded NUL and non-ASCII digits are all refused.
TEST(StrictNumbers, AcceptOnlyPlainDecimalWithinRange) {
    struct Case {
        std::string word;
        std::optional<std::uint32_t> u32;
        std::optional<std::uint64_t> u64;
    } cases[] = {
        {"0", 0u, 0u},
        {"1", 1u, 1u},
        {"007", 7u, 7u},
        {"4294967295", 4294967295u, 4294967295u},
        {"4294967296", std::nullopt, 4294967296u},
        {"18446744073709551615", std::nullopt, 18446744073709551615u},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt},
        // Everything a loose conversion would take.
        {"-1", std::nullopt, std::nullopt},
        {"-0", std::nullopt, std::nullopt},
        {"+1", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"010e1", std::nullopt, std::nullopt},
        {"1.5", std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"1a", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {std::string("1\0", 2), std::nullopt, std::nullopt},
        {"\xd9\xa1", std::nullopt, std::nullopt},  // ARABIC-INDIC DIGIT ONE
    };
    for (const auto& c : cases) {
        // The word is streamed into the failure message, so a failing row can be found among the
        // dozens checked in one loop.
        EXPECT_EQ(parse_u32_strict(c.word), c.u32) << "u32 of '" << c.word << "'";
        EXPECT_EQ(parse_u64_strict(c.word), c.u64) << "u64 of '" << c.word << "'";
    }
}

// Each insertion, deletion or substitution costs one. "launhc" to "launch" costs 2, so swapping
// two neighbours is not a single step. "resolve" to "resolve-core" costs 5, one for each added
// character.
TEST(Suggestions, EditDistance) {
    struct Case {
        std::string a, b;
        std::size_t distance;
    } cases[] = {
        {"", "", 0},          {"launch", "launch", 0}, {"lanch", "launch", 1}, {"launhc", "launch", 2},
        {"", "abc", 3},       {"abc", "", 3},          {"kitten", "sitting", 3}, {"stat", "state", 1},
        {"resolve", "resolve-core", 5},
    };
    for (const auto& c : cases) {
        // Running every pair in reverse as well requires the distance to be symmetric.
        EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
        EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << c.b << " / " << c.a;
    }
}

// A name is suggested only within two edits. "lxxxch" is three substitutions from "launch", so it
// gets nothing. The empty word also gets nothing, since every candidate is more than two
// insertions away.
TEST(Suggestions, ClosestNameWithinTwoEdits) {
    const std::vector<std::string> subcommands{"launch-plan", "launch", "resolve", "resolve-core", "run-core", "help"};
    struct Case {
        std::string word;
        std::optional<std::string> suggestion;
    } cases[] = {
        {"lanch", "launch"},
        {"launch-pla", "launch-plan"},
        {"reslove", "resolve"},  // a swap is two edits
        {"resolvecore", "resolve-core"},
        {"run-cor", "run-core"},
        {"hlp", "help"},
        {"lxxxch", std::nullopt},  // three edits from launch
        {"install", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(closest_name(c.word, subcommands), c.suggestion) << c.word;

    // The nearer candidate wins over an earlier one; a tie goes to the earlier.
    const std::vector<std::string> options{"state", "data-dir", "game-id", "core"};
    EXPECT_EQ(closest_name("stat", options), "state");
    EXPECT_EQ(closest_name("cor", options), "core");
    // "ab" is 2 from "abcd" and 1 from "xb", so the later but nearer candidate is chosen.
    EXPECT_EQ(closest_name("ab", std::vector<std::string>{"abcd", "xb"}), "xb");
    // Both candidates are one edit away, so the first in the list wins.
    EXPECT_EQ(closest_name("ab", std::vector<std::string>{"abx", "aby"}), "abx");
    EXPECT_EQ(closest_name("stat", std::vector<std::string>{}), std::nullopt);
}

}  // namespace
}  // namespace ostrune
