// One signalling WebSocket and its tasks: the reader hands every message on
// (to the waiting handshake, then to the event queue), the writer sends the
// outbox in order. All of it runs on the client's strand. The reader is the
// socket's only reader and is never raced (see web_socket.hpp); time limits
// sit on the inbox receives instead.

#include <fmt/format.h>

#include <algorithm>

#include "base/input_limits.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/async/race.hpp"
#include "platform/signal/signal_keepalive.hpp"
#include "platform/signal/signal_render.hpp"
#include "platform/signal/signal_state.hpp"
#include "platform/signal/update_fold.hpp"

namespace tl::signal {

namespace asio = boost::asio;
using std::chrono::milliseconds;

std::int64_t unix_ms() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Connection::Connection(std::unique_ptr<tl::ws::WebSocket> socket) : ws(std::move(socket)) {
  std::function<std::size_t(const livekit::SignalResponse&)> weigh = [](const livekit::SignalResponse& m) {
    return m.SpaceUsedLong();
  };
  auto [tx, rx] = tl::async::Queue<livekit::SignalResponse>::create(std::move(weigh));
  inbox_tx = std::move(tx);
  inbox = std::move(rx);
}

SignalClient::State::State(const asio::any_io_executor& ex)
    : exec(tl::async::detail::new_strand(ex)),
      tasks(std::make_shared<tl::async::TaskGroup>(exec, tl::async::TaskGroup::Strands::shared)) {}

std::string SignalClient::State::current_token() const {
  std::lock_guard lock(mu);
  return token;
}

tl::async::Clock::time_point SignalClient::State::connect_deadline() const {
  return tl::async::now(exec) + options.connect_timeout;
}

SignalError SignalClient::State::connect_timed_out() const {
  return SignalError::timeout(fmt::format("no answer from the server within {} ms", options.connect_timeout.count()));
}

asio::awaitable<SignalResult<std::shared_ptr<Connection>>> SignalClient::State::open_connection(
    std::string target, tl::async::Clock::time_point deadline, std::chrono::milliseconds cancel_grace) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - tl::async::now(exec));
  if (left <= milliseconds::zero()) co_return std::unexpected(connect_timed_out());
  const std::string token = current_token();
  std::string bearer = "Bearer " + token;
  // The join request of the single-connection path carries a whole offer:
  // its size says enough in a log line.
  std::string shown = redact_url(target);
  if (auto pos = shown.find("join_request="); pos != std::string::npos)
    shown = fmt::format("{}<{} bytes>", shown.substr(0, pos + 13), shown.size() - pos - 13);
  const tl::ws::Endpoint endpoint{ep.host, ep.port, ep.tls};
  log::debug(log::target::signaling, "connecting to {}{}{}", ep.tls ? "wss://" : "ws://", tl::ws::host_header(endpoint),
             shown);
  tl::ws::DialOptions o;
  o.target = std::move(target);
  // The token goes in the header rather than the URL, where proxies and
  // server access logs would keep it.
  o.headers.emplace_back("Authorization", std::move(bearer));
  o.timeout = left;
  o.cancel_grace = cancel_grace;
  o.read_limit = limits::signal_message_bytes;
  o.ca_file = options.ca_file;
  auto dialled = co_await tl::ws::WebSocket::dial(exec, endpoint, std::move(o));
  if (!dialled) {
    const tl::ws::DialError& e = dialled.error();
    // A refusing server may echo the token in its body; none of these texts
    // may carry it on into logs and status lines.
    switch (e.kind) {
      case tl::ws::DialError::Kind::refused:
        co_return std::unexpected(SignalError::client(e.status, e.body).without_secret(token));
      case tl::ws::DialError::Kind::timed_out:
        co_return std::unexpected(SignalError::timeout(e.text).without_secret(token));
      default: co_return std::unexpected(SignalError::ws(e.text).without_secret(token));
    }
  }
  auto c = std::make_shared<Connection>(std::move(*dialled));
  // An overflow belongs to the connection it ended: the next one (a resume)
  // starts clean.
  overflowed = false;
  if (!tasks->spawn("signal reader", read_loop(shared_from_this(), c))) {
    // The client is going away: nobody would read this connection.
    drop_connection(c);
    co_return std::unexpected(SignalError::closed("client closed"));
  }
  co_return c;
}

