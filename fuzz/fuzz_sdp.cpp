// Offer rewrites on any text: each is idempotent, so rewriting an offer that
// was already rewritten (a renegotiation) changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "room/engine/sdp_munging.hpp"

using namespace tl::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint32_t kbps = 0;
  if (size >= sizeof kbps) {
    std::memcpy(&kbps, data, sizeof kbps);
    data += sizeof kbps;
    size -= sizeof kbps;
  }
  const std::string_view sdp(reinterpret_cast<const char*>(data), size);

  const std::string recvonly = munge_inactive_to_recvonly(sdp);
  if (munge_inactive_to_recvonly(recvonly) != recvonly) std::abort();
  const std::string stereo = munge_opus_stereo(sdp);
  if (munge_opus_stereo(stereo) != stereo) std::abort();
  const std::string bitrate = munge_start_bitrate(sdp, kbps);
  if (munge_start_bitrate(bitrate, kbps) != bitrate) std::abort();
  (void)start_bitrate_kbps(kbps * 1000ull);
  return 0;
}
