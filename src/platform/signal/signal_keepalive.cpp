// The keepalive task: pings at the server's interval and drops a connection
// that stays silent past the server's timeout: no pong, nor any other
// message, for that long. Time is the runtime's clock.

#include "platform/signal/signal_keepalive.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/async/race.hpp"
#include "platform/async/timer.hpp"
#include "platform/signal/signal_state.hpp"

namespace tl::signal {

std::optional<std::int64_t> pong_round_trip_ms(std::int64_t now_unix_ms, std::int64_t echoed_unix_ms) {
  if (echoed_unix_ms < 0 || echoed_unix_ms > now_unix_ms) return std::nullopt;
  return now_unix_ms - echoed_unix_ms;
}

boost::asio::awaitable<void> keepalive(std::shared_ptr<SignalClient::State> s, std::shared_ptr<Connection> c) {
  namespace async = tl::async;
  const int interval_s = s->ping_interval_s;
  const int timeout_s = s->ping_timeout_s;
  if (interval_s <= 0) co_return;
  const auto interval = std::chrono::seconds(interval_s);
  const auto timeout = std::chrono::seconds(timeout_s);
  c->last_heard = async::now(s->exec);
  auto next_ping = c->last_heard + interval;
  while (c->open) {
    const auto now = async::now(s->exec);
    if (timeout_s > 0 && now >= c->last_heard + timeout) {
      c->close_reason = fmt::format("no pong from the server within {} s", timeout_s);
      log::warn(log::target::signaling, "signal connection ping timed out");
      c->ws->abort();
      co_return;
    }
    if (now >= next_ping) {
      livekit::SignalRequest ping;
      ping.mutable_ping_req()->set_timestamp(unix_ms());
      ping.mutable_ping_req()->set_rtt(s->rtt_ms);
      s->write(c, ping);
      next_ping = now + interval;
    }
    auto wake = next_ping;
    if (timeout_s > 0) wake = std::min(wake, c->last_heard + timeout);
    auto due = async::sleep_until(wake);
    auto stopped = c->stop.cancelled();
    auto r = co_await async::race(std::move(due), std::move(stopped));
    if (r.index() == 1) co_return;
  }
}

}  // namespace tl::signal
