#pragma once

#include <string_view>

#include "core/platform/core_error.hpp"

// Straight writes to the standard descriptors. A lost line on standard output
// is an error: a caller reading a resolved path must not take silence for it.
namespace ostrune {

Status write_stdout(std::string_view text);

}  // namespace ostrune
