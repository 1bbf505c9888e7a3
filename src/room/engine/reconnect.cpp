// Bringing a broken session back: resume the same server-side session, or
// restart from a new join, with a jittered exponential back-off between
// attempts, announced to the room client one answered event at a time.

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/async/race.hpp"
#include "platform/async/timer.hpp"
#include "platform/signal/signal_render.hpp"
#include "room/engine/rtc_engine.hpp"

namespace tl::engine {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::chrono::milliseconds reconnect_backoff_delay(std::uint32_t attempt, std::chrono::milliseconds base,
                                                  std::chrono::milliseconds cap,
                                                  std::chrono::system_clock::time_point wall_now) {
  std::uint64_t ms = base.count() > 0 ? static_cast<std::uint64_t>(base.count()) : 0;
  const std::uint64_t limit = cap.count() > 0 ? static_cast<std::uint64_t>(cap.count()) : 0;
  for (std::uint32_t i = 1; i < attempt && ms < limit; ++i) {
    ms = ms > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : ms * 2;
  }
  ms = std::max<std::uint64_t>(std::min(ms, limit), 1);
  auto since_epoch = wall_now.time_since_epoch();
  std::uint64_t jitter = 0;
  if (since_epoch.count() >= 0) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    jitter = static_cast<std::uint64_t>(ns % 1'000'000'000);
  }
  return std::chrono::milliseconds(jitter % (ms + 1));
}

namespace {

// Events and outcomes are built outside the coroutines (see
// docs/coroutine-temporaries.md).
template <class E, class... Fields>
ReplyReceiver post_with_reply(const async::Queue<EngineEvent>::Sender& events, Fields&&... fields) {
  auto [tx, rx] = Reply::create();
  (void)events.push(E{std::forward<Fields>(fields)..., std::move(tx)});
  return std::move(rx);
}

void post_reconcile(const async::Queue<EngineEvent>::Sender& events, std::set<std::string> seen) {
  (void)events.push(events::ParticipantReconcile{std::move(seen)});
}

}  // namespace

RtcEngine::Attempt RtcEngine::attempt_done() { return Attempt{}; }
RtcEngine::Attempt RtcEngine::attempt_retry(EngineError e) { return Attempt{Attempt::Next::retry, std::move(e)}; }
RtcEngine::Attempt RtcEngine::attempt_stop(EngineError e) { return Attempt{Attempt::Next::stop, std::move(e)}; }

template <class E, class... Fields>
asio::awaitable<void> RtcEngine::announce(Fields&&... fields) {
  auto rx = post_with_reply<E>(events_, std::forward<Fields>(fields)...);
  (void)co_await rx.recv();
}

void RtcEngine::start_reconnect_task() { tasks_.spawn("reconnect_task", shared_from_this()->reconnect_task()); }

asio::awaitable<void> RtcEngine::reconnect_task() {
  auto self = shared_from_this();
  bool recovered = false, again = false;
  {
    auto hold = co_await reconnect_lock_.write();
    owner_.check("RtcEngine::reconnect_task");
    auto ticket = close_notifier_.prepare();
    auto loop = reconnect_loop();
    auto closing = close_notifier_.notified(ticket);
    auto outcome = co_await async::race(std::move(loop), std::move(closing));
    if (outcome.index() == 1) {
      log::debug(log::target::rtc_engine, "reconnection cancelled");
    } else if (auto& r = std::get<0>(outcome); r) {
      log::info(log::target::rtc_engine, "RtcEngine successfully recovered");
      recovered = true;
    } else {
      log::error(log::target::rtc_engine, "failed to reconnect to the livekit room");
      if (!running_.closed) co_await close_on_owner(running_.reason);
    }
    again = recovered && running_.closed_again && !running_.closed && running_.reconnect_allowed;
    running_.reconnecting = again;
    running_.closed_again = false;
  }
  if (again) {
    log::warn(log::target::rtc_engine, "the session closed again as its reconnection ended; reconnecting");
    start_reconnect_task();
  }
}

asio::awaitable<EngineResult<>> RtcEngine::reconnect_loop() {
  owner_.check("RtcEngine::reconnect_loop");
  ReconnectRun run;
  if (running_.session) {
    run.url = running_.session->signal_client()->url();
    run.token = running_.session->signal_client()->token();
    run.e2ee = running_.session->e2ee();
  }
  const std::uint32_t attempts = options_.reconnect_attempts;
  for (std::uint32_t i = 1; i <= attempts; ++i) {
    owner_.check("RtcEngine::reconnect_loop");
    const bool closed = running_.closed;
    bool full = running_.full_reconnect;
    if (closed) co_return std::unexpected(EngineError::connection("attempt canncelled, engine is closed"));
    if (!full && resume_is_doomed()) full = true;
    // Not a conditional expression: GCC 12 mishandles co_await inside one.
    Attempt a;
    if (full) {
      a = co_await restart_attempt(i, run);
    } else {
      a = co_await resume_attempt(i, run);
    }
    if (a.next == Attempt::Next::done) co_return EngineResult<>{};
    if (a.next == Attempt::Next::stop) co_return std::unexpected(std::move(*a.error));
    co_await backoff(i);
  }
  co_return std::unexpected(EngineError::connection(fmt::format("failed to reconnect after {}", attempts)));
}

bool RtcEngine::resume_is_doomed() {
  owner_.check("RtcEngine::resume_is_doomed");
  const auto& session = running_.session;
  if (!session || !session->resume_needs_ice_restart() || session->publisher()->peer_connection()->can_restart_ice())
    return false;
  // What a failed resume would leave behind, without its signalling round
  // trip and back-off.
  running_.full_reconnect = true;
  log::debug(log::target::rtc_engine,
             "a resume would need an ICE restart, which WebRTC cannot make here; restarting instead");
  return true;
}

asio::awaitable<void> RtcEngine::backoff(std::uint32_t attempt) {
  auto delay = reconnect_backoff_delay(attempt, options_.reconnect_backoff_base, options_.reconnect_backoff_cap,
                                       wall_now(options_.wall_clock));
  // A close during the wait ends the whole task through its own wait on the
  // close notifier, so only a retry request is raced here.
  auto retry_now = reconnect_notifier_.notified();
  auto waited = async::sleep(delay);
  auto r = co_await async::race(std::move(waited), std::move(retry_now));
  if (r.index() == 1) log::debug(log::target::rtc_engine, "retry_now signalled, skipping reconnect backoff");
}

asio::awaitable<RtcEngine::Attempt> RtcEngine::attempt_failed(EngineError error, bool resuming) {
  const std::string_view phase = resuming ? "resume" : "restart";
  if (const auto* s = error.get_if<EngineError::Signal>()) {
    const auto& f = s->failure;
    if (f.kind() == signal::SignalError::Kind::leave && f.leave_action() == 0) {
      auto reason = disconnect_reason_from(f.leave_reason());
      log::warn(log::target::rtc_engine, "server requested disconnect during {}: {}", phase, name(reason));
      running_.reconnect_allowed = false;
      co_await close_on_owner(reason);
      auto error = EngineError::connection(fmt::format("server requested disconnect during {}", phase));
      co_return attempt_stop(std::move(error));
    }
    if (f.is_auth_refusal()) {
      log::warn(log::target::rtc_engine, "authentication rejected during {} ({}); not retrying", phase, error.text());
      running_.reconnect_allowed = false;
      co_await close_on_owner(DisconnectReason::JoinFailure);
      auto stopped = EngineError::connection("authentication failed during reconnect");
      co_return attempt_stop(std::move(stopped));
    }
  }
  log::error(log::target::rtc_engine, "{} connection failed: {}", resuming ? "resuming" : "restarting", error.text());
  owner_.check("RtcEngine::attempt_failed");
  running_.full_reconnect = true;
  co_return attempt_retry(std::move(error));
}

asio::awaitable<RtcEngine::Attempt> RtcEngine::resume_attempt(std::uint32_t attempt, ReconnectRun& run) {
  if (!std::exchange(run.resuming_announced, true)) co_await announce<events::Resuming>();
  log::error(log::target::rtc_engine, "resuming connection... attempt: {}", attempt);
  owner_.check("RtcEngine::resume_attempt");
  std::shared_ptr<RtcSession> session = running_.session;
  auto r = co_await session->resume(events_);
  if (!r) co_return co_await attempt_failed(std::move(r.error()), true);
  running_.closed_again = false;
  co_await announce<events::Resumed>();
  co_return attempt_done();
}

asio::awaitable<RtcEngine::Attempt> RtcEngine::restart_attempt(std::uint32_t attempt, ReconnectRun& run) {
  if (!std::exchange(run.restarting_announced, true)) co_await announce<events::Restarting>();
  log::error(log::target::rtc_engine, "restarting connection... attempt: {}", attempt);
  owner_.check("RtcEngine::restart_attempt");
  std::shared_ptr<RtcSession> old = running_.session;
  std::optional<EngineTask> old_task = std::exchange(running_.engine_task, std::nullopt);
  if (old && old_task) {
    co_await old->close(DisconnectReason::ClientInitiated);
    co_await stop_engine_task(std::move(*old_task));
  }

  // A new session that fails to join or get ready is closed in full before
  // the back-off, so nothing of it keeps running.
  auto connected = co_await RtcSession::connect(run.url, run.token, options_, runtime_, run.e2ee);
  if (!connected) co_return co_await attempt_failed(std::move(connected.error()), false);
  auto session = connected->session;
  std::exception_ptr escaped;
  EngineResult<> ready = std::unexpected(EngineError::internal("readiness wait did not finish"));
  try {
    auto join = std::make_shared<const livekit::JoinResponse>(connected->join);
    co_await announce<events::SignalRestarted>(std::move(join));
    ready =
        co_await session->wait_pc_connection(options_.reconnect_pc_timeout, "signal connection severed during restart");
  } catch (...) {
    escaped = std::current_exception();
  }
  if (escaped || !ready) {
    co_await asio::this_coro::reset_cancellation_state();
    co_await session->close(DisconnectReason::ClientInitiated);
    if (escaped) std::rethrow_exception(escaped);
    co_return co_await attempt_failed(std::move(ready.error()), false);
  }
  // Installed together with its task, unless the engine closed meanwhile:
  // its close found no session of this attempt to close.
  auto task = spawn_engine_task(std::move(connected->events));
  owner_.check("RtcEngine::restart_attempt");
  const bool installed = !running_.closed;
  if (installed) {
    set_session(session);
    running_.full_reconnect = false;
    running_.closed_again = false;
    running_.engine_task = std::move(task);
  } else {
    co_await stop_engine_task(std::move(task));
    co_await session->close(DisconnectReason::ClientInitiated);
    co_return attempt_stop(EngineError::connection("attempt canncelled, engine is closed"));
  }
  co_await announce<events::Restarted>();
  co_return attempt_done();
}

asio::awaitable<EngineResult<>> RtcSession::resume(async::Queue<EngineEvent>::Sender events) {
  owner_.check("RtcSession::resume");
  seen_identities_.emplace();
  std::string sid = participant_sid_;
  auto response = co_await signal_client_->restart(std::move(sid));
  if (!response) co_return std::unexpected(EngineError::signal(std::move(response.error())));
  log::debug(log::target::rtc_session, "received reconnect response: {}", signal::render(*response));

  auto config = rtc_config_from_reconnect(*response, caller_rtc_config_);
  if (auto r = publisher_->peer_connection()->set_configuration(config); !r)
    co_return std::unexpected(EngineError::rtc(std::move(r.error())));
  if (subscriber_) {
    if (auto r = subscriber_->peer_connection()->set_configuration(config); !r)
      co_return std::unexpected(EngineError::rtc(std::move(r.error())));
  }

  if (!data_path_.post_retry_reliable(response->last_message_seq())) {
    log::error(log::target::rtc_session, "Failed to request reliable retry: queue closed");
  }

  {
    auto answer = std::make_shared<const livekit::ReconnectResponse>(*response);
    auto rx = post_with_reply<events::SignalResumed>(events, std::move(answer));
    (void)co_await rx.recv();
  }

  if (resume_needs_ice_restart()) {
    rtc::OfferOptions restart;
    restart.ice_restart = true;
    auto offered = co_await publisher_->create_and_send_offer(restart);
    if (!offered) co_return offered;
  }
  auto ready = co_await wait_pc_connection(options_.reconnect_pc_timeout, "signal connection severed during resume");
  if (!ready) co_return ready;
  if (!signal_client_->has_stream())
    co_return std::unexpected(EngineError::connection("signal connection severed during resume"));
  co_await signal_client_->flush_queue();

  owner_.check("RtcSession::resume");
  auto seen = std::exchange(seen_identities_, std::nullopt);
  if (seen) post_reconcile(events, std::move(*seen));
  co_return EngineResult<>{};
}

}  // namespace tl::engine