void drop_connection(const std::shared_ptr<Connection>& c) {
  c->intentional = true;
  c->stop.cancel();
  if (c->ws) c->ws->abort();
}

asio::awaitable<void> read_loop(std::shared_ptr<SignalClient::State> s, std::shared_ptr<Connection> c) {
  for (;;) {
    auto frame = co_await c->ws->read();
    if (!frame) {
      s->connection_lost(c, frame.error());
      co_return;
    }
    c->last_heard = tl::async::now(s->exec);
    livekit::SignalResponse msg;
    const std::size_t size = frame->data.size();
    if (!msg.ParseFromString(frame->data)) {
      log::warn(log::target::signaling, "dropping undecodable signal message ({} bytes)", size);
      continue;
    }
    if (!c->forwarding) {
      s->enqueue(*c, c->inbox_tx, std::move(msg));
      continue;
    }
    s->deliver(*c, std::move(msg));
  }
}

namespace {

tl::async::FoldStep fold_unread(livekit::SignalResponse& queued, livekit::SignalResponse& next) {
  return fold_superseded_update(queued, next);
}

tl::async::FoldStep fold_unread(SignalEvent& queued, SignalEvent& next) {
  auto* older = std::get_if<livekit::SignalResponse>(&queued);
  auto* newer = std::get_if<livekit::SignalResponse>(&next);
  return older && newer ? fold_superseded_update(*older, *newer) : tl::async::FoldStep::stop;
}

std::size_t weight(const livekit::SignalResponse& m) { return m.SpaceUsedLong(); }

std::size_t weight(const SignalEvent& e) {
  const auto* m = std::get_if<livekit::SignalResponse>(&e);
  return m ? m->SpaceUsedLong() : 0;
}

}  // namespace

template <class T>
void SignalClient::State::enqueue(Connection& c, const typename tl::async::Queue<T>::Sender& q, T value) {
  // Only updates fold, into the unread one before them, never past a message
  // they could be ordered against (see update_fold.hpp), and only once the
  // reader has fallen behind.
  const bool folded = q.fold_back(
      value, [](T& queued, T& next) { return fold_unread(queued, next); }, limits::signal_fold_backlog);
  if (c.open && c.ws != nullptr) {
    const bool over = folded ? q.load() > limits::signal_backlog_bytes
                             : q.queued() >= limits::signal_backlog_messages ||
                                   q.load() + weight(value) > limits::signal_backlog_bytes;
    if (over) {
      end_for_backlog(c);
      return;
    }
  }
  if (!folded) (void)q.push(std::move(value));
}

template void SignalClient::State::enqueue(Connection&, const tl::async::Queue<livekit::SignalResponse>::Sender&,
                                           livekit::SignalResponse);
template void SignalClient::State::enqueue(Connection&, const tl::async::Queue<SignalEvent>::Sender&, SignalEvent);

void SignalClient::State::deliver(Connection& c, livekit::SignalResponse msg) {
  using M = livekit::SignalResponse;
  switch (msg.message_case()) {
    case M::kPongResp:
      if (auto rtt = pong_round_trip_ms(unix_ms(), msg.pong_resp().last_ping_timestamp())) rtt_ms = *rtt;
      break;
    case M::kPong: break;
    case M::kRefreshToken: {
      // A resume must present the newest token: the server checks it again.
      std::lock_guard lock(mu);
      token = msg.refresh_token();
      break;
    }
    default: break;
  }
  if (log::enabled(log::Level::trace, log::target::signaling))
    log::trace(log::target::signaling, "received: {}", render(msg));
  enqueue<SignalEvent>(c, events, std::move(msg));
}

