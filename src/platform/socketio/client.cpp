// The Socket.IO client's I/O thread: one connection at a time, one reader
// task per connection feeding the inbox, and the connection loop that owns
// the WebSocket's writes, the ping deadline and the reconnection schedule.
// This is the library's one coroutine-heavy unit.

#include "platform/socketio/client.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "base/input_limits.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/race.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/task_group.hpp"
#include "platform/async/timer.hpp"
#include "platform/socketio/engine_url.hpp"
#include "platform/socketio/packet.hpp"
#include "platform/websocket/web_socket.hpp"

namespace tl::socketio {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {
constexpr std::string_view kSendFailed = "Could not send socket event";

// Names the client raises itself; the server cannot raise them.
bool own_event_name(std::string_view name) {
  return name == "open" || name == "close" || name == "error" || name == "connect_error";
}

struct FrameIn {
  std::uint64_t conn;
  ws::Frame frame;
};
struct ReaderEnded {
  std::uint64_t conn;
  std::string why;
};
struct Outgoing {
  std::string frame;
};
struct Stop {};
using Input = std::variant<FrameIn, ReaderEnded, Outgoing, Stop>;

// How a connection ended.
enum class Ending {
  lost,     // transport gone or link dead: reconnect
  refused,  // CONNECT_ERROR or the server's DISCONNECT: no reconnection
  stopped,  // disconnect() asked
  failed,   // never got connected
};

}  // namespace

struct Client::State {
  ClientOptions opts;
  EngineTarget target;
  std::unique_ptr<async::SingleThreadRuntime> runtime;
  std::thread io;
  async::CancelToken stop;
  async::Queue<Input>::Sender inbox_tx;
  async::Queue<Input>::Receiver inbox_rx;
  // The first connect's outcome, for the blocked connect() call.
  async::Queue<Result<>>::Sender first_tx;
  async::Queue<Result<>>::Receiver first_rx;
  std::atomic<bool> connected{false};
  std::atomic<std::size_t> max_payload{0};
  std::atomic<bool> joined{false};
  std::uint64_t next_conn = 0;  // I/O thread only
  std::mt19937_64 random{std::random_device{}()};

  void raise(std::string name, Payload payload = std::monostate{}, std::size_t size = 0) {
    if (!opts.on_event) return;
    if (std::find(opts.events.begin(), opts.events.end(), name) == opts.events.end()) return;
    opts.on_event(Event{std::move(name), std::move(payload), size});
  }
};

namespace {

using StatePtr = std::shared_ptr<Client::State>;

// Built outside the coroutine: GCC 12 may destroy an aggregate built inside
// one twice (docs/coroutine-temporaries.md).
bool hand_on(const async::Queue<Input>::Sender& inbox, std::uint64_t conn,
             std::expected<ws::Frame, ws::ReadError>& frame) {
  if (!frame) {
    std::string why = frame.error().closed_by_peer ? "closed by the server" : frame.error().code.message();
    (void)inbox.push(Input{ReaderEnded{conn, std::move(why)}});
    return false;
  }
  return inbox.push(Input{FrameIn{conn, std::move(*frame)}}).has_value();
}

asio::awaitable<void> read_frames(ws::WebSocket& socket, async::Queue<Input>::Sender inbox, std::uint64_t conn) {
  for (;;) {
    auto frame = co_await socket.read();
    if (!hand_on(inbox, conn, frame)) co_return;
  }
}

// Waits for the first of: the client being stopped, or (while `first`)
// the caller's cancellation.
asio::awaitable<void> abandoned(StatePtr s, bool first) {
  if (!first) {
    co_await s->stop.cancelled();
    co_return;
  }
  auto stopped = s->stop.cancelled();
  auto cancelled = s->opts.cancel.cancelled();
  co_await async::race(std::move(stopped), std::move(cancelled));
}

std::string refusal_text(const nlohmann::json& data) {
  // The server's own words: message and data, never our URL or port.
  if (data.is_string()) return "Socket.IO connection refused: " + data.get<std::string>();
  std::string text = "Socket.IO connection refused";
  if (auto m = data.find("message"); m != data.end() && m->is_string()) text += ": " + m->get<std::string>();
  if (auto d = data.find("data"); d != data.end())
    text += " (data: " + d->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
  return text;
}

class Connection {
 public:
  Connection(StatePtr s, bool first) : s_(std::move(s)), first_(first) {}

