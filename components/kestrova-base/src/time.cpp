/*
 * Converts system clock times to whole milliseconds since the Unix epoch. Earlier times are
 * clamped to zero, so the unsigned variant cannot wrap around.
 */
#include "kestrova/base/time.hpp"

namespace kestrova::base {

std::int64_t to_unix_ms(std::chrono::system_clock::time_point at) {
  const auto since_epoch = at.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::int64_t now_ms() { return to_unix_ms(std::chrono::system_clock::now()); }

std::uint64_t now_ms_unsigned() { return static_cast<std::uint64_t>(now_ms()); }

}  // namespace kestrova::base
