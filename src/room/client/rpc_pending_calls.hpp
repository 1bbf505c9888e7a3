#pragma once
// The room's two tables of outgoing RPC calls: those waiting for their
// acknowledgement and those waiting for their response, keyed by request id
// and remembering whom they called. The agent makes no calls, but the tables'
// rules hold for any that are made: an unknown id is logged, a departing
// participant's calls end with 1503, and closing the room empties both.
//
// Threading: owned by the room's owner (bind_owner), where the server's
// answers arrive; every member runs there. Unbound (the tests' own tables),
// they run on the thread that made the table.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/expected.hpp"
#include "platform/async/one_shot.hpp"
#include "platform/async/owner_check.hpp"
#include "room/client/rpc_packets.hpp"

namespace tl::room {

class RpcPendingCalls {
 public:
  using Response = std::expected<std::string, RpcError>;
  struct Acked {};
  // The caller's ends: both see the sender gone when the call is dropped.
  struct Call {
    async::OneShot<Acked>::Receiver ack;
    async::OneShot<Response>::Receiver response;
  };

  // Makes `owner` (the room's strand) the tables' owner; before they are
  // used.
  void bind_owner(const boost::asio::any_io_executor& owner) { owner_.bind(owner); }

  Call add(std::string request_id, std::string destination_identity);

  // An RpcAck arrived. False, with the error "Ack received for unexpected RPC
  // request: " + id logged, when no call waited for it.
  bool acknowledge(const std::string& request_id);
  // An RpcResponse arrived: the error when it carries one, else its payload.
  // False, logged as "Response received for unexpected RPC request: " + id,
  // when no call waited for it.
  bool respond(const std::string& request_id, Response response);

  // The destination left: its acknowledgements are dropped and its
  // responses complete with 1503 "Recipient disconnected".
  void participant_disconnected(std::string_view identity);
  // The room closed: every call is dropped.
  void clear();

  std::size_t awaiting_ack() const;
  std::size_t awaiting_response() const;

 private:
  template <class T>
  struct Entry {
    std::string destination;
    typename async::OneShot<T>::Sender sender;
  };
  async::OwnerCheck owner_;
  std::map<std::string, Entry<Acked>> acks_;
  std::map<std::string, Entry<Response>> responses_;
};

// The value a waiting call completes with for an RpcResponse packet.
RpcPendingCalls::Response rpc_response_value(const livekit::RpcResponse& response);

}  // namespace tl::room
