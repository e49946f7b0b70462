#pragma once

// Wall-clock times as milliseconds since the Unix epoch.

#include <chrono>
#include <cstdint>

namespace kestrova::base {

// Milliseconds from the Unix epoch to `at` (whole seconds × 1000 plus the
// whole milliseconds of the fraction); 0 for a time before 1970.
std::int64_t to_unix_ms(std::chrono::system_clock::time_point at);

// The current wall-clock time as to_unix_ms gives it.
std::int64_t now_ms();

// now_ms for the places that keep times unsigned.
std::uint64_t now_ms_unsigned();

}  // namespace kestrova::base
