#include "room/engine/rtc_engine.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/input_limits.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/overloaded.hpp"
#include "platform/async/race.hpp"
#include "platform/async/run_on.hpp"
#include "platform/async/spawn.hpp"
#include "room/engine/event_fold.hpp"
#include "room/engine/reported_task.hpp"

namespace tl::engine {

namespace asio = boost::asio;

namespace {

// One attempt: a joined session whose peer connections are ready. A failed
// or cancelled attempt closes its session.
asio::awaitable<EngineResult<RtcSession::Connected>> connect_attempt(const std::string& url, const std::string& token,
                                                                     const EngineOptions& options,
                                                                     const std::shared_ptr<LkRuntime>& runtime,
                                                                     const std::shared_ptr<E2eeManager>& e2ee) {
  auto connected = co_await RtcSession::connect(url, token, options, runtime, e2ee);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  auto session = connected->session;
  std::exception_ptr escaped;
  EngineResult<> ready = std::unexpected(EngineError::internal("readiness wait did not finish"));
  try {
    ready = co_await session->wait_pc_connection(options.pc_ready_timeout);
    if (ready) co_return std::move(*connected);
  } catch (...) {
    escaped = std::current_exception();
  }
  // A cancelled attempt ends the attempts.
  const bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  co_await asio::this_coro::reset_cancellation_state();
  co_await session->close_after_failed_connect(escaped, cancelled);
  co_return std::unexpected(std::move(ready.error()));
}

}  // namespace

RtcEngine::RtcEngine(asio::any_io_executor strand, EngineOptions options, std::shared_ptr<LkRuntime> runtime,
                     async::Queue<EngineEvent>::Sender events, std::shared_ptr<RtcSession> session)
    : strand_(strand),
      owner_(strand),
      options_(std::move(options)),
      runtime_(std::move(runtime)),
      events_(std::move(events)),
      tasks_(strand, async::TaskGroup::Strands::shared) {
  running_.session = std::move(session);
}

RtcEngine::~RtcEngine() = default;

asio::awaitable<EngineResult<RtcEngine::Connected>> RtcEngine::connect(std::string url, std::string token,
                                                                       EngineOptions options,
                                                                       std::shared_ptr<E2eeManager> e2ee,
                                                                       std::shared_ptr<LkRuntime> runtime) {
  // The attempts run on the engine's strand already, so each session is made
  // on its owner.
  auto strand = async::new_strand(co_await asio::this_coro::executor);
  auto attempts =
      connect_on(strand, std::move(url), std::move(token), std::move(options), std::move(e2ee), std::move(runtime));
  co_return co_await async::run_on(strand, std::move(attempts));
}

asio::awaitable<EngineResult<RtcEngine::Connected>> RtcEngine::connect_on(asio::any_io_executor strand, std::string url,
                                                                          std::string token, EngineOptions options,
                                                                          std::shared_ptr<E2eeManager> e2ee,
                                                                          std::shared_ptr<LkRuntime> runtime) {
  // Made once for all attempts: a new runtime checks GStreamer's elements and
  // warms up DTLS again.
  if (!runtime) runtime = LkRuntime::instance();
  const std::uint64_t retries = options.join_retries;
  const std::uint64_t attempts = retries + 1;
  std::optional<EngineError> last;
  for (std::uint64_t i = 0; i < attempts; ++i) {
    auto r = co_await connect_attempt(url, token, options, runtime, e2ee);
    if (r) {
      auto [tx, rx] = async::Queue<EngineEvent>::create();
      auto engine = std::make_shared<RtcEngine>(strand, options, runtime, tx, r->session);
      engine->running_.engine_task = engine->spawn_engine_task(std::move(r->events));
      co_return Connected{engine, std::move(rx), std::move(r->join)};
    }
    EngineError error = std::move(r.error());
    if (auto* s = error.get_if<EngineError::Signal>(); s && s->failure.is_auth_refusal()) {
      log::warn(log::target::rtc_engine, "authentication rejected during connect ({}); not retrying", error.text());
      co_return std::unexpected(std::move(error));
    }
    if (i < retries) {
      log::warn(log::target::rtc_engine, "failed to connect: {}, retrying... ({}/{})", error.text(), i + 1, retries);
    }
    last = std::move(error);
  }
  co_return std::unexpected(std::move(*last));
}

RtcEngine::EngineTask RtcEngine::spawn_engine_task(async::Queue<SessionEvent>::Receiver session_events) {
  auto [stop_tx, stop_rx] = async::OneShot<std::monostate>::create();
  auto [done_tx, done_rx] = async::OneShot<std::monostate>::create();
  // A group that refuses the task drops it unrun, and with it `done_tx`.
  tasks_.spawn("engine_task",
               shared_from_this()->engine_task(std::move(session_events), std::move(stop_rx), std::move(done_tx)));
  return EngineTask{std::move(stop_tx), std::move(done_rx)};
}

asio::awaitable<void> RtcEngine::stop_engine_task(EngineTask task) {
  (void)task.stop.send(std::monostate{});
  (void)co_await task.done.recv();
}

asio::awaitable<void> RtcEngine::engine_task(async::Queue<SessionEvent>::Receiver session_events,
                                             async::OneShot<std::monostate>::Receiver stop,
                                             [[maybe_unused]] async::OneShot<std::monostate>::Sender done) {
  auto self = shared_from_this();
  for (;;) {
    auto next = co_await async::race(stop.recv(), session_events.recv());
    if (next.index() == 0) break;
    auto event = std::move(std::get<1>(next));
    if (!event) {
      (void)co_await stop.recv();
      break;
    }
    std::string text = debug_text(*event);
    auto ended = co_await run_reported(
        self->handle_session_event(std::move(*event)), "handle_session_event", options_.slow_handler_report,
        [&] { log::error(log::target::rtc_engine, "session_event is taking too much time: {}", text); });
    if (ended) log::error(log::target::rtc_engine, "session event handler panicked: {}", *ended);
  }
  log::debug(log::target::rtc_engine, "engine task closed");
}

std::optional<events::Close> RtcEngine::forward_unless_close(SessionEvent& event) {
  return std::visit(Overloaded{
                        [](events::Close& close) -> std::optional<events::Close> { return std::move(close); },
                        [this](auto& e) -> std::optional<events::Close> {
                          // The room client may read slower than a server
                          // sends: once it is that far behind, what a later
                          // event supersedes is folded into it while unread.
                          EngineEvent next(std::move(e));
                          auto fold = [](EngineEvent& queued, EngineEvent& n) { return fold_superseded(queued, n); };
                          if (!events_.fold_back(next, fold, limits::signal_fold_backlog))
                            (void)events_.push(std::move(next));
                          return std::nullopt;
                        },
                    },
                    event);
}

void RtcEngine::set_session(std::shared_ptr<RtcSession> session) {
  owner_.check("RtcEngine::set_session");
  running_.session = std::move(session);
}

asio::awaitable<void> RtcEngine::handle_session_event(SessionEvent event) {
  owner_.check("RtcEngine::handle_session_event");
  auto close = forward_unless_close(event);
  if (!close) co_return;
  if (close->action != LeaveAction::Disconnect) {
    if (!running_.reconnect_allowed) co_return;
    log::warn(log::target::rtc_engine, "received session close: {} {} {}", close->source, name(close->reason),
              name(close->action));
    try_reconnect(close->retry_now, close->action == LeaveAction::Reconnect, close->reason);
    co_return;
  }
  running_.reconnect_allowed = false;
  auto disconnect_task = [](std::shared_ptr<RtcEngine> self, DisconnectReason reason) -> asio::awaitable<void> {
    co_await self->close_on_owner(reason);
  };
  tasks_.spawn("disconnect_task", disconnect_task(shared_from_this(), close->reason));
}

void RtcEngine::try_reconnect(bool retry_now, bool full, DisconnectReason reason) {
  owner_.check("RtcEngine::try_reconnect");
  if (!running_.reconnect_allowed) return;
  if (!running_.reconnecting) {
    running_.reconnecting = true;
    running_.full_reconnect = running_.full_reconnect || full;
    running_.reason = reason;
    start_reconnect_task();
    return;
  }
  running_.full_reconnect = true;
  running_.closed_again = true;
  if (retry_now) reconnect_notifier_.notify_one();
}

asio::awaitable<EngineResult<RtcEngine::SessionGuard>> RtcEngine::session() {
  // In an optional: a hop's result must have a default value, a guard has none.
  auto on_owner = [](std::shared_ptr<RtcEngine> self) -> asio::awaitable<std::optional<EngineResult<SessionGuard>>> {
    co_return co_await self->session_on_owner();
  };
  auto r = co_await async::run_on(strand_, on_owner(shared_from_this()));
  co_return std::move(*r);
}

asio::awaitable<EngineResult<RtcEngine::SessionGuard>> RtcEngine::session_on_owner() {
  auto hold = co_await reconnect_lock_.read();
  owner_.check("RtcEngine::session");
  if (running_.closed) co_return std::unexpected(EngineError::connection("engine is closed"));
  co_return SessionGuard{std::move(hold), running_.session};
}

asio::awaitable<void> RtcEngine::close(DisconnectReason reason) {
  auto on_owner = [](std::shared_ptr<RtcEngine> self, DisconnectReason r) -> asio::awaitable<void> {
    co_await self->close_on_owner(r);
  };
  co_await async::run_on(strand_, on_owner(shared_from_this(), reason));
}

asio::awaitable<void> RtcEngine::close_on_owner(DisconnectReason reason) {
  owner_.check("RtcEngine::close");
  running_.closed = true;
  std::shared_ptr<RtcSession> session = running_.session;
  std::optional<EngineTask> task = std::exchange(running_.engine_task, std::nullopt);
  // A restart that took the engine task may be closing this session right
  // now: the close waits for that close to end, so nothing of the session
  // runs on once Disconnected is out. A closed session returns at once.
  if (session) co_await session->close(reason);
  if (task) co_await stop_engine_task(std::move(*task));
  (void)events_.push(events::Disconnected{reason});
  close_notifier_.notify_waiters();
}

asio::awaitable<EngineResult<>> RtcEngine::mute_track(std::string sid, bool muted) {
  auto guard = co_await session();
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  livekit::SignalRequest request;
  request.mutable_mute()->set_sid(std::move(sid));
  request.mutable_mute()->set_muted(muted);
  auto session = guard->session;
  co_await session->send_request(std::move(request));
  co_return EngineResult<>{};
}

asio::awaitable<void> RtcEngine::send_request(livekit::SignalRequest request) {
  auto running = [](std::shared_ptr<RtcEngine> self) -> asio::awaitable<std::shared_ptr<RtcSession>> {
    co_return self->current_session();
  };
  auto session = co_await async::run_on_owner(strand_, running(shared_from_this()));
  co_await session->send_request(std::move(request));
}

asio::awaitable<EngineResult<>> RtcEngine::publish_data(livekit::DataPacket packet, DataPacketKind kind,
                                                        bool keep_participant_fields) {
  auto guard = co_await session();
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  auto session = guard->session;
  // A reconnection waits for nobody's packet once the session is known.
  guard->reconnect_hold.unlock();
  co_return co_await session->publish_data(std::move(packet), kind, keep_participant_fields);
}

void RtcEngine::publisher_negotiation_needed() {
  auto task = [](std::shared_ptr<RtcEngine> self) -> asio::awaitable<void> {
    auto guard = co_await self->session_on_owner();
    if (guard) guard->session->publisher_negotiation_needed();
  };
  tasks_.spawn("negotiation_request_task", task(shared_from_this()));
}

std::shared_ptr<RtcSession> RtcEngine::current_session() const {
  owner_.check("RtcEngine::current_session");
  return running_.session;
}

EngineResult<> RtcEngine::remove_track(const std::shared_ptr<rtc::RtpTransceiver>& transceiver) {
  // A published track always has its sender: one without has nothing this
  // could stop, and whatever it still sends would go on after a "success".
  if (!transceiver) return std::unexpected(EngineError::internal("the track has no sender to remove"));
  auto session = current_session();
  if (auto track = transceiver->sender_track()) session->remove_pending_track(track->id());
  const auto& pc = session->publisher()->peer_connection();
  bool ours = false;
  for (const auto& t : pc->transceivers()) ours = ours || t == transceiver;
  if (!ours) return {};
  auto removed = pc->remove_track(transceiver);
  if (!removed) return std::unexpected(EngineError::rtc(std::move(removed.error())));
  return {};
}

}  // namespace tl::engine
