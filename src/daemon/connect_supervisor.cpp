#include "daemon/connect_supervisor.hpp"

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "core/state/live_agent_state.hpp"
#include "daemon/event_guard.hpp"
#include "daemon/saved_session.hpp"
#include "platform/async/race.hpp"
#include "platform/async/timer.hpp"

namespace tl::daemon {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> run_connect_cycles(std::shared_ptr<SocketIoManager> manager) {
  async::Interval interval(manager->limits.supervisor_period);
  for (;;) {
    co_await interval.tick();
    auto r = co_await run_connect_cycle(*manager);
    if (!r) log::debug(log::target::socket_io, "Socket connection unavailable: {}", r.error().message());
  }
}

}  // namespace

asio::awaitable<Result<>> run_connect_cycle(SocketIoManager& manager) {
  auto held = co_await manager.connect_lock.lock();
  if (manager.stopping.load()) co_return fail("Socket manager has stopped");

  Reconciled r;
  {
    core::LiveAgentState& live = *manager.live;
    auto write = co_await live.lock.write();
    SavedSessionWatch::Read read = co_await manager.saved->read_fresh();
    r = reconcile_saved_session(live.value, read.saved, unix_time_secs());
    live.value = r.next;
  }
  auto& transport = *manager.transport;
  if (r.token_or_validity_changed) {
    bool stopped = send_livekit_disconnect(manager.livekit_commands);
    auto cleaned = co_await transport.disconnect(manager.limits.cleanup);
    if (!cleaned) co_return cleaned;
    if (!stopped) co_return fail("Could not stop audio after saved authentication changed");
  }
  if (!saved_session_usable(r.next, unix_time_secs().value_or(0))) {
    auto cleaned = co_await transport.disconnect(manager.limits.cleanup);
    if (!cleaned) co_return cleaned;
    co_return fail("No valid saved session; sign in first");
  }
  if (transport.is_connected() && transport.is_current_session(r.next)) co_return Result<>{};
  {
    std::lock_guard lock(manager.link_mutex);
    if (manager.link_status.rejected_token == r.next.session_token)
      co_return fail("Saved credentials were rejected; sign in again");
  }

  const std::string token = r.next.session_token;
  auto connect_op = transport.connect(manager.engine_url, token);
  auto connected = co_await async::with_timeout(manager.limits.connect, std::move(connect_op));
  if (!connected) co_return fail("Socket connection timed out; cleanup remains owned by the worker");
  Result<SocketSession>& session = *connected;
  if (session) {
    bool valid = co_await socket_session_still_valid(*manager.live, *manager.saved, *session);
    if (!valid || manager.stopping.load()) {
      transport.abandon_connection(*session);
      co_return fail("Saved session changed while connecting");
    }
    std::lock_guard lock(manager.link_mutex);
    manager.link_status.last_connected_at_unix = unix_time_secs();
    manager.link_status.auth_error = false;
    manager.link_status.rejected_token.reset();
    co_return Result<>{};
  }
  if (session.error().is(FailureKind::auth_rejected)) {
    // Only a refusal of the token that is still saved and live latches.
    SavedSessionWatch::Read fresh = co_await manager.saved->read_fresh();
    const std::optional<core::AgentState>& saved = fresh.saved;
    core::AgentState live = co_await manager.live->snapshot();
    if (saved && saved_session_usable(*saved, unix_time_secs().value_or(0)) && saved->session_token == token &&
        live.session_token == token)
      handle_socket_credentials_rejected(manager, token);
  }
  co_return fail(std::move(session.error()));
}

asio::awaitable<void> run_connect_supervisor(std::shared_ptr<SocketIoManager> manager) {
  // Neither side returns; aborted, the race ends both.
  auto saved = manager->saved;
  (void)co_await async::race(run_connect_cycles(std::move(manager)), saved->feed());
}

}  // namespace tl::daemon
