#pragma once

#include <string>

namespace ostrune {

// A random version-4 UUID, lower-case and hyphenated (36 characters), from getrandom(2).
std::string new_uuid_v4();

}  // namespace ostrune
