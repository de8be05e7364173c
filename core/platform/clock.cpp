/*
 * Reads CLOCK_REALTIME and converts seconds plus nanoseconds to milliseconds, returning 0 on
 * failure or before the epoch.
 */
#include "core/platform/clock.hpp"

#include <time.h>

namespace ostrune {

u128 unix_millis() {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
    return static_cast<u128>(now.tv_sec) * 1000 + static_cast<u128>(now.tv_nsec) / 1000000;
}

}  // namespace ostrune
