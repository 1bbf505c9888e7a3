#pragma once
// What the rest of the daemon asks of the socket worker thread.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>

#include "base/failure.hpp"
#include "daemon/socket_session.hpp"
#include "platform/async/one_shot.hpp"

namespace tl::daemon {

// One result back from the worker: success or an error text.
class SocketReplySlot {
 public:
  using Receiver = async::OneShot<Result<>>::Receiver;

  // The slot for the command and the receiver the requester keeps.
  static std::pair<SocketReplySlot, Receiver> create() {
    auto [tx, rx] = async::OneShot<Result<>>::create();
    return {SocketReplySlot(std::move(tx)), std::move(rx)};
  }
  // A receiver already gone: the result is dropped.
  void deliver(Result<> result) { (void)sender_.send(std::move(result)); }

 private:
  explicit SocketReplySlot(async::OneShot<Result<>>::Sender s) : sender_(std::move(s)) {}
  async::OneShot<Result<>>::Sender sender_;
};

struct SocketCommand {
  struct Connect {
    std::string url;
    SocketSession session;
    SocketReplySlot reply;
  };
  struct Disconnect {
    SocketReplySlot reply;
  };
  struct Emit {
    SocketSession session;
    std::string name;
    nlohmann::json payload;
    std::optional<SocketReplySlot> reply;
  };
  // Only makes the worker look at its stop flag, cancellations and ping time.
  struct Wake {};
  std::variant<Connect, Disconnect, Emit, Wake> value;
};

}  // namespace tl::daemon
