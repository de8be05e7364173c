#pragma once

#include <filesystem>
#include <string>

#include "core/platform/core_error.hpp"

namespace ostrune {

// A random version-4 UUID, lower-case and hyphenated (36 characters), from
// getrandom(2). When the random source fails (no such call, or one a seccomp
// filter refuses), the result is `Io` with getrandom's error at `named`: the
// path that the UUID was to name.
Result<std::string> new_uuid_v4(const std::filesystem::path& named);

}  // namespace ostrune