  // Runs one connection from dial to its end. For the first connection the
  // outcome of the handshake is reported to connect().
  asio::awaitable<Ending> run() {
    auto ex = co_await asio::this_coro::executor;
    conn_ = ++s_->next_conn;
    ws::DialOptions dial;
    dial.target = s_->target.target;
    dial.timeout = s_->opts.connect_timeout;
    dial.read_limit = s_->opts.max_incoming;
    dial.ca_file = s_->opts.ca_file;
    ws::Endpoint ep{s_->target.host, s_->target.port, s_->target.tls};

    auto dial_op = ws::WebSocket::dial(ex, ep, dial);
    auto abandon_op = abandoned(s_, first_);
    auto dialed = co_await async::race(std::move(dial_op), std::move(abandon_op));
    if (dialed.index() == 1) co_return finish_first(fail("Connection request was cancelled"), Ending::stopped);
    auto& got = std::get<0>(dialed);
    if (!got) {
      log::debug(log::target::socketio, "Socket.IO dial failed: {}", got.error().text);
      co_return finish_first(fail("Socket.IO connection failed: " + got.error().text), Ending::failed);
    }
    socket_ = std::move(*got);
    // The reader ends with the connection: joined below, aborted if this
    // coroutine is.
    async::TaskGroup readers(ex);
    auto reader = readers.spawn_joinable("socketio reader", read_frames(*socket_, s_->inbox_tx, conn_));
    Ending end = co_await loop();
    if (end == Ending::stopped && socket_) {
      std::string leave = encode_disconnect();
      if (s_->connected.exchange(false)) (void)co_await socket_->write(leave, false);
      co_await socket_->close();
    }
    s_->connected = false;
    socket_->abort();
    (void)co_await reader.join();
    co_return end;
  }

 private:
  Ending finish_first(Result<> r, Ending e) {
    if (first_) (void)s_->first_tx.push(std::move(r));
    return e;
  }

  // A link that breaks while the handshake is still running fails the first
  // connect() with `during_handshake`; once connected it is a lost link.
  Ending broken(const char* during_handshake) {
    if (phase_ != Phase::connected) return finish_first(fail(during_handshake), Ending::failed);
    return lost();
  }

  void arm_ping_deadline(async::Clock::time_point now) { deadline_ = now + open_.ping_interval + open_.ping_timeout; }

  asio::awaitable<Ending> loop() {
    auto ex = co_await asio::this_coro::executor;
    deadline_ = async::now(ex) + s_->opts.connect_timeout;
    for (;;) {
      auto left = std::max<async::Clock::duration>(deadline_ - async::now(ex), 0ms);
      auto recv_op = s_->inbox_rx.recv();
      auto next_op = async::with_timeout(left, std::move(recv_op));
      auto abandon_op = abandoned(s_, first_ && phase_ != Phase::connected);
      auto item = co_await async::race(std::move(next_op), std::move(abandon_op));
      if (item.index() == 1) co_return finish_first(fail("Connection request was cancelled"), Ending::stopped);
      auto& timed = std::get<0>(item);
      if (!timed) {
        if (phase_ != Phase::connected) co_return finish_first(fail("Socket.IO connection timed out"), Ending::failed);
        log::debug(log::target::socketio, "Socket.IO link silent past the ping timeout");
        co_return lost();
      }
      if (!*timed) co_return Ending::stopped;  // inbox closed: the client is going
      Input in = std::move(**timed);
      if (std::holds_alternative<Stop>(in))
        co_return finish_first(fail("Connection request was cancelled"), Ending::stopped);
      if (auto* out = std::get_if<Outgoing>(&in)) {
        if (phase_ != Phase::connected) continue;  // queued for a link that is gone
        if (!co_await send(out->frame, false)) co_return lost();
        continue;
      }
      if (auto* ended = std::get_if<ReaderEnded>(&in)) {
        if (ended->conn != conn_) continue;
        log::debug(log::target::socketio, "Socket.IO link lost: {}", ended->why);
        co_return broken("Socket.IO connection lost during the handshake");
      }
      auto& fin = std::get<FrameIn>(in);
      if (fin.conn != conn_) continue;
      if (auto end = co_await on_frame(fin.frame)) co_return *end;
    }
  }

