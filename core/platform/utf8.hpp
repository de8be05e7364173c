#pragma once

#include <string>
#include <string_view>

namespace ostrune {

bool is_valid_utf8(std::string_view text);
// The text with every maximal invalid byte sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Membership in the Unicode White_Space property (the ASCII controls 9 to 13
// and space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool is_unicode_white_space(char32_t code_point);
// The text without leading and trailing White_Space characters. Invalid bytes
// count as non-space, so the result is a slice of `text` on sequence bounds.
std::string_view trim_unicode_white_space(std::string_view text);
bool contains_unicode_white_space(std::string_view text);

}  // namespace ostrune
