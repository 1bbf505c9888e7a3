#pragma once
// Plain-text rewrites of publisher offers before they are set locally and sent.
// None fails; each returns a new text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tl::engine {

// "\r\n" when the text contains it anywhere, otherwise "\n".
std::string_view sdp_line_ending(std::string_view sdp);

// Inactive RTP media sections become receive-only, so the receive-only
// transceivers added for the server ask for media. Application sections keep
// their a=inactive.
std::string munge_inactive_to_recvonly(std::string_view sdp);

// Every Opus format line declares stereo.
std::string munge_opus_stereo(std::string_view sdp);

// Every video format line carries x-google-start-bitrate, so a video sender
// starts near its target instead of ramping up from WebRTC's default.
std::string munge_start_bitrate(std::string_view sdp, std::uint32_t start_kbps);

// The start value for a target bitrate; none below 300 kbit/s.
std::optional<std::uint32_t> start_bitrate_kbps(std::uint64_t target_bps);

}  // namespace tl::engine
