#include "room/client/rpc_pending_calls.hpp"

#include <optional>
#include <vector>

#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace tl::room {

namespace {

// Removes and returns the entry of `id`, under the table's own mutex.
template <class Map>
std::optional<typename Map::mapped_type> take(std::mutex& mutex, Map& table, const std::string& id) {
  std::lock_guard lock(mutex);
  auto it = table.find(id);
  if (it == table.end()) return std::nullopt;
  auto entry = std::move(it->second);
  table.erase(it);
  return entry;
}

}  // namespace

RpcPendingCalls::Call RpcPendingCalls::add(std::string request_id, std::string destination_identity) {
  auto [ack_tx, ack_rx] = async::OneShot<Acked>::create();
  auto [response_tx, response_rx] = async::OneShot<Response>::create();
  {
    std::lock_guard lock(ack_mutex_);
    acks_.insert_or_assign(request_id, Entry<Acked>{destination_identity, std::move(ack_tx)});
  }
  {
    std::lock_guard lock(response_mutex_);
    responses_.insert_or_assign(std::move(request_id),
                                Entry<Response>{std::move(destination_identity), std::move(response_tx)});
  }
  return {std::move(ack_rx), std::move(response_rx)};
}

bool RpcPendingCalls::acknowledge(const std::string& request_id) {
  auto found = take(ack_mutex_, acks_, request_id);
  if (!found) {
    log::error(log::target::room, "Ack received for unexpected RPC request: {}", request_id);
    return false;
  }
  (void)found->sender.send(Acked{});
  return true;
}

bool RpcPendingCalls::respond(const std::string& request_id, Response response) {
  auto found = take(response_mutex_, responses_, request_id);
  if (!found) {
    log::error(log::target::room, "Response received for unexpected RPC request: {}", request_id);
    return false;
  }
  (void)found->sender.send(std::move(response));
  return true;
}

void RpcPendingCalls::participant_disconnected(std::string_view identity) {
  {
    std::lock_guard lock(ack_mutex_);
    std::erase_if(acks_, [&](const auto& e) { return e.second.destination == identity; });
  }
  std::vector<async::OneShot<Response>::Sender> gone;
  {
    std::lock_guard lock(response_mutex_);
    for (auto it = responses_.begin(); it != responses_.end();) {
      if (it->second.destination == identity) {
        gone.push_back(std::move(it->second.sender));
        it = responses_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& sender : gone) (void)sender.send(std::unexpected(rpc_error(RpcErrorCode::RecipientDisconnected)));
}

void RpcPendingCalls::clear() {
  std::map<std::string, Entry<Acked>> acks;
  std::map<std::string, Entry<Response>> responses;
  {
    std::lock_guard lock(ack_mutex_);
    acks.swap(acks_);
  }
  std::lock_guard lock(response_mutex_);
  responses.swap(responses_);
}

std::size_t RpcPendingCalls::awaiting_ack() const {
  std::lock_guard lock(ack_mutex_);
  return acks_.size();
}

std::size_t RpcPendingCalls::awaiting_response() const {
  std::lock_guard lock(response_mutex_);
  return responses_.size();
}

RpcPendingCalls::Response rpc_response_value(const livekit::RpcResponse& response) {
  if (response.has_error())
    return std::unexpected(RpcError{response.error().code(), response.error().message(), response.error().data()});
  return response.payload();
}

}  // namespace tl::room
