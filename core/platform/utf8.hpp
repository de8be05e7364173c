#pragma once

#include <string>
#include <string_view>

namespace ostrune {

bool is_valid_utf8(std::string_view text);
// The text with every maximal invalid byte sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace ostrune
