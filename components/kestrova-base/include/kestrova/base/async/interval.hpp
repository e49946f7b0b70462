#pragma once

// The tick rule of the periodic tasks: the first tick at once, each next one
// period after the previous; ticks missed while a pass ran are dropped, and
// the next falls on the next multiple of the period counted from the first
// tick. A pass never overlaps the next: the next tick is computed when the
// pass has ended.

#include <chrono>

namespace kestrova::base {

// The tick after a pass that ended at `now`, for ticks counted from `first`.
template <class TimePoint, class Period>
TimePoint next_tick(TimePoint first, TimePoint now, Period period) {
  using Duration = typename TimePoint::duration;
  const auto step = std::chrono::duration_cast<Duration>(period);
  if (step <= Duration::zero() || now < first) return now;
  return first + step * ((now - first) / step + 1);
}

}  // namespace kestrova::base