  // One text or binary frame of this link; an Ending when it ends the link.
  asio::awaitable<std::optional<Ending>> on_frame(const ws::Frame& frame) {
    if (frame.binary) {
      // Attachments are only read right after their binary event.
      log::warn(log::target::socketio, "Socket.IO binary frame without a binary packet; closing the link");
      co_return broken("Socket.IO framing breach during the handshake");
    }
    auto engine = decode_engine(frame.data);
    if (!engine) {
      log::warn(log::target::socketio, "Dropped a malformed Engine.IO packet: {}", engine.error().message());
      co_return std::nullopt;
    }
    auto ex = co_await asio::this_coro::executor;
    switch (engine->type) {
      case EngineType::open: {
        if (phase_ != Phase::opening) {
          log::warn(log::target::socketio, "Dropped an Engine.IO open packet on an open link");
          co_return std::nullopt;
        }
        auto parsed = parse_open(engine->data);
        if (!parsed)
          co_return finish_first(fail("Socket.IO handshake failed: " + parsed.error().message()), Ending::failed);
        open_ = *parsed;
        s_->max_payload = open_.max_payload;
        // The auth object travels here and nowhere else; this frame is never logged.
        std::string connect = encode_connect(s_->opts.auth);
        if (!co_await send(connect, false))
          co_return finish_first(fail("Socket.IO connection lost during the handshake"), Ending::failed);
        phase_ = Phase::connecting;
        co_return std::nullopt;
      }
      case EngineType::ping: {
        if (phase_ == Phase::opening) co_return std::nullopt;
        std::string pong = encode_pong();
        if (!co_await send(pong, false)) co_return broken("Socket.IO connection lost during the handshake");
        if (phase_ == Phase::connected) arm_ping_deadline(async::now(ex));
        co_return std::nullopt;
      }
      case EngineType::close:
        log::debug(log::target::socketio, "Socket.IO Engine closed the link");
        co_return broken("Socket.IO connection closed during the handshake");
      case EngineType::noop: co_return std::nullopt;
      case EngineType::message: break;
      default:
        log::warn(log::target::socketio, "Dropped an unexpected Engine.IO packet of type {}",
                  static_cast<int>(engine->type));
        co_return std::nullopt;
    }
    auto packet = decode_packet(engine->data, PacketLimits{limits::socketio_event_values, &s_->opts.reads});
    if (!packet) {
      log::warn(log::target::socketio, "Dropped a malformed Socket.IO packet: {}", packet.error().message());
      co_return std::nullopt;
    }
    if (packet->reduced && !reduced_logged_) {
      reduced_logged_ = true;
      log::warn(log::target::socketio,
                "Socket.IO event with more than {} JSON values: only what its handling reads was kept (logged once "
                "per connection)",
                limits::socketio_event_values);
    }
    if (packet->attachments > 0) {
      // One limit for all of the packet's attachments, and never past the
      // ping deadline: a silent Engine is noticed whatever it sent last.
      auto until = std::min(deadline_, async::now(ex) + s_->opts.connect_timeout);
      auto bytes = co_await read_attachments(packet->attachments, until);
      if (!bytes) {
        log::warn(log::target::socketio, "Socket.IO binary attachments broke the framing: {}", bytes.error().message());
        co_return broken("Socket.IO framing breach during the handshake");
      }
      if (packet->nsp == "/" && packet->type == PacketType::binary_event && phase_ == Phase::connected)
        deliver_event(*packet, std::move(*bytes));
      co_return std::nullopt;
    }
    if (packet->nsp != "/") co_return std::nullopt;
    co_return on_packet(*packet, async::now(ex));
  }