void SignalClient::State::end_for_backlog(Connection& c) {
  // Waiting for the reader of the queue would stall pongs and the join
  // alike: a server that outruns us this far, with what it sent folded as
  // far as it goes, loses the connection, which is reported like any other
  // loss (the join fails, a joined session resumes).
  if (c.close_reason.empty())
    c.close_reason = fmt::format("the server sent more signal messages than are handled ({} messages or {} MiB)",
                                 limits::signal_backlog_messages, limits::signal_backlog_bytes >> 20);
  if (!overflowed.exchange(true)) log::warn(log::target::signaling, "signal connection ended: {}", c.close_reason);
  c.ws->abort();
}

void SignalClient::State::connection_lost(const std::shared_ptr<Connection>& c, const tl::ws::ReadError& error) {
  if (!c->open) return;
  c->open = false;
  c->stop.cancel();
  if (conn == c) stream_up = false;
  if (c->close_reason.empty()) {
    c->close_reason = error.closed_by_peer ? "connection closed by the server" : error.code.message();
  }
  if (!c->forwarding) {
    // Closing keeps what the inbox still holds (a leave or a join the
    // handshake has not taken yet) readable ahead of the end.
    c->inbox_tx.close();
    return;
  }
  if (c->intentional) return;
  log::warn(log::target::signaling, "signal connection lost: {}", c->close_reason);
  push_event(SignalClosed{c->close_reason});
}

void SignalClient::State::write(const std::shared_ptr<Connection>& c, const livekit::SignalRequest& req) {
  if (log::enabled(log::Level::trace, log::target::signaling) && req.message_case() != livekit::SignalRequest::kPingReq)
    log::trace(log::target::signaling, "sending: {}", render(req));
  c->outbox.push_back(req.SerializeAsString());
  if (c->writing) return;
  c->writing = true;
  if (!tasks->spawn("signal writer", write_loop(shared_from_this(), c))) {
    c->writing = false;
    c->outbox.clear();
  }
}

asio::awaitable<void> write_loop(std::shared_ptr<SignalClient::State> s, std::shared_ptr<Connection> c) {
  while (!c->outbox.empty()) {
    std::string bytes = std::move(c->outbox.front());
    c->outbox.pop_front();
    auto ec = co_await c->ws->write(bytes);
    if (ec) {
      log::debug(log::target::signaling, "signal request not sent: {}", ec.message());
      c->outbox.clear();
    }
  }
  c->writing = false;
  c->drained.notify_waiters();
}

asio::awaitable<SignalResult<livekit::SignalResponse>> SignalClient::State::first_message(
    std::shared_ptr<Connection> c, std::function<bool(const livekit::SignalResponse&)> accept,
    tl::async::Clock::time_point deadline) {
  for (;;) {
    const auto left = std::max(tl::async::Clock::duration::zero(), deadline - tl::async::now(exec));
    auto next = c->inbox.recv();
    auto r = co_await tl::async::with_timeout(left, std::move(next));
    if (!r) co_return std::unexpected(connect_timed_out());
    if (!*r) {
      co_return std::unexpected(SignalError::ws("connection closed before the first message: " + c->close_reason));
    }
    if (accept(**r)) co_return std::move(**r);
  }
}

void SignalClient::State::go_live(const std::shared_ptr<Connection>& c) {
  c->forwarding = true;
  while (auto m = c->inbox.try_recv()) deliver(*c, std::move(*m));
  conn = c;
  stream_up = c->open;
  if (!c->open) {
    // Lost while the handshake finished: report it now that it counts.
    push_event(SignalClosed{c->close_reason});
    return;
  }
  tasks->spawn("signal keepalive", keepalive(shared_from_this(), c));
}

}  // namespace tl::signal
