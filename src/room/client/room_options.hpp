#pragma once
// What a room is connected with.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/rtc/types.hpp"
#include "room/client/e2ee_manager.hpp"
#include "room/client/incoming_stream_limits.hpp"

namespace tl::signal {
class RegionCache;
}

namespace tl::room {

struct RoomOptions {
  bool auto_subscribe = true;
  bool adaptive_stream = false;
  bool dynacast = false;
  std::optional<E2eeOptions> e2ee;
  // Wins over `e2ee` and also encrypts data packets.
  std::optional<E2eeOptions> encryption;
  rtc::RtcConfiguration rtc_config;
  // Further attempts after the first; attempts = join_retries + 1.
  std::uint32_t join_retries = 3;
  std::string sdk = "cpp";
  std::string sdk_version;
  std::optional<std::string> other_sdks;
  std::chrono::milliseconds signal_timeout{5000};
  bool single_peer_connection = false;
  bool legacy_client_protocol = false;
  // The bounds of what other participants' data streams may make the room
  // hold; absent: IncomingStreamLimits' defaults.
  std::optional<IncomingStreamLimits> incoming_stream_setting;
  // The region lists of Cloud servers, kept by whoever makes the rooms.
  std::shared_ptr<signal::RegionCache> region_cache;

  // How long a publish waits for the server's TrackInfo, and how long one
  // engine event may be handled before that is logged. Tests shorten them.
  std::chrono::milliseconds publish_timeout{10000};
  std::chrono::milliseconds slow_handler_report{10000};
  // How long one join attempt waits for its peer connections. A test that
  // must see the join end some other way first lengthens it.
  std::chrono::milliseconds pc_ready_timeout{15000};
};

}  // namespace tl::room
