#pragma once
// Line-level SDP helpers the WebRTC layer needs around webrtcbin.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tl::rtc::sdp_text {

// The a=mid values of the media sections, in m-line order ("" when a section has none).
std::vector<std::string> mids(std::string_view sdp);
// Adds "a=max-message-size:<size>" to every application section that has none.
std::string with_max_message_size(std::string_view sdp, unsigned size);
// The stream ids and the track id the section of `mid` announces (a=msid or a=ssrc ... msid:).
struct Msid {
  std::vector<std::string> stream_ids;
  std::string track_id;
};
Msid msid_of(std::string_view sdp, std::string_view mid);
// Replaces the track id of every "msid:<stream> <from>" / "a=msid:<stream> <from>" by `to`.
std::string rename_track(std::string_view sdp, std::string_view from, std::string_view to);

// Writes the Opus encoding name in lower case, as Google's WebRTC does
// ("opus/48000/2"); webrtcbin writes "OPUS". RFC 4855: the name is
// case-insensitive, but text rewrites downstream match it exactly.
std::string lowercase_opus(std::string_view sdp);

// A local candidate as Google's WebRTC writes it: no "a=" prefix and the
// transport in lower case ("udp"), where webrtcbin writes "UDP".
std::string normalize_candidate(std::string_view candidate);

}  // namespace tl::rtc::sdp_text
