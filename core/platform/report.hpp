#pragma once

#include <string_view>

namespace ostrune {

// Writes a whole report line (text with its line feed) to standard error,
// after anything buffered there, so lines from this process and its children
// do not interleave mid-line.
void report_line(std::string_view text);

}  // namespace ostrune
