#include "daemon/socket_manager.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "platform/async/task_group.hpp"

namespace tl::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tessaraloom_cli_agent::managers::socket_io";

// A handler that throws is logged and ends there: the manager, and with it
// every later event, goes on.
asio::awaitable<void> guarded(EventGuardContext ctx, SocketEvent event, SocketDispatch dispatch) {
  try {
    co_await socket_session_loop(std::move(ctx), std::move(event), std::move(dispatch));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the manager is going: not a failure
    log::error(kTarget, "Socket metadata handler terminated unexpectedly");
  } catch (...) {
    log::error(kTarget, "Socket metadata handler terminated unexpectedly");
  }
}

}  // namespace

bool is_ordered_event(std::string_view name) {
  return name == "eventDidStart" || name == "eventDidEnd" || name == "eventDidDelete" || name == "eventDidUpdate" ||
         name == "avChannelSoundCheckShouldStop" || name == "avChannelSoundCheckShouldStart";
}

asio::awaitable<void> run_socket_manager(EventGuardContext ctx, async::Queue<SocketEvent>::Receiver events,
                                         SocketDispatch dispatch) {
  async::TaskGroup handlers(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<SocketEvent> event = co_await events.recv();
    if (!event) break;
    if (is_ordered_event(event->name)) {
      co_await guarded(ctx, std::move(*event), dispatch);
    } else {
      std::string name = "socket event " + event->name;
      auto task = guarded(ctx, std::move(*event), dispatch);
      handlers.spawn(std::move(name), std::move(task));
    }
  }
  // Channel closed: abort what still runs and wait for all of it.
  co_await handlers.close(std::chrono::milliseconds(0));
}

}  // namespace tl::daemon
