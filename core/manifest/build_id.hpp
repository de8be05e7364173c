#pragma once

#include <string_view>

#include "core/platform/core_error.hpp"

namespace ostrune {

// A build id names one directory and one file: not empty, not "." or "..",
// and without '/' or '\'.
Status validate_build_id(std::string_view build_id);

}  // namespace ostrune
