#include "daemon/socket_transport.hpp"

#include "platform/async/race.hpp"

namespace tl::daemon {

namespace asio = boost::asio;

// Armed while a connect request runs: when the request ends without success
// (or its caller drops it at a time limit) the attempt's session is ended
// and the worker woken, so that it closes the half-open connection.
class AttemptGuard {
 public:
  AttemptGuard(const SocketTransport& t, SocketSession s) : transport_(t), session_(std::move(s)) {}
  ~AttemptGuard() {
    if (!armed_) return;
    session_.end();
    transport_.wake();
  }
  void disarm() { armed_ = false; }

 private:
  const SocketTransport& transport_;
  SocketSession session_;
  bool armed_ = true;
};

namespace {

// Commands are built outside the coroutines: GCC 12 may destroy an aggregate
// built inside one twice (docs/coroutine-temporaries.md).
SocketCommand connect_command(std::string url, const SocketSession& session, SocketReplySlot reply) {
  return SocketCommand{SocketCommand::Connect{std::move(url), session, std::move(reply)}};
}

Result<SocketSession> auth_rejected() {
  return fail(Failure("Socket authentication rejected; sign in again").with_kind(FailureKind::auth_rejected));
}

SocketCommand disconnect_command(SocketReplySlot reply) {
  return SocketCommand{SocketCommand::Disconnect{std::move(reply)}};
}

}  // namespace

Result<std::shared_ptr<SocketTransport>> SocketTransport::start(std::chrono::milliseconds ping_interval,
                                                                SocketConnector connector, EngineEventLimits limits) {
  std::shared_ptr<SocketTransport> t(new SocketTransport());
  auto [tx, rx] = SocketCommandChannel::create(64);
  auto [ev_tx, ev_rx] = make_socket_event_queue(limits);
  auto [exit_tx, exit_rx] = async::Watch<WorkerExit>::create(WorkerExit{});
  t->commands_ = std::move(tx);
  t->events_ = std::move(ev_rx);
  t->exit_ = std::move(exit_rx);
  SocketWorkerContext ctx{std::move(rx),        ping_interval, std::move(ev_tx),  t->stop_,
                          std::move(connector), t->slot_,      std::move(exit_tx)};
  try {
    t->worker_ = std::thread([c = std::move(ctx)]() mutable { run_socket_worker(std::move(c)); });
  } catch (const std::system_error& e) {
    return fail(Failure::context("Could not start the socket worker", std::string(e.what())));
  }
  return t;
}

SocketTransport::~SocketTransport() {
  shutdown();
  join_worker();
}

void SocketTransport::join_worker() {
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void SocketTransport::abandon_worker() {
  if (worker_.joinable()) worker_.detach();
}

void SocketTransport::wake() const { (void)commands_.try_send(SocketCommand{SocketCommand::Wake{}}); }

bool SocketTransport::is_connected() const {
  std::lock_guard lock(slot_->mutex);
  return slot_->session && !slot_->session->is_cancelled() && slot_->session->connected->load();
}

bool SocketTransport::is_current_session(const core::AgentState& state) const {
  std::lock_guard lock(slot_->mutex);
  return slot_->session && slot_->session->matches_state(state);
}

void SocketTransport::abandon_connection(const SocketSession& session) const {
  session.end();
  wake();
}

Result<> SocketTransport::emit_queued(const std::string& name, nlohmann::json payload) const {
  std::lock_guard lock(slot_->mutex);
  if (!slot_->session || slot_->session->is_cancelled()) return fail("Socket is not connected");
  auto sent =
      commands_.try_send(SocketCommand{SocketCommand::Emit{*slot_->session, name, std::move(payload), std::nullopt}});
  if (!sent) return fail("Socket event queue is busy or unavailable");
  return {};
}

void SocketTransport::shutdown() const {
  stop_->store(true);
  {
    std::lock_guard lock(slot_->mutex);
    if (slot_->session) {
      slot_->session->end();
      slot_->session.reset();
    }
  }
  wake();
}

std::optional<SocketEventReceiver> SocketTransport::take_events() {
  std::lock_guard lock(events_mutex_);
  return std::exchange(events_, std::nullopt);
}

asio::awaitable<Result<SocketSession>> SocketTransport::connect(std::string url, std::string token) {
  auto held = co_await connect_lock_.lock();
  if (stop_->load()) co_return fail("Socket worker has stopped; restart the agent");
  if (token.empty()) co_return fail("Sign in before connecting");
  SocketSession session;
  {
    std::lock_guard lock(slot_->mutex);
    auto& current = slot_->session;
    if (current && !current->is_cancelled() && current->token == token && current->connected->load())
      co_return *current;
    if (current) current->end();
    session = SocketSession::create(token);
    current = session;
  }
  AttemptGuard guard(*this, session);
  auto [reply, answer] = SocketReplySlot::create();
  auto sent = commands_.try_send(connect_command(std::move(url), session, std::move(reply)));
  if (!sent) co_return fail("Socket worker is busy or unavailable; retry");
  std::optional<Result<>> result = co_await answer.recv();
  if (!result) co_return fail("Socket worker stopped during connection");
  if (!*result) co_return fail(std::move(result->error()));
  for (;;) {
    auto ticket = session.changed->prepare();
    if (session.auth_rejected->load()) co_return auth_rejected();
    if (session.is_cancelled()) co_return fail("Connection request was cancelled");
    if (session.connected->load()) {
      guard.disarm();
      co_return session;
    }
    co_await session.changed->notified(ticket);
  }
}

asio::awaitable<Result<>> SocketTransport::disconnect(std::chrono::steady_clock::duration limit) {
  auto [reply, answer] = SocketReplySlot::create();
  {
    std::lock_guard lock(slot_->mutex);
    if (slot_->session) {
      slot_->session->end();
      slot_->session.reset();
    }
  }
  auto sent = commands_.try_send(disconnect_command(std::move(reply)));
  if (!sent) co_return fail("Connection cleanup is pending; retry or restart the agent");
  auto recv_op = answer.recv();
  auto got = co_await async::with_timeout(limit, std::move(recv_op));
  if (!got) co_return fail("Connection cleanup is still running; retry or restart the agent");
  if (!*got) co_return fail("Socket worker stopped during cleanup");
  co_return std::move(**got);
}

}  // namespace tl::daemon
