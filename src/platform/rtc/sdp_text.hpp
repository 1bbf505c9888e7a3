#pragma once
// Line-level SDP helpers: the reading primitives every SDP rewrite of ours
// shares (here and in the room engine's offer munging), and the rewrites the
// WebRTC layer needs around webrtcbin.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tl::rtc::sdp_text {

// One line without its ending, and the ending it had: "\r\n", "\n", or
// nothing for a last line without one. Descriptions may mix endings (a stray
// "\r" or a lone "\n" among "\r\n"); a rewrite that keeps each line's own
// never moves text across a line boundary.
template <class Text>
struct Line {
  Text text;
  std::string_view ending;
};
std::vector<Line<std::string_view>> lines(std::string_view sdp);

// The lines back as one text; a line without an ending (the last one) gains
// `eol`, and an empty list gives `eol` alone.
std::string join(const std::vector<Line<std::string_view>>& lines, std::string_view eol);
std::string join(const std::vector<Line<std::string>>& lines, std::string_view eol);

// Without leading and trailing white space (space, tab, CR, LF, VT, FF).
std::string_view trim(std::string_view s);

// The white-space separated tokens of a line.
std::vector<std::string_view> tokens(std::string_view s);
// Token `index` of a line, or "" when it has fewer.
std::string_view token(std::string_view s, std::size_t index);

// The value of the first "a=<name>:" line (trimmed), if any.
std::optional<std::string_view> attribute(std::string_view sdp, std::string_view name);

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
