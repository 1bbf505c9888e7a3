#pragma once
// The production side of the room seam: rooms of the room client.

#include <memory>
#include <string>
#include <vector>

#include "audio/live_kit_room.hpp"
#include "room/client/room_options.hpp"

namespace tl::audio {

// The room client's options for the seam's. `ice_local_addresses` limits
// the addresses ICE may use (empty: every interface but loopback).
room::RoomOptions room_options_from(const RoomOptions& options, const std::vector<std::string>& ice_local_addresses);

class RoomClientConnector : public RoomConnector {
 public:
  // Tests on loopback name 127.0.0.1 here; the agent names nothing.
  explicit RoomClientConnector(std::vector<std::string> ice_local_addresses = {})
      : ice_local_addresses_(std::move(ice_local_addresses)) {}
  boost::asio::awaitable<RoomResult<RoomConnection>> connect(std::string url, std::string token,
                                                             RoomOptions options) override;

 private:
  std::vector<std::string> ice_local_addresses_;
};

// The connector the daemon hands the LiveKit manager.
std::shared_ptr<RoomConnector> make_room_connector();

}  // namespace tl::audio
