#pragma once
// A subscribed media track can arrive before the participant update that
// publishes it; the track then waits for its publication, looking again at
// a fixed pace until a limit. Both are settings so tests need not wait 5 s,
// and time is the toolkit's clock.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

#include "base/expected.hpp"

namespace tl::room {

struct PublicationWait {
  std::chrono::milliseconds limit{5000};
  std::chrono::milliseconds poll{50};
};

// Asks `found` at once and then every `poll` until it says yes (true) or
// `limit` has passed since the start (false). Runs on the caller's executor;
// cancelling the caller ends the wait.
boost::asio::awaitable<bool> wait_for_publication(std::function<bool()> found, PublicationWait wait = {});

}  // namespace tl::room
