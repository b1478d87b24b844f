#pragma once
// The rhythm of a periodic loop.
#include <algorithm>

#include "base/context.h"

namespace corvantis::base {

// A ticker's next time after the tick due at next: one period on, or now where a slow tick has
// already passed that, so missed ticks are dropped rather than run back to back.
inline Clock::time_point NextTick(Clock::time_point next, Clock::duration period, Clock::time_point now) {
  return std::max(next + period, now);
}

}  // namespace corvantis::base
