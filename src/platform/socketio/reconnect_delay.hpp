#pragma once
// The pause before each automatic reconnection attempt: exponential, capped,
// then moved at random so that many agents cut off together do not come back
// in one wave, and never longer than the cap.

#include <chrono>

namespace tl::socketio {

struct ReconnectPolicy {
  std::chrono::milliseconds initial{1000};
  double factor = 1.5;
  std::chrono::milliseconds max{5000};
  double randomization = 0.5;  // up to ±50 %
};

// min(max, initial × factor^attempt), then moved by (2 × random − 1) ×
// randomization of itself and capped at max again; `random` is uniform in
// [0, 1). `attempt` counts the attempts since the last successful open, from 0.
std::chrono::milliseconds reconnect_delay(const ReconnectPolicy& policy, unsigned attempt, double random);

}  // namespace tl::socketio
