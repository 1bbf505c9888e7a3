#include "daemon/socket_worker.hpp"

#include "base/log.hpp"

namespace tl::daemon {

namespace {

using Clock = std::chrono::steady_clock;

class Worker {
 public:
  explicit Worker(SocketWorkerContext ctx) : ctx_(std::move(ctx)) {}

  void run() {
    auto next_ping = Clock::now() + ctx_.ping_interval;
    while (!ctx_.stop->load()) {
      if (held_ && held_->session.is_cancelled()) (void)close_connection();
      if (Clock::now() >= next_ping) {
        next_ping = Clock::now() + ctx_.ping_interval;
        if (held_ && !held_->session.is_cancelled()) {
          if (!held_->client->emit("clientAgentDidPing", nlohmann::json::object())) held_->session.set_connected(false);
        }
      }
      auto command = ctx_.commands.recv_blocking_until(next_ping);
      if (!command) {
        if (command.error() == async::RecvError::closed) break;
        continue;
      }
      std::visit([this](auto& c) { handle(c); }, command->value);
    }
    auto closed = close_connection();
    ctx_.exit.send(closed ? WorkerExit{WorkerExit::State::stopped, {}}
                          : WorkerExit{WorkerExit::State::failed, closed.error().message()});
  }

 private:
  struct Held {
    SocketSession session;
    std::unique_ptr<SocketClient> client;
  };

  void handle(SocketCommand::Connect& c) {
    if (c.session.is_cancelled() || ctx_.stop->load()) return c.reply.deliver(fail("Connection request was cancelled"));
    if (cleanup_failed_) return c.reply.deliver(fail("Previous connection cleanup failed; restart the agent"));
    if (!close_connection()) {
      cleanup_failed_ = true;
      return c.reply.deliver(fail("Previous connection cleanup failed; restart the agent"));
    }
    auto client = ctx_.connector(c.url, c.session, ctx_.events);
    cleanup_failed_ = false;
    if (!client) {
      if (c.session.auth_rejected->load())
        return c.reply.deliver(
            fail(Failure("Socket authentication rejected; sign in again").with_kind(FailureKind::auth_rejected)));
      return c.reply.deliver(fail(client.error().message()));
    }
    held_ = Held{c.session, std::move(*client)};
    if (c.session.is_cancelled() || ctx_.stop->load()) {
      (void)close_connection();
      return c.reply.deliver(fail("Connection request was cancelled"));
    }
    c.reply.deliver({});
  }

  void handle(SocketCommand::Disconnect& c) {
    auto r = close_connection();
    cleanup_failed_ = !r.has_value();
    c.reply.deliver(std::move(r));
  }

  void handle(SocketCommand::Emit& c) {
    Result<> r;
    if (!held_ || c.session.is_cancelled() || !c.session.same_connection(held_->session)) {
      r = fail("Socket session changed before sending");
    } else {
      r = held_->client->emit(c.name, c.payload);
      if (!r) held_->session.set_connected(false);
    }
    if (c.reply) c.reply->deliver(std::move(r));
  }

  void handle(SocketCommand::Wake&) {}

  Result<> close_connection() {
    if (!held_) return {};
    held_->session.end();
    auto r = held_->client->disconnect();
    if (!r) return r;  // kept: a later close tries again
    held_.reset();
    return {};
  }

  SocketWorkerContext ctx_;
  std::optional<Held> held_;
  bool cleanup_failed_ = false;
};

}  // namespace

void run_socket_worker(SocketWorkerContext ctx) {
  Worker w(std::move(ctx));
  w.run();
}

}  // namespace tl::daemon
