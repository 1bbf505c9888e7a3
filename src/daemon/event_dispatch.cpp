#include "daemon/event_dispatch.hpp"

#include "daemon/engine_events.hpp"

namespace tl::daemon {

namespace asio = boost::asio;

asio::awaitable<void> dispatch_socket_event(std::shared_ptr<EngineLink> link, SocketEvent event) {
  const EngineEventRow* row = find_engine_event(event.name);
  if (row == nullptr) {
    // Only registered names come from the link; anything else is logged.
    handle_payload_event(event.name, event.payload);
    co_return;
  }
  co_await row->handler(std::move(link), std::move(event));
}

SocketDispatch make_socket_dispatch(std::shared_ptr<EngineLink> link) {
  return [link](SocketEvent event) { return dispatch_socket_event(link, std::move(event)); };
}

}  // namespace tl::daemon
