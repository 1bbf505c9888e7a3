#include "room/client/publication_wait.hpp"

#include <boost/asio/this_coro.hpp>

#include "platform/async/clock.hpp"
#include "platform/async/timer.hpp"

namespace tl::room {

boost::asio::awaitable<bool> wait_for_publication(std::function<bool()> found, PublicationWait wait) {
  auto ex = co_await boost::asio::this_coro::executor;
  const auto deadline = async::now(ex) + wait.limit;
  while (true) {
    if (found()) co_return true;
    const auto now = async::now(ex);
    if (now >= deadline) co_return false;
    co_await async::sleep_until(std::min(now + wait.poll, deadline));
  }
}

}  // namespace tl::room
