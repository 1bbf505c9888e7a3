#include "daemon/agent_loop.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "core/state/live_agent_state.hpp"
#include "platform/async/timer.hpp"

namespace tl::daemon {

namespace asio = boost::asio;

namespace {

std::string id_debug_form(const std::optional<std::string>& id) {
  if (!id) return "None";
  return "Some(" + nlohmann::json(*id).dump() + ")";
}

asio::awaitable<void> heartbeat(AgentRunStateCell& state, SocketIoManager* manager) {
  log::debug(log::target::agent, "Running agent heartbeat...");
  Result<> outcome;
  // The same connection step the supervisor runs, under the same lock; it
  // refuses to start once the link is stopping.
  if (manager) outcome = co_await run_connect_cycle(*manager);
  if (outcome) {
    const bool connected = manager && manager->transport->is_connected();
    state.update([&](AgentRunState& s) {
      s.socket_connected = connected;
      s.last_heartbeat = std::chrono::system_clock::now();
      s.last_error.reset();
    });
    log::debug(log::target::agent, "Heartbeat completed successfully");
    co_return;
  }
  log::error(log::target::agent, "Heartbeat failed: {}", outcome.error().message());
  state.update([&](AgentRunState& s) {
    s.socket_connected = false;
    s.last_error = outcome.error().message();
  });
}

// A change seen while the link is down is kept for a later heartbeat.
void check_channel(SocketIoManager& manager, const core::AgentState& live, std::optional<std::string>& previous) {
  if (live.av_channel_id == previous) return;
  if (!manager.transport->is_connected()) return;
  if (live.av_channel_id) {
    log::info(log::target::agent, "{}", channel_change_line(previous, live.av_channel_id));
    auto queued =
        manager.transport->emit_queued("clientEventNeedCheckForStreams", {{"avChannelId", *live.av_channel_id}});
    if (!queued) log::warn(log::target::socket_io, "Could not request streams: {}", queued.error().message());
  }
  previous = live.av_channel_id;
}

}  // namespace

std::string channel_change_line(const std::optional<std::string>& previous, const std::optional<std::string>& next) {
  return "AV channel changed from " + id_debug_form(previous) + " to " + id_debug_form(next) +
         ", emitting clientEventNeedCheckForStreams";
}

asio::awaitable<void> run_agent_loop(std::shared_ptr<AgentRunStateCell> state,
                                     std::shared_ptr<core::LiveAgentState> live_state,
                                     std::shared_ptr<SocketIoManager> manager, async::Clock::duration period) {
  std::optional<std::string> previous = (co_await live_state->snapshot()).av_channel_id;
  async::Interval interval(period, async::MissedTicks::burst);
  for (;;) {
    co_await interval.tick();
    co_await heartbeat(*state, manager.get());
    if (!manager) continue;
    const core::AgentState live = co_await live_state->snapshot();
    check_channel(*manager, live, previous);
  }
}

}  // namespace tl::daemon
