#pragma once

#include "core/platform/u128.hpp"

namespace ostrune {

// The real-time clock in whole milliseconds since the Unix epoch; 0 while the
// clock stands before the epoch. Event timestamps and launch outcomes use it.
u128 unix_millis();

}  // namespace ostrune