  // A Socket.IO packet of our namespace, without attachments.
  std::optional<Ending> on_packet(Packet& packet, async::Clock::time_point now) {
    switch (packet.type) {
      case PacketType::connect:
        if (phase_ != Phase::connecting) return std::nullopt;
        phase_ = Phase::connected;
        opened_ = true;
        arm_ping_deadline(now);
        s_->connected = true;
        s_->raise("open");
        finish_first({}, Ending::lost);
        first_ = false;
        return std::nullopt;
      case PacketType::connect_error: {
        nlohmann::json data = packet.data.value_or(nlohmann::json::object());
        if (first_) return finish_first(fail(refusal_text(data)), Ending::failed);
        log::warn(log::target::socketio, "{}", refusal_text(data));
        s_->connected = false;
        s_->raise("connect_error", nlohmann::json::array({data}));
        s_->raise("close");
        return Ending::refused;
      }
      case PacketType::disconnect:
        if (phase_ != Phase::connected) return std::nullopt;
        log::debug(log::target::socketio, "Socket.IO server left the namespace");
        s_->connected = false;
        s_->raise("close");
        return Ending::refused;
      case PacketType::event:
        if (phase_ == Phase::connected) deliver_event(packet, std::nullopt);
        return std::nullopt;
      default: return std::nullopt;  // acks: we send no acked events
    }
  }

  // The binary frames that follow a binary packet, bounded in count (by the
  // decoder) and in total size; anything else in their place is a breach.
  // Frames we send meanwhile restart nothing: `deadline` holds for them all.
  asio::awaitable<Result<Bytes>> read_attachments(std::size_t count, async::Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    AttachmentCollector collected(count, s_->opts.max_incoming);
    while (!collected.complete()) {
      auto left = std::max<async::Clock::duration>(deadline - async::now(ex), 0ms);
      auto next_op = s_->inbox_rx.recv();
      auto item = co_await async::with_timeout(left, std::move(next_op));
      if (!item) co_return fail("attachments did not arrive");
      if (!*item) co_return fail("client stopping");
      Input& in = **item;
      if (std::holds_alternative<Stop>(in)) {
        (void)s_->inbox_tx.push(std::move(in));  // seen again by the loop
        co_return fail("client stopping");
      }
      if (auto* out = std::get_if<Outgoing>(&in)) {
        if (!co_await send(out->frame, false)) co_return fail("write failed");
        continue;
      }
      if (auto* ended = std::get_if<ReaderEnded>(&in)) {
        if (ended->conn != conn_) continue;
        co_return fail("link lost: " + ended->why);
      }
      auto& fin = std::get<FrameIn>(in);
      if (fin.conn != conn_) continue;
      if (auto added = collected.add(fin.frame.binary, fin.frame.data); !added)
        co_return std::unexpected(added.error());
    }
    co_return collected.take();
  }

  // The event's size is the memory it holds: the parsed arguments (their
  // values weighed by the decoder), or the attachments of a binary event,
  // whose JSON is dropped here.
  void deliver_event(Packet& p, std::optional<Bytes> bytes) {
    auto& list = *p.data;
    if (!list.front().is_string()) return;
    std::string name = list.front().get<std::string>();
    if (own_event_name(name)) return;
    if (bytes) {
      const std::size_t size = bytes->size();
      s_->raise(std::move(name), std::move(*bytes), size);
      return;
    }
    list.erase(list.begin());
    s_->raise(std::move(name), std::move(list), p.held);
  }

