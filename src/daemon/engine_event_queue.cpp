#include "daemon/engine_event_queue.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "daemon/engine_events.hpp"

namespace tl::daemon {

namespace {

using Cell = std::shared_ptr<std::atomic<bool>>;

}  // namespace

bool is_coalesced_event(std::string_view name) {
  const EngineEventRow* row = find_engine_event(name);
  return row != nullptr && row->backlog == Backlog::coalesce;
}

bool is_droppable_event(std::string_view name) {
  const EngineEventRow* row = find_engine_event(name);
  return row != nullptr && row->backlog == Backlog::drop_when_full;
}

namespace detail {

struct EngineEventState {
  explicit EngineEventState(EngineEventLimits l) : limits(l) {}

  struct Waiting {
    std::string name;
    Cell connection;  // identifies the connection; see SocketSession::same_connection
    std::size_t count = 0;
  };

  const EngineEventLimits limits;
  std::mutex mutex;
  std::size_t events = 0;        // under mutex
  std::size_t bytes = 0;         // under mutex
  std::vector<Waiting> waiting;  // coalesced events queued, under mutex
  // The connection each kind of decision was last logged for, under mutex.
  Cell merge_logged, drop_logged, overflow_logged;

  Waiting* find(std::string_view name, const Cell& connection) {
    for (auto& w : waiting)
      if (w.name == name && w.connection == connection) return &w;
    return nullptr;
  }

  // Logs once per connection; under mutex.
  static bool first_for(Cell& logged, const Cell& connection) {
    if (logged == connection) return false;
    logged = connection;
    return true;
  }

  void taken(const QueuedEvent& q) {
    std::lock_guard lock(mutex);
    events -= 1;
    bytes -= q.size;
    if (!is_coalesced_event(q.event.name)) return;
    if (Waiting* w = find(q.event.name, q.event.session.connected); w && --w->count == 0) {
      *w = std::move(waiting.back());
      waiting.pop_back();
    }
  }
};

}  // namespace detail

SocketEventSender::Pushed SocketEventSender::push(SocketEvent event, std::size_t size) const {
  if (!s_) return Pushed::closed;
  auto& s = *s_;
  const Cell connection = event.session.connected;
  const bool coalesced = is_coalesced_event(event.name);
  {
    std::unique_lock lock(s.mutex);
    if (coalesced && s.find(event.name, connection) != nullptr) {
      // The queued one runs after this arrived and reads the backend then,
      // so nothing of this one is lost.
      bool log_it = detail::EngineEventState::first_for(s.merge_logged, connection);
      lock.unlock();
      if (log_it)
        log::info(log::target::socket_io,
                  "Engine events arrive faster than they are handled; repeated refresh events are merged");
      return Pushed::merged;
    }
    if (s.events + 1 > s.limits.events || s.bytes + size > s.limits.bytes) {
      const bool droppable = is_droppable_event(event.name);
      bool log_it = detail::EngineEventState::first_for(droppable ? s.drop_logged : s.overflow_logged, connection);
      lock.unlock();
      if (!droppable) {
        if (log_it) log::warn(log::target::socket_io, "Engine event queue is full; reconnecting to the Engine");
        return Pushed::overflow;
      }
      if (log_it) log::warn(log::target::socket_io, "Engine event queue is full; dropping events that are only logged");
      return Pushed::dropped;
    }
    s.events += 1;
    s.bytes += size;
    if (coalesced) s.waiting.push_back({event.name, connection, 1});
  }
  detail::QueuedEvent q{std::move(event), size};
  if (auto pushed = tx_.push(std::move(q)); !pushed) {
    s.taken(pushed.error().value);
    return Pushed::closed;
  }
  return Pushed::queued;
}

void SocketEventSender::close() const {
  if (tx_.valid()) tx_.close();
}

boost::asio::awaitable<std::optional<SocketEvent>> SocketEventReceiver::recv() {
  std::optional<detail::QueuedEvent> q = co_await rx_.recv();
  if (!q) co_return std::nullopt;
  s_->taken(*q);
  co_return std::move(q->event);
}

std::optional<SocketEvent> SocketEventReceiver::try_recv() {
  auto q = rx_.try_recv();
  if (!q) return std::nullopt;
  s_->taken(*q);
  return std::move(q->event);
}

std::size_t SocketEventReceiver::queued() const {
  std::lock_guard lock(s_->mutex);
  return s_->events;
}

std::pair<SocketEventSender, SocketEventReceiver> make_socket_event_queue(EngineEventLimits limits) {
  auto state = std::make_shared<detail::EngineEventState>(limits);
  auto [tx, rx] = async::Queue<detail::QueuedEvent>::create();
  return {SocketEventSender(state, std::move(tx)), SocketEventReceiver(state, std::move(rx))};
}

}  // namespace tl::daemon
