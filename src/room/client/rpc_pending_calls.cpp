#include "room/client/rpc_pending_calls.hpp"

#include <optional>

#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace tl::room {

namespace {

// Removes and returns the entry of `id`.
template <class Map>
std::optional<typename Map::mapped_type> take(Map& table, const std::string& id) {
  auto it = table.find(id);
  if (it == table.end()) return std::nullopt;
  auto entry = std::move(it->second);
  table.erase(it);
  return entry;
}

}  // namespace

RpcPendingCalls::Call RpcPendingCalls::add(std::string request_id, std::string destination_identity) {
  owner_.check("RpcPendingCalls::add");
  auto [ack_tx, ack_rx] = async::OneShot<Acked>::create();
  auto [response_tx, response_rx] = async::OneShot<Response>::create();
  acks_.insert_or_assign(request_id, Entry<Acked>{destination_identity, std::move(ack_tx)});
  responses_.insert_or_assign(std::move(request_id),
                              Entry<Response>{std::move(destination_identity), std::move(response_tx)});
  return {std::move(ack_rx), std::move(response_rx)};
}

bool RpcPendingCalls::acknowledge(const std::string& request_id) {
  owner_.check("RpcPendingCalls::acknowledge");
  auto found = take(acks_, request_id);
  if (!found) {
    log::error(log::target::room, "Ack received for unexpected RPC request: {}", request_id);
    return false;
  }
  (void)found->sender.send(Acked{});
  return true;
}

bool RpcPendingCalls::respond(const std::string& request_id, Response response) {
  owner_.check("RpcPendingCalls::respond");
  auto found = take(responses_, request_id);
  if (!found) {
    log::error(log::target::room, "Response received for unexpected RPC request: {}", request_id);
    return false;
  }
  (void)found->sender.send(std::move(response));
  return true;
}

void RpcPendingCalls::participant_disconnected(std::string_view identity) {
  owner_.check("RpcPendingCalls::participant_disconnected");
  std::erase_if(acks_, [&](const auto& e) { return e.second.destination == identity; });
  for (auto it = responses_.begin(); it != responses_.end();) {
    if (it->second.destination == identity) {
      (void)it->second.sender.send(std::unexpected(rpc_error(RpcErrorCode::RecipientDisconnected)));
      it = responses_.erase(it);
    } else {
      ++it;
    }
  }
}

void RpcPendingCalls::clear() {
  owner_.check("RpcPendingCalls::clear");
  acks_.clear();
  responses_.clear();
}

std::size_t RpcPendingCalls::awaiting_ack() const {
  owner_.check("RpcPendingCalls::awaiting_ack");
  return acks_.size();
}

std::size_t RpcPendingCalls::awaiting_response() const {
  owner_.check("RpcPendingCalls::awaiting_response");
  return responses_.size();
}

RpcPendingCalls::Response rpc_response_value(const livekit::RpcResponse& response) {
  if (response.has_error())
    return std::unexpected(RpcError{response.error().code(), response.error().message(), response.error().data()});
  return response.payload();
}

}  // namespace tl::room
