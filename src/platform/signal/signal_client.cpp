// The signalling client's operations. Each runs on the client's strand
// (run_on), where the state and the connection tasks live.

#include "platform/signal/signal_client.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/async/race.hpp"
#include "platform/async/run_on.hpp"
#include "platform/async/timer.hpp"
#include "platform/signal/join_request.hpp"
#include "platform/signal/region_url_provider.hpp"
#include "platform/signal/signal_render.hpp"
#include "platform/signal/signal_state.hpp"

namespace tl::signal {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {
constexpr milliseconds kCloseDrain{1000};
// A join given up while its upgrade request may be with the server: the
// server takes the request as the join itself, so the dial may finish for
// this long (within the connect limit) and the connection then leaves, like
// a join given up before its response. Of the order of the close drain, so
// that a stop during a join still ends well within the agent's stop limits.
constexpr milliseconds kJoinUpgradeGrace{1000};
// The reader ends as soon as its socket is closed and the keepalive at its
// stop signal; the limit only matters for a task stuck on a dead peer.
constexpr milliseconds kTaskCloseLimit{2000};

using JoinedResult = SignalResult<SignalClient::Joined>;

// Ends `c` at our request, sending `last` first when given: the writer gets
// a bounded while to send what it holds (a final LeaveRequest), then the
// socket closes.
asio::awaitable<void> end_connection(std::shared_ptr<SignalClient::State> s, std::shared_ptr<Connection> c,
                                     std::optional<livekit::SignalRequest> last) {
  c->intentional = true;
  if (last) s->write(c, *last);
  if (c->writing) {
    auto drained = c->drained.notified(c->drained.prepare());
    (void)co_await tl::async::with_timeout(kCloseDrain, std::move(drained));
  }
  c->stop.cancel();
  co_await c->ws->close();
}

// A join given up while its response is still due (a stop cancels the
// connect): the server holds the join request already and may complete the
// join at any moment, so the connection ends with a LeaveRequest rather than
// dropped, which would leave the server a participant to wait for. The
// caller clears its cancellation state first; the drain and the close are
// bounded.
asio::awaitable<void> leave_unanswered_join(std::shared_ptr<SignalClient::State> s, std::shared_ptr<Connection> c) {
  if (!c->open) co_return;
  std::optional<livekit::SignalRequest> leave = leave_request(livekit::CLIENT_INITIATED);
  co_await end_connection(std::move(s), std::move(c), std::move(leave));
}

asio::awaitable<JoinedResult> join_on_strand(std::shared_ptr<SignalClient::State> s,
                                             std::optional<livekit::SessionDescription> offer,
                                             tl::async::Queue<SignalEvent>::Receiver events) {
  SignalResult<std::shared_ptr<Connection>> c = std::unexpected(SignalError::closed("not connected"));
  // Arguments are built before each co_await: GCC 12 mishandles temporaries
  // with destructors inside co_await expressions.
  const std::string v1_target =
      signal_target(s->ep, s->options, v1_query(wrapped_join_request(s->options, offer, false, "")));
  const std::string plain_target = signal_target(s->ep, s->options, {});
  // The room's own connect limit must hold all of its attempts, so a second
  // dial and the wait for the JoinResponse take no fresh limit.
  const auto deadline = s->connect_deadline();
  if (s->options.single_peer_connection) {
    c = co_await s->open_connection(v1_target, deadline, kJoinUpgradeGrace);
    // Servers before the single-connection path answer 404 with a generic
    // body; "requested room does not exist" is a real refusal.
    if (!c && c.error().kind() == SignalError::Kind::client && c.error().status() == 404 &&
        c.error().text().find("requested room does not exist") == std::string::npos) {
      log::info(log::target::signaling, "server has no single peer connection path; joining with two peer connections");
      c = co_await s->open_connection(plain_target, deadline, kJoinUpgradeGrace);
    } else if (c) {
      s->single_pc = true;
    }
  } else {
    c = co_await s->open_connection(plain_target, deadline, kJoinUpgradeGrace);
  }
  if (!c) co_return std::unexpected(c.error());

  std::function<bool(const livekit::SignalResponse&)> any = [](const livekit::SignalResponse&) { return true; };
  SignalResult<livekit::SignalResponse> first = std::unexpected(SignalError::closed("no JoinResponse"));
  std::exception_ptr given_up;
  try {
    // A dial that finished after the caller gave up (see kJoinUpgradeGrace)
    // ends here: the caller's next wait throws.
    first = co_await s->first_message(*c, std::move(any), deadline);
  } catch (...) {
    given_up = std::current_exception();
  }
  if (given_up) {
    // A cancelled caller's next wait would throw at once: the leave needs a
    // clean state, and the cancellation is rethrown after it.
    co_await asio::this_coro::reset_cancellation_state();
    co_await leave_unanswered_join(s, *c);
    std::rethrow_exception(given_up);
  }
  if (!first) {
    drop_connection(*c);
    co_return std::unexpected(first.error());
  }
  if (first->has_leave()) {
    drop_connection(*c);
    co_return std::unexpected(SignalError::leave_during_join(first->leave().reason(), first->leave().action()));
  }
  if (!first->has_join()) {
    drop_connection(*c);
    co_return std::unexpected(SignalError::protocol("expected JoinResponse, got " + message_kind(*first)));
  }
  livekit::JoinResponse join = std::move(*first->mutable_join());
  s->ping_interval_s = join.ping_interval();
  s->ping_timeout_s = join.ping_timeout();
  s->go_live(*c);
  SignalClient::Joined out{std::make_shared<SignalClient>(s), std::move(join), std::move(events)};
  co_return out;
}

asio::awaitable<JoinedResult> connect_once(asio::any_io_executor exec, std::string url, std::string token,
                                           SignalOptions options, std::optional<livekit::SessionDescription> offer) {
  auto ep = parse_signal_url(url);
  if (!ep) co_return std::unexpected(SignalError::url(ep.error().message() + " (" + redact_url(url) + ")"));

  auto s = std::make_shared<SignalClient::State>(exec);
  s->options = options;
  s->ep = *ep;
  s->url = url;
  s->token = token;
  std::function<std::size_t(const SignalEvent&)> weigh = [](const SignalEvent& e) -> std::size_t {
    const auto* m = std::get_if<livekit::SignalResponse>(&e);
    return m ? m->SpaceUsedLong() : 0;
  };
  auto [events_tx, events_rx] = tl::async::Queue<SignalEvent>::create(std::move(weigh));
  s->events = std::move(events_tx);
  auto joining = join_on_strand(s, std::move(offer), std::move(events_rx));
  auto joined = co_await tl::async::run_on(s->exec, std::move(joining));
  if (!joined) {
    // Nothing of this attempt may outlive it.
    s->tasks->cancel();
  }
  co_return joined;
}

asio::awaitable<void> send_on_strand(std::shared_ptr<SignalClient::State> s, livekit::SignalRequest request) {
  if (s->closed) {
    log::debug(log::target::signaling, "dropping {} request: client closed", message_kind(request));
    co_return;
  }
  bool live = s->conn && s->conn->open;
  if ((s->reconnecting || !live) && is_queueable(request)) {
    s->queued.push_back(std::move(request));
    co_return;
  }
  if (!live) {
    log::debug(log::target::signaling, "dropping {} request: no signal connection", message_kind(request));
    co_return;
  }
  s->write(s->conn, request);
}

asio::awaitable<SignalResult<livekit::ReconnectResponse>> restart_on_strand(std::shared_ptr<SignalClient::State> s,
                                                                            std::string sid) {
  if (s->closed) co_return std::unexpected(SignalError::closed("restart after close"));
  s->reconnecting = true;
  if (s->conn) {
    drop_connection(s->conn);
    s->conn->open = false;
    s->conn.reset();
  }
  s->stream_up = false;
  const std::string target =
      s->single_pc
          ? signal_target(s->ep, s->options, v1_query(wrapped_join_request(s->options, std::nullopt, true, sid)))
          : signal_target(s->ep, s->options, resume_query(sid));
  const auto deadline = s->connect_deadline();
  // A resume is given up at once: a stop reaches it only after close(),
  // which drops whatever it would open, and the participant it resumes
  // exists on the server since the join either way.
  auto c = co_await s->open_connection(target, deadline, milliseconds::zero());
  if (!c) co_return std::unexpected(c.error());
  std::function<bool(const livekit::SignalResponse&)> reconnect_or_leave = [](const livekit::SignalResponse& m) {
    if (m.has_reconnect() || m.has_leave()) return true;
    log::warn(log::target::signaling, "signal message arrived before ReconnectResponse, dropping: {}", render(m));
    return false;
  };
  auto first = co_await s->first_message(*c, std::move(reconnect_or_leave), deadline);
  if (!first) {
    drop_connection(*c);
    co_return std::unexpected(first.error());
  }
  if (first->has_leave()) {
    drop_connection(*c);
    co_return std::unexpected(SignalError::leave_during_reconnect(first->leave().reason(), first->leave().action()));
  }
  if (s->closed) {
    drop_connection(*c);
    co_return std::unexpected(SignalError::closed("closed during restart"));
  }
  livekit::ReconnectResponse resp = std::move(*first->mutable_reconnect());
  s->go_live(*c);
  co_return resp;
}

asio::awaitable<void> flush_on_strand(std::shared_ptr<SignalClient::State> s) {
  s->reconnecting = false;
  if (!s->conn || !s->conn->open) co_return;
  while (!s->queued.empty()) {
    s->write(s->conn, s->queued.front());
    s->queued.pop_front();
  }
}

asio::awaitable<void> close_on_strand(std::shared_ptr<SignalClient::State> s) {
  if (s->closed) co_return;
  s->closed = true;
  s->queued.clear();
  auto c = s->conn;
  if (c && c->open) co_await end_connection(s, std::move(c), std::nullopt);
  s->stream_up = false;
  s->events.close();
  co_await s->tasks->close(kTaskCloseLimit);
}

}  // namespace

livekit::SignalRequest leave_request(livekit::DisconnectReason reason) {
  livekit::SignalRequest leave;
  leave.mutable_leave()->set_can_reconnect(false);
  leave.mutable_leave()->set_reason(reason);
  leave.mutable_leave()->set_action(livekit::LeaveRequest::DISCONNECT);
  return leave;
}

asio::awaitable<JoinedResult> SignalClient::connect(asio::any_io_executor exec, std::string url, std::string token,
                                                    SignalOptions options,
                                                    std::optional<livekit::SessionDescription> publisher_offer) {
  bool cloud = is_cloud_host(url);
  co_return co_await connect_with_region_fallback(exec, std::move(url), std::move(token), std::move(options),
                                                  std::move(publisher_offer), cloud);
}

asio::awaitable<JoinedResult> SignalClient::connect_with_region_fallback(
    asio::any_io_executor exec, std::string url, std::string token, SignalOptions options,
    std::optional<livekit::SessionDescription> publisher_offer, bool region_fallback) {
  auto r = co_await connect_once(exec, url, token, options, publisher_offer);
  // The same token is refused everywhere, so a 401/403 ends it here.
  if (r || !region_fallback || r.error().is_auth_refusal()) co_return r;

  log::warn(log::target::signaling, "unexpected signal error: {}", r.error().text());
  auto ep = parse_signal_url(url);
  if (!ep) co_return r;
  const bool pinned_elsewhere = r.error().kind() == SignalError::Kind::client && r.error().status() == 451;
  RegionCache this_connect_only;
  RegionCache& cache = options.region_cache ? *options.region_cache : this_connect_only;
  auto regions =
      co_await region_urls(exec, *ep, token, options.connect_timeout, options.ca_file, pinned_elsewhere, cache);
  if (!regions) {
    log::error(log::target::region_url_provider, "failed to fetch region urls: {}; surfacing original connection error",
               regions.error().text());
    co_return r;
  }
  for (const auto& region : *regions) {
    auto rep = parse_signal_url(region.url);
    if (!rep || (rep->host == ep->host && rep->port == ep->port)) continue;
    log::info(log::target::signaling, "fallback connection to: {}", redact_url(region.url));
    auto attempt = co_await connect_once(exec, region.url, token, options, publisher_offer);
    if (attempt) co_return attempt;
    log::warn(log::target::signaling, "fallback to {} failed: {}", redact_url(region.url), attempt.error().text());
    r = std::move(attempt);
    if (r.error().is_auth_refusal()) break;
  }
  co_return r;
}

// A client dropped without close() must not keep its socket and tasks alive:
// the connection goes at once and the tasks are cancelled without waiting.
SignalClient::~SignalClient() {
  auto s = s_;
  asio::post(s->exec, [s] {
    if (!s->closed) {
      s->closed = true;
      s->queued.clear();
      if (s->conn) drop_connection(s->conn);
      s->stream_up = false;
      s->events.close();
    }
    s->tasks->cancel();
  });
}

asio::awaitable<void> SignalClient::send(livekit::SignalRequest request) {
  auto sending = send_on_strand(s_, std::move(request));
  co_await tl::async::run_on(s_->exec, std::move(sending));
}

asio::awaitable<SignalResult<livekit::ReconnectResponse>> SignalClient::restart(std::string participant_sid) {
  auto restarting = restart_on_strand(s_, std::move(participant_sid));
  co_return co_await tl::async::run_on(s_->exec, std::move(restarting));
}

asio::awaitable<void> SignalClient::flush_queue() {
  auto flushing = flush_on_strand(s_);
  co_await tl::async::run_on(s_->exec, std::move(flushing));
}

bool SignalClient::has_stream() const { return s_->stream_up.load(); }

asio::awaitable<void> SignalClient::close() {
  auto closing = close_on_strand(s_);
  co_await tl::async::run_on(s_->exec, std::move(closing));
}

std::string SignalClient::url() const {
  std::lock_guard lock(s_->mu);
  return s_->url;
}

std::string SignalClient::token() const { return s_->current_token(); }

bool SignalClient::single_pc_mode() const { return s_->single_pc; }

bool SignalClient::overflowed() const { return s_->overflowed.load(); }

std::shared_ptr<const tl::async::TaskGroup> SignalClient::tasks() const { return s_->tasks; }

}  // namespace tl::signal
