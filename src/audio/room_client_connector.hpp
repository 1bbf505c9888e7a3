#pragma once
// The production side of the room seam: rooms of the room client.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/live_kit_room.hpp"
#include "platform/async/watch.hpp"
#include "room/client/room_options.hpp"
#include "room/client/track.hpp"

namespace tl::engine {
class LkRuntime;
}

namespace tl::audio {

// The room options the agent joins with. `ice_local_addresses` limits the
// addresses ICE may use (empty: every interface but loopback).
room::RoomOptions agent_room_options(const std::vector<std::string>& ice_local_addresses);

// The options the microphone is published with, for the channels the
// capture sends: mono at 48 kbit/s with DTX, stereo at 64 kbit/s without.
room::TrackPublishOptions microphone_publish_options(std::uint32_t output_channels);

class RoomClientConnector : public RoomConnector {
 public:
  // Tests on loopback name 127.0.0.1 here; the agent names nothing.
  explicit RoomClientConnector(std::vector<std::string> ice_local_addresses = {});
  ~RoomClientConnector() override;
  boost::asio::awaitable<RoomResult<RoomConnection>> connect(std::string url, std::string token) override;

  // Makes the process's WebRTC runtime on a thread of its own and holds it
  // for the connector's life: rooms then never wait for GStreamer's start,
  // its plugin registry or the DTLS certificate, and the runtime is not made
  // again for every room. A connect asked for meanwhile waits for it where
  // its caller can cancel the wait. Nothing else waits for it: dropped
  // before the runtime is made (the agent stops, under a load that makes
  // GStreamer's first start take a minute), the connector leaves the thread
  // and what it makes to the end of the process. Call once.
  void keep_runtime_warm();

 private:
  using RuntimeWatch = async::Watch<std::shared_ptr<engine::LkRuntime>>;

  std::vector<std::string> ice_local_addresses_;
  // The region lists of Cloud servers, kept across this connector's rooms.
  std::shared_ptr<signal::RegionCache> regions_;
  // Made with the connector, so that a connect on another thread only ever
  // reads it: the runtime once warming_ has made it, held from then on.
  RuntimeWatch::Sender made_;
  RuntimeWatch::Receiver runtime_;
  // Set before warming_ starts; a connect waits for the runtime only then.
  std::atomic<bool> warming_started_{false};
  std::thread warming_;
  // Set by warming_ as its last step.
  std::shared_ptr<std::atomic<bool>> warmed_ = std::make_shared<std::atomic<bool>>(false);
};

// The connector the daemon hands the LiveKit manager.
std::shared_ptr<RoomConnector> make_room_connector();

}  // namespace tl::audio
