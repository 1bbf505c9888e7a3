#include "daemon/event_guard.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "core/state/live_agent_state.hpp"
#include "daemon/saved_session.hpp"
#include "platform/async/race.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/task_group.hpp"

namespace tl::daemon {

namespace asio = boost::asio;

asio::awaitable<bool> session_still_valid(core::LiveAgentState& live, const SavedSessionWatch::Read& read,
                                          SocketSession session) {
  if (!read.saved) co_return false;
  if (!saved_session_usable(*read.saved, unix_time_secs().value_or(0))) co_return false;
  if (!session.matches_state(*read.saved)) co_return false;
  core::AgentState now = co_await live.snapshot();
  co_return session.matches_state(now);
}

asio::awaitable<bool> socket_session_still_valid(core::LiveAgentState& live, SavedSessionWatch& saved,
                                                 SocketSession session) {
  SavedSessionWatch::Read read = co_await saved.read_fresh();
  co_return co_await session_still_valid(live, read, std::move(session));
}

namespace {

// What ended a wait of the guard, in the guard's order of precedence.
enum class Woken { cancelled, checked_valid, checked_invalid, read, finished };

asio::awaitable<Woken> wait_cancelled(SocketSession session) {
  co_await session.cancel.cancelled();
  co_return Woken::cancelled;
}

asio::awaitable<Woken> wait_fresh_check(core::LiveAgentState& live, SavedSessionWatch& saved, SocketSession session) {
  bool valid = co_await socket_session_still_valid(live, saved, std::move(session));
  co_return valid ? Woken::checked_valid : Woken::checked_invalid;
}

asio::awaitable<Woken> wait_check(core::LiveAgentState& live, const SavedSessionWatch::Read& read,
                                  SocketSession session) {
  bool valid = co_await session_still_valid(live, read, std::move(session));
  co_return valid ? Woken::checked_valid : Woken::checked_invalid;
}

// `out` is the caller's, which outlives the race this runs in.
asio::awaitable<Woken> wait_read(SavedSessionWatch::Watching& watching, SavedSessionWatch::Read& out) {
  SavedSessionWatch::Read read = co_await watching.next();
  out = std::move(read);
  co_return Woken::read;
}

asio::awaitable<Woken> wait_finished(async::JoinHandle<void>& handler) {
  // A join raced and cancelled takes nothing; the next one waits again.
  auto outcome = co_await handler.join();
  if (!outcome && outcome.error().kind == async::JoinError::Kind::failed)
    log::error(log::target::socket_io, "Socket metadata handler terminated unexpectedly");
  co_return Woken::finished;
}

asio::awaitable<Woken> first_of(asio::awaitable<Woken> a, asio::awaitable<Woken> b) {
  auto r = co_await async::race(std::move(a), std::move(b));
  co_return r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
}

// Keeps watch over the running handler until it ends, or until its session
// goes (then the handler is aborted and the connection abandoned). Enters at
// the wait step: the first validity check came before the handler started.
asio::awaitable<void> watch_handler(const EventGuardContext& ctx, const SocketSession& session,
                                    SavedSessionWatch::Watching& watching, async::JoinHandle<void>& handler) {
  for (;;) {
    // Wait step: cancellation, the link's next read of the saved session, or
    // the end of the handler.
    SavedSessionWatch::Read read;
    auto cancelled = wait_cancelled(session);
    auto next_read = wait_read(watching, read);
    auto finished = wait_finished(handler);
    auto read_or_end = first_of(std::move(next_read), std::move(finished));
    Woken woke = co_await first_of(std::move(cancelled), std::move(read_or_end));
    if (woke == Woken::finished) co_return;
    if (woke == Woken::read) {
      // Validity step: cancellation, the check of what was read, or the end
      // of the handler.
      auto cancelled_again = wait_cancelled(session);
      auto checked = wait_check(*ctx.live, read, session);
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
  bool valid = co_await socket_session_still_valid(*ctx.live, *ctx.saved, session);
  if (!valid) co_return;
  core::AgentState snapshot = co_await ctx.live->snapshot();
  if (!session.matches_state(snapshot)) co_return;

  // Watching from here on: no read published after the first check is missed.
  SavedSessionWatch::Watching watching = ctx.saved->watch();
  std::string name = "socket event " + event.name;
  auto body = dispatch(std::move(event));

  // The first check comes before the handler starts: a session that went in
  // the meantime must not see its handler run even in part.
  {
    auto cancelled = wait_cancelled(session);
    auto checked = wait_fresh_check(*ctx.live, *ctx.saved, session);
    if (co_await first_of(std::move(cancelled), std::move(checked)) != Woken::checked_valid) {
      ctx.transport->abandon_connection(session);
      co_return;
    }
  }

  // The handler's own group: it is waited for below, and it goes with the
  // guard if the guard ends any other way.
  async::TaskGroup handlers(co_await asio::this_coro::executor);
  async::JoinHandle<void> handler = handlers.spawn_joinable(std::move(name), std::move(body));
  bool guard_aborted = false;
  try {
    co_await watch_handler(ctx, session, watching, handler);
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
