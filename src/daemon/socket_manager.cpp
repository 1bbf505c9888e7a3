#include "daemon/socket_manager.hpp"

#include <boost/asio/this_coro.hpp>

#include <map>
#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "daemon/engine_events.hpp"
#include "platform/async/notify.hpp"
#include "platform/async/task_group.hpp"

namespace tl::daemon {

namespace asio = boost::asio;

namespace {

// A handler that throws is logged and ends there: the manager, and with it
// every later event, goes on.
asio::awaitable<void> guarded(EventGuardContext ctx, SocketEvent event, SocketDispatch dispatch) {
  try {
    co_await socket_session_loop(std::move(ctx), std::move(event), std::move(dispatch));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the manager is going: not a failure
    log::error(log::target::socket_io, "Socket metadata handler terminated unexpectedly");
  } catch (...) {
    log::error(log::target::socket_io, "Socket metadata handler terminated unexpectedly");
  }
}

// A coalesced kind: the event name on one connection.
using Kind = std::pair<std::string, const void*>;

struct Coalesced {
  SocketSession session;  // keeps the connection's identity (the key) alive
  std::optional<SocketEvent> waiting;
};

// What the manager and its handlers share: the handlers report their own
// end here, whatever ended them, and start the coalesced event waiting
// behind them.
struct Shared : std::enable_shared_from_this<Shared> {
  Shared(asio::any_io_executor ex, EventGuardContext c, SocketDispatch d)
      : ctx(std::move(c)), dispatch(std::move(d)), handlers(std::move(ex)) {}

  const EventGuardContext ctx;
  const SocketDispatch dispatch;
  async::TaskGroup handlers;
  async::Notify slot_freed;
  std::mutex mutex;
  std::size_t pool = 0;                 // under mutex
  std::map<Kind, Coalesced> coalesced;  // under mutex: running kinds only

  void start(SocketEvent event, std::optional<Kind> kind);
  void finished(const std::optional<Kind>& kind);
};

// Reports a handler's end when its frame goes: after it returned, threw or
// was aborted, or when the group refused to start it.
class FinishReport {
 public:
  FinishReport(std::shared_ptr<Shared> shared, std::optional<Kind> kind)
      : shared_(std::move(shared)), kind_(std::move(kind)) {}
  FinishReport(FinishReport&&) noexcept = default;
  FinishReport& operator=(FinishReport&&) = delete;
  ~FinishReport() {
    if (shared_) shared_->finished(kind_);
  }

 private:
  std::shared_ptr<Shared> shared_;  // empty once moved from
  std::optional<Kind> kind_;
};

asio::awaitable<void> reported(EventGuardContext ctx, SocketEvent event, SocketDispatch dispatch, FinishReport report) {
  FinishReport kept = std::move(report);
  co_await guarded(std::move(ctx), std::move(event), std::move(dispatch));
}

void Shared::start(SocketEvent event, std::optional<Kind> kind) {
  std::string name = "socket event " + event.name;
  FinishReport report(shared_from_this(), std::move(kind));
  handlers.spawn(std::move(name), reported(ctx, std::move(event), dispatch, std::move(report)));
}

void Shared::finished(const std::optional<Kind>& kind) {
  std::optional<SocketEvent> next;
  {
    std::lock_guard lock(mutex);
    if (!kind) {
      --pool;
    } else if (auto it = coalesced.find(*kind); it != coalesced.end()) {
      if (it->second.waiting) {
        next = std::move(it->second.waiting);
        it->second.waiting.reset();
      } else {
        coalesced.erase(it);
      }
    }
  }
  if (!kind) slot_freed.notify_waiters();
  // Outside the lock: a group that is closing drops the task at once, and
  // its report comes straight back here.
  if (next) start(std::move(*next), kind);
}

// Starts a concurrent event, or leaves it waiting behind the one of its
// kind in flight. A plain function: the aggregates it builds must not be
// built inside a coroutine (docs/coroutine-temporaries.md).
void admit(Shared& s, SocketEvent event) {
  if (!is_coalesced_event(event.name)) {
    {
      std::lock_guard lock(s.mutex);
      ++s.pool;
    }
    s.start(std::move(event), std::nullopt);
    return;
  }
  Kind kind{event.name, event.session.connected.get()};
  {
    std::lock_guard lock(s.mutex);
    auto [it, fresh] = s.coalesced.try_emplace(kind, Coalesced{event.session, std::nullopt});
    if (!fresh) {
      // The newest waits behind the one in flight and replaces an older
      // waiting one: it runs after both arrived.
      it->second.waiting = std::move(event);
      return;
    }
  }
  s.start(std::move(event), kind);
}

// Returns once a slot of the pool is free.
asio::awaitable<void> free_slot(Shared& s, std::size_t limit) {
  for (;;) {
    auto ticket = s.slot_freed.prepare();
    {
      std::lock_guard lock(s.mutex);
      if (s.pool < limit) co_return;
    }
    co_await s.slot_freed.notified(ticket);
  }
}

}  // namespace

bool is_ordered_event(std::string_view name) {
  const EngineEventRow* row = find_engine_event(name);
  return row != nullptr && row->ordered;
}

asio::awaitable<void> run_socket_manager(EventGuardContext ctx, SocketEventReceiver events, SocketDispatch dispatch,
                                         SocketManagerLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(ex, std::move(ctx), std::move(dispatch));
  // The handlers keep the shared part alive; a manager that is itself
  // aborted takes them down with it, as a dropped group would.
  class AbortOnExit {
   public:
    explicit AbortOnExit(Shared& s) : s_(s) {}
    ~AbortOnExit() { s_.handlers.cancel(); }

   private:
    Shared& s_;
  } abort_on_exit(*shared);
  for (;;) {
    // With every slot of the pool taken no event is taken either: they wait
    // in their bounded queue.
    co_await free_slot(*shared, limits.handlers);
    std::optional<SocketEvent> event = co_await events.recv();
    if (!event) break;
    if (is_ordered_event(event->name))
      co_await guarded(shared->ctx, std::move(*event), shared->dispatch);
    else
      admit(*shared, std::move(*event));
  }
  // Channel closed: abort what still runs and wait for all of it.
  co_await shared->handlers.close(std::chrono::milliseconds(0));
}

}  // namespace tl::daemon
