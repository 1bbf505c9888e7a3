#pragma once
// The signalling client's inside, shared by its source files: the client's
// state on one strand, and one Connection per WebSocket it opens.
//
// Every member is used on `exec` (the client's strand), except url and token,
// which other threads read under `mu`, and stream_up.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/log_targets.hpp"
#include "livekit_rtc.pb.h"
#include "platform/async/cancel_token.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/notify.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/task_group.hpp"
#include "platform/signal/signal_client.hpp"
#include "platform/signal/signal_url.hpp"
#include "platform/websocket/web_socket.hpp"

namespace tl::signal {

struct Connection {
  explicit Connection(std::unique_ptr<tl::ws::WebSocket> socket);

  std::unique_ptr<tl::ws::WebSocket> ws;
  // Messages before the join or reconnect response go here, to the waiting
  // connect or restart; afterwards they go straight to the event queue. The
  // reader closes it when the connection ends: what it holds stays readable.
  tl::async::Queue<livekit::SignalResponse>::Sender inbox_tx;
  tl::async::Queue<livekit::SignalResponse>::Receiver inbox;
  bool forwarding = false;
  bool open = true;
  bool intentional = false;  // closed by us: not reported as an event
  std::string close_reason;
  // When the server was last heard from (any message, pongs included): a
  // server that keeps sending is not silent, and while the reader works
  // through a backlog its pong waits behind what it sent before.
  tl::async::Clock::time_point last_heard{};
  std::deque<std::string> outbox;
  bool writing = false;
  tl::async::Notify drained;  // the writer emptied the outbox
  // Raised when the connection ends or is dropped: its keepalive stops.
  tl::async::CancelToken stop;
};

struct SignalClient::State : std::enable_shared_from_this<SignalClient::State> {
  explicit State(const boost::asio::any_io_executor& ex);

  boost::asio::any_io_executor exec;  // the client's strand
  // The reader, writer and keepalive of every connection, on `exec`.
  std::shared_ptr<tl::async::TaskGroup> tasks;
  SignalOptions options;
  SignalEndpoint ep;
  bool single_pc = false;

  mutable std::mutex mu;  // url and token are read from other threads
  std::string url;
  std::string token;

  std::shared_ptr<Connection> conn;
  tl::async::Queue<SignalEvent>::Sender events;
  std::atomic<bool> stream_up{false};
  bool reconnecting = false;
  bool closed = false;
  std::deque<livekit::SignalRequest> queued;
  int ping_interval_s = 0;
  int ping_timeout_s = 0;
  std::int64_t rtt_ms = 0;

  // Set when the current connection was ended for holding more unhandled
  // messages than the bounds allow, cleared when a new one opens; read from
  // any thread.
  std::atomic<bool> overflowed{false};

  // A closed queue (receiver gone or client closed) drops the event.
  void push_event(SignalEvent ev) { (void)events.push(std::move(ev)); }
  // Queues a server message read from `c` (into its inbox, or the events):
  // a ParticipantUpdate folds into an unread one right before it; past the
  // backlog bounds, even after folding, the connection is ended (and
  // reported) instead.
  template <class T>
  void enqueue(Connection& c, const typename tl::async::Queue<T>::Sender& q, T value);
  void end_for_backlog(Connection& c);
  std::string current_token() const;

  // Dials `target` and starts the connection's reader, by `deadline`. A
  // caller that gives up once the upgrade request is being written lets the
  // dial finish for up to `cancel_grace`, then gets the connection to end.
  boost::asio::awaitable<SignalResult<std::shared_ptr<Connection>>> open_connection(
      std::string target, tl::async::Clock::time_point deadline, std::chrono::milliseconds cancel_grace);
  // Hands a request to the connection's writer.
  void write(const std::shared_ptr<Connection>& c, const livekit::SignalRequest& req);
  // Waits until `deadline` for the first message `accept` takes (true);
  // messages it declines (false) are dropped.
  boost::asio::awaitable<SignalResult<livekit::SignalResponse>> first_message(
      std::shared_ptr<Connection> c, std::function<bool(const livekit::SignalResponse&)> accept,
      tl::async::Clock::time_point deadline);
  // The end of a connect begun now: one limit for the dial, any second dial
  // and the first message together.
  tl::async::Clock::time_point connect_deadline() const;
  // The connect limit passed before the first message.
  SignalError connect_timed_out() const;
  // Switches a connection to forwarding: what arrived after the first message
  // goes to the event queue ahead of anything later; the keepalive starts.
  void go_live(const std::shared_ptr<Connection>& c);

  // Reader side: one message, and the end of the connection.
  void deliver(Connection& c, livekit::SignalResponse msg);
  void connection_lost(const std::shared_ptr<Connection>& c, const tl::ws::ReadError& error);
};

// Ends a connection we no longer want; it is not reported as an event.
void drop_connection(const std::shared_ptr<Connection>& c);

// The connection's tasks.
boost::asio::awaitable<void> read_loop(std::shared_ptr<SignalClient::State> s, std::shared_ptr<Connection> c);
boost::asio::awaitable<void> write_loop(std::shared_ptr<SignalClient::State> s, std::shared_ptr<Connection> c);
boost::asio::awaitable<void> keepalive(std::shared_ptr<SignalClient::State> s, std::shared_ptr<Connection> c);

// Milliseconds since the Unix epoch: ping timestamps are wall-clock time.
std::int64_t unix_ms();

}  // namespace tl::signal
