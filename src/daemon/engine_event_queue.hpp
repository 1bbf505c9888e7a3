#pragma once
// The queue between the Socket.IO client's I/O thread and the socket
// manager, bounded in events and bytes whatever the Engine sends.
//
// A refresh-type event (the handling re-reads the backend, so only the last
// one matters) is merged into one of the same name and connection that is
// still queued. When the queue is full, an event whose handling only logs is
// dropped; any other event (stream start and end, sound checks, deletion,
// credential refusals) is never dropped on its own: the push reports an
// overflow and the caller ends the connection, whose replacement asks the
// Engine for the current state again. Each of the three is logged once per
// connection.
//
// Threading: push from any thread, never waiting; recv from one coroutine.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "daemon/socket_event.hpp"
#include "platform/async/queue.hpp"

namespace tl::daemon {

struct EngineEventLimits {
  std::size_t events = 1000;
  // The memory the queued payloads hold, as the client weighs each event
  // (socketio::Event::size): its parsed values at a fixed cost each and
  // their text, or its attachments. Not the bytes on the link: a message of
  // tiny values costs many times its size once parsed.
  std::size_t bytes = 16 * 1024 * 1024;
};

// Handled once for a burst: one in flight and at most one waiting.
bool is_coalesced_event(std::string_view name);
// Handling that only logs; the first to go when the queue is full.
bool is_droppable_event(std::string_view name);

namespace detail {
struct EngineEventState;
struct QueuedEvent {
  SocketEvent event;
  std::size_t size = 0;
};
}  // namespace detail

class SocketEventSender {
 public:
  enum class Pushed { queued, merged, dropped, overflow, closed };

  SocketEventSender() = default;
  SocketEventSender(std::shared_ptr<detail::EngineEventState> s, async::Queue<detail::QueuedEvent>::Sender tx)
      : s_(std::move(s)), tx_(std::move(tx)) {}

  // `size`: the memory the event's payload holds (socketio::Event::size).
  Pushed push(SocketEvent event, std::size_t size = 0) const;
  // Ends the queue for the receiver once it has what is queued; so does
  // dropping every sender.
  void close() const;

 private:
  std::shared_ptr<detail::EngineEventState> s_;
  async::Queue<detail::QueuedEvent>::Sender tx_;
};

class SocketEventReceiver {
 public:
  SocketEventReceiver() = default;
  SocketEventReceiver(std::shared_ptr<detail::EngineEventState> s, async::Queue<detail::QueuedEvent>::Receiver rx)
      : s_(std::move(s)), rx_(std::move(rx)) {}

  // The next event; nothing once the queue is closed and empty. Cancelled,
  // it throws operation_aborted and takes nothing.
  boost::asio::awaitable<std::optional<SocketEvent>> recv();
  // The next event already queued, without waiting.
  std::optional<SocketEvent> try_recv();
  // Events queued now.
  std::size_t queued() const;

 private:
  std::shared_ptr<detail::EngineEventState> s_;
  async::Queue<detail::QueuedEvent>::Receiver rx_;
};

std::pair<SocketEventSender, SocketEventReceiver> make_socket_event_queue(EngineEventLimits limits = {});

}  // namespace tl::daemon
