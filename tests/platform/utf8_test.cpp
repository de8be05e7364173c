#include "core/platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrune {
namespace {

TEST(UnicodeWhiteSpace, MembershipFollowsTheProperty) {
    const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                               0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c : spaces) EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
    // Neighbours and look-alikes that are not White_Space: zero-width space,
    // BOM, Mongolian vowel separator, the C0 controls around the range.
    const char32_t others[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E,
                               0x1FFF, 0x200B, 0x2027, 0x202A, 0x202E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD};
    for (char32_t c : others) EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(UnicodeWhiteSpace, TrimAndContains) {
    struct Case {
        std::string text;
        std::string trimmed;
        bool contains;
    } cases[] = {
        {"", "", false},
        {"word", "word", false},
        {" \t\r\n word \n\n", "word", true},
        {"two words", "two words", true},
        {" \n\t\v\f ", "", true},
        // NEL, NBSP, ogham mark, en quad, hair space, line and paragraph separators,
        // narrow NBSP, medium math space and the ideographic space.
        {"\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F"
         "\xE3\x80\x80",
         "x", true},
        // Zero-width space and BOM are kept.
        {"\xE2\x80\x8B" "a" "\xEF\xBB\xBF", "\xE2\x80\x8B" "a" "\xEF\xBB\xBF", false},
        // Multi-byte text next to the cut stays whole.
        {"\xE3\x80\x80\xC3\xA9t\xC3\xA9\xE3\x80\x80", "\xC3\xA9t\xC3\xA9", true},
        // Invalid bytes are not space: they stay, and so do the spaces between them.
        {" \xFF \xC2 ", "\xFF \xC2", true},
        {"\x80", "\x80", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed) << c.text;
        EXPECT_EQ(contains_unicode_white_space(c.text), c.contains) << c.text;
    }
}

}  // namespace
}  // namespace ostrune
