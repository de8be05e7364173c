#pragma once

namespace ostrune {

// Millisecond timestamps and JSON's unsigned numbers both need more than 64
// bits. `__extension__` keeps -Wpedantic quiet about the GCC type.
__extension__ typedef unsigned __int128 u128;

}  // namespace ostrune
