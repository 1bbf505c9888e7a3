#include "daemon/event_guard.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "core/state/live_agent_state.hpp"
#include "daemon/saved_session.hpp"
#include "platform/async/race.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/timer.hpp"

namespace tl::daemon {

namespace asio = boost::asio;

asio::awaitable<bool> socket_session_still_valid(std::filesystem::path config_path, SocketSession session) {
  auto saved = load_saved_socket_session(config_path);
  if (!saved) co_return false;
  if (!saved_session_usable(*saved, unix_time_secs().value_or(0))) co_return false;
  if (!session.matches_state(*saved)) co_return false;
  core::AgentState live = co_await core::agent_state_snapshot();
  co_return session.matches_state(live);
}

namespace {

constexpr std::string_view kTarget = "tessaraloom_cli_agent::managers::socket_io";

// What ended a wait of the guard, in the guard's order of precedence.
enum class Woken { cancelled, checked_valid, checked_invalid, tick, finished };

asio::awaitable<Woken> wait_cancelled(SocketSession session) {
  co_await session.cancel.cancelled();
  co_return Woken::cancelled;
}

asio::awaitable<Woken> wait_check(std::filesystem::path path, SocketSession session) {
  bool valid = co_await socket_session_still_valid(std::move(path), std::move(session));
  co_return valid ? Woken::checked_valid : Woken::checked_invalid;
}

asio::awaitable<Woken> wait_tick(async::Interval& interval) {
  co_await interval.tick();
  co_return Woken::tick;
}

asio::awaitable<Woken> wait_finished(async::JoinHandle<void>& handler) {
  // A join raced and cancelled takes nothing; the next one waits again.
  auto outcome = co_await handler.join();
  if (!outcome && outcome.error().kind == async::JoinError::Kind::failed)
    log::error(kTarget, "Socket metadata handler terminated unexpectedly");
  co_return Woken::finished;
}

asio::awaitable<Woken> first_of(asio::awaitable<Woken> a, asio::awaitable<Woken> b) {
  auto r = co_await async::race(std::move(a), std::move(b));
  co_return r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
}

}  // namespace

namespace {

// Keeps watch over the running handler until it ends, or until its session
// goes (then the handler is aborted and the connection abandoned). Enters at
// the wait step: the first validity check came before the handler started.
asio::awaitable<void> watch_handler(const EventGuardContext& ctx, const SocketSession& session,
                                    async::Interval& interval, async::JoinHandle<void>& handler) {
  for (;;) {
    // Wait step: cancellation, the next tick, or the end of the handler.
    auto cancelled = wait_cancelled(session);
    auto ticked = wait_tick(interval);
    auto finished = wait_finished(handler);
    auto tick_or_end = first_of(std::move(ticked), std::move(finished));
    Woken woke = co_await first_of(std::move(cancelled), std::move(tick_or_end));
    if (woke == Woken::finished) co_return;
    if (woke == Woken::tick) {
      // Validity step: cancellation, a fresh check, or the end of the handler.
      auto cancelled_again = wait_cancelled(session);
      auto checked = wait_check(ctx.config_path, session);
      auto ended = wait_finished(handler);
      auto check_or_end = first_of(std::move(checked), std::move(ended));
      woke = co_await first_of(std::move(cancelled_again), std::move(check_or_end));
      if (woke == Woken::finished) co_return;
      if (woke == Woken::checked_valid) continue;
    }
    // Cancelled or no longer valid: the handler goes, and the connection.
    ctx.transport->abandon_connection(session);
    handler.abort();
    (void)co_await handler.join();
    co_return;
  }
}

}  // namespace

asio::awaitable<void> socket_session_loop(EventGuardContext ctx, SocketEvent event, SocketDispatch dispatch) {
  SocketSession session = event.session;
  bool valid = co_await socket_session_still_valid(ctx.config_path, session);
  if (!valid) co_return;
  core::AgentState snapshot = co_await core::agent_state_snapshot();
  if (!session.matches_state(snapshot)) co_return;

  async::Interval interval(ctx.check_period);
  co_await interval.tick();  // the first tick is immediate; checks come one period apart
  std::string name = "socket event " + event.name;
  auto body = dispatch(std::move(event));

  // The first check comes before the handler starts: a session that went in
  // the meantime must not see its handler run even in part.
  {
    auto cancelled = wait_cancelled(session);
    auto checked = wait_check(ctx.config_path, session);
    if (co_await first_of(std::move(cancelled), std::move(checked)) != Woken::checked_valid) {
      ctx.transport->abandon_connection(session);
      co_return;
    }
  }

  auto ex = co_await asio::this_coro::executor;
  async::JoinHandle<void> handler = async::spawn(ex, std::move(body), std::move(name));
  bool guard_aborted = false;
  try {
    co_await watch_handler(ctx, session, interval, handler);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    guard_aborted = true;
  }
  if (guard_aborted) {
    // The guard itself is being aborted (its owner is going): the handler
    // goes with it and is waited for, so that nothing outlives the owner.
    handler.abort();
    co_await asio::this_coro::reset_cancellation_state();
    (void)co_await handler.join();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace tl::daemon
