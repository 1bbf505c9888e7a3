#include "platform/socketio/reconnect_delay.hpp"

#include <algorithm>
#include <cmath>

namespace tl::socketio {

std::chrono::milliseconds reconnect_delay(const ReconnectPolicy& policy, unsigned attempt, double random) {
  double cap = static_cast<double>(policy.max.count());
  // Past the cap the power only grows; stop before it overflows to infinity.
  double base = static_cast<double>(policy.initial.count());
  for (unsigned i = 0; i < attempt && base < cap; ++i) base *= policy.factor;
  base = std::min(base, cap);
  double r = std::clamp(random, 0.0, 1.0);
  // The cap bounds the pause itself, so it applies after the move too; the
  // capped base keeps the spread below the cap, so a crowd cut off together
  // still comes back at different times.
  double moved = std::min(cap, base * (1.0 + (2.0 * r - 1.0) * policy.randomization));
  return std::chrono::milliseconds(static_cast<long long>(std::max(0.0, std::floor(moved))));
}

}  // namespace tl::socketio