  asio::awaitable<bool> send(const std::string& frame, bool binary) {
    auto ec = co_await socket_->write(frame, binary);
    if (ec) log::debug(log::target::socketio, "Socket.IO write failed: {}", ec.message());
    co_return !ec;
  }

  Ending lost() {
    if (s_->connected.exchange(false)) s_->raise("close");
    return Ending::lost;
  }

 public:
  bool opened() const { return opened_; }

 private:
  enum class Phase { opening, connecting, connected };

  StatePtr s_;
  bool first_;
  bool opened_ = false;
  Phase phase_ = Phase::opening;
  async::Clock::time_point deadline_{};
  OpenInfo open_;
  std::uint64_t conn_ = 0;
  bool reduced_logged_ = false;
  std::unique_ptr<ws::WebSocket> socket_;
};

asio::awaitable<void> run_client(StatePtr s) {
  unsigned attempt = 0;
  bool first = true;
  for (;;) {
    if (!first) {
      std::uniform_real_distribution<double> uniform(0.0, 1.0);
      auto delay = reconnect_delay(s->opts.reconnect, attempt++, uniform(s->random));
      log::debug(log::target::socketio, "Socket.IO reconnecting in {} ms", delay.count());
      auto pause = async::sleep(delay);
      auto stopped = s->stop.cancelled();
      auto waited = co_await async::race(std::move(pause), std::move(stopped));
      if (waited.index() == 1) co_return;
    }
    Connection c(s, first);
    Ending end = co_await c.run();
    if (c.opened()) attempt = 0;
    if (first && !c.opened()) co_return;  // connect() has its failure
    first = false;
    if (end == Ending::stopped) co_return;
    if (end == Ending::refused) {
      co_await s->stop.cancelled();
      co_return;
    }
  }
}

}  // namespace

Result<std::unique_ptr<Client>> Client::connect(ClientOptions options) {
  auto target = engine_target(options.url);
  if (!target) return fail(Failure::context("Socket.IO connection failed", target.error()));
  auto runtime = async::SingleThreadRuntime::build();
  if (!runtime) return fail(Failure::context("Socket.IO connection failed", runtime.error()));
  auto s = std::make_shared<State>();
  s->opts = std::move(options);
  s->target = std::move(*target);
  s->runtime = std::move(*runtime);
  std::tie(s->inbox_tx, s->inbox_rx) = async::Queue<Input>::create();
  std::tie(s->first_tx, s->first_rx) = async::Queue<Result<>>::create();
  auto limit = s->opts.connect_timeout;
  try {
    s->io = std::thread([s] { (void)s->runtime->block_on(run_client(s)); });
  } catch (const std::system_error& e) {
    return fail(Failure::context("Socket.IO connection failed", std::string(e.what())));
  }
  auto client = std::make_unique<Client>(s);
  // The loop bounds its own handshake; this wait is only the backstop.
  auto first = s->first_rx.recv_blocking_until(std::chrono::steady_clock::now() + limit + 2s);
  if (!first) {
    (void)client->disconnect();
    return fail("Socket.IO connection timed out");
  }
  if (!*first) {
    (void)client->disconnect();
    return fail(std::move(first->error()));
  }
  return client;
}

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}

Client::~Client() { (void)disconnect(); }

Result<> Client::emit(std::string_view name, const nlohmann::json& arg) {
  if (!state_->connected.load()) return fail(std::string(kSendFailed));
  std::string frame = encode_event(name, arg);
  if (frame.size() > state_->max_payload.load()) return fail(std::string(kSendFailed));
  if (!state_->inbox_tx.push(Outgoing{std::move(frame)})) return fail(std::string(kSendFailed));
  return {};
}

Result<> Client::disconnect() {
  if (state_->joined.exchange(true)) return {};
  state_->stop.cancel();
  (void)state_->inbox_tx.push(Stop{});
  if (state_->io.joinable()) state_->io.join();
  state_->connected = false;
  return {};
}

}  // namespace tl::socketio
