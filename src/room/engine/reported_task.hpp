#pragma once
// Runs one event's handler as a task of its own and waits for it, reporting
// once when it takes longer than a limit. The handler runs on the caller's
// executor, which is the owner of what it handles (a strand). The handler's failure or abnormal
// end is the caller's to log; the caller's loop goes on either way. When the
// waiting task is itself cancelled, the handler is aborted with it, so nothing
// of a closed session keeps running.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "platform/async/race.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/task_group.hpp"

namespace tl::engine {

// Nothing when the handler ended normally; otherwise the text of its end.
inline boost::asio::awaitable<std::optional<std::string>> run_reported(boost::asio::awaitable<void> handler,
                                                                       std::string name,
                                                                       std::chrono::milliseconds limit,
                                                                       std::function<void()> on_slow) {
  // The handler's own group: its handle going with this frame aborts the
  // handler unless it is done.
  async::TaskGroup group(co_await boost::asio::this_coro::executor, async::TaskGroup::Strands::shared);
  auto handle = group.spawn_joinable(std::move(name), std::move(handler));
  auto first = co_await async::with_timeout(limit, handle.join());
  async::JoinHandle<void>::Output out;
  if (first) {
    out = std::move(*first);
  } else {
    on_slow();
    out = co_await handle.join();
  }
  if (out) co_return std::nullopt;
  co_return out.error().what.empty() ? std::string("cancelled") : out.error().what;
}

}  // namespace tl::engine
