#include "room/engine/sdp_munging.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/rtc/sdp_text.hpp"

namespace tl::engine {

namespace {

using rtc::sdp_text::Line;
using rtc::sdp_text::token;
using rtc::sdp_text::trim;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Payload type and codec token of an a=rtpmap line (trimmed), if it is one.
struct Rtpmap {
  std::string_view payload_type;
  std::string_view codec;
};
std::optional<Rtpmap> rtpmap(std::string_view trimmed) {
  if (!starts_with(trimmed, "a=rtpmap:")) return std::nullopt;
  std::string_view rest = trimmed.substr(9);
  return Rtpmap{token(rest, 0), token(rest, 1)};
}

bool is_opus(std::string_view codec) { return codec.size() >= 10 && starts_with(codec, "opus/48000"); }

bool is_start_bitrate_codec(std::string_view codec) {
  for (std::string_view p : {"VP8/90000", "VP9/90000", "AV1/90000"})
    if (codec.size() >= 9 && starts_with(codec, p)) return true;
  for (std::string_view p : {"H264/90000", "H265/90000"})
    if (codec.size() >= 10 && starts_with(codec, p)) return true;
  return false;
}

template <class Pred>
std::vector<std::string> payload_types(const std::vector<Line<std::string_view>>& lines, Pred pred) {
  std::vector<std::string> pts;
  for (const auto& line : lines) {
    auto m = rtpmap(trim(line.text));
    if (m && !m->payload_type.empty() && pred(m->codec)) pts.emplace_back(m->payload_type);
  }
  return pts;
}

// The first collected payload type whose "a=fmtp:<pt> " prefix the untrimmed line has.
const std::string* fmtp_match(std::string_view line, const std::vector<std::string>& pts) {
  for (const auto& pt : pts)
    if (starts_with(line, "a=fmtp:" + pt + " ")) return &pt;
  return nullptr;
}

}  // namespace

std::string_view sdp_line_ending(std::string_view sdp) { return ascii::line_ending(sdp); }

std::string munge_inactive_to_recvonly(std::string_view sdp) {
  auto eol = sdp_line_ending(sdp);
  auto lines = rtc::sdp_text::lines(sdp);
  bool in_rtp = false;
  for (auto& line : lines) {
    auto t = trim(line.text);
    if (starts_with(t, "m=")) {
      in_rtp = t.find("RTP/") != std::string_view::npos;
    } else if (in_rtp && t == "a=inactive") {
      line.text = "a=recvonly";
    }
  }
  return rtc::sdp_text::join(lines, eol);
}

std::string munge_opus_stereo(std::string_view sdp) {
  auto eol = sdp_line_ending(sdp);
  auto lines = rtc::sdp_text::lines(sdp);
  auto pts = payload_types(lines, is_opus);
  if (pts.empty()) return std::string(sdp);
  std::vector<Line<std::string>> out;
  out.reserve(lines.size());
  for (const auto& line : lines) {
    std::string l(line.text);
    if (fmtp_match(line.text, pts) && line.text.find("stereo=") == std::string_view::npos) l += ";stereo=1";
    out.push_back({std::move(l), line.ending});
  }
  return rtc::sdp_text::join(out, eol);
}

std::string munge_start_bitrate(std::string_view sdp, std::uint32_t start_kbps) {
  auto eol = sdp_line_ending(sdp);
  auto lines = rtc::sdp_text::lines(sdp);
  auto pts = payload_types(lines, is_start_bitrate_codec);
  if (pts.empty()) return std::string(sdp);
  const std::string key = "x-google-start-bitrate=";
  const std::string value = std::to_string(start_kbps);

  std::vector<Line<std::string>> updated;
  updated.reserve(lines.size());
  for (const auto& line : lines) {
    std::string l(line.text);
    if (fmtp_match(line.text, pts)) {
      std::size_t at = l.find(key);
      if (at != std::string::npos) {
        std::size_t end = l.find(';', at);
        if (end == std::string::npos) end = l.size();
        l.replace(at, end - at, key + value);
      } else {
        l += ";" + key + value;
      }
    }
    updated.push_back({std::move(l), line.ending});
  }

  std::set<std::string, std::less<>> with_fmtp;
  for (const auto& l : updated) {
    auto t = trim(l.text);
    if (starts_with(t, "a=fmtp:")) with_fmtp.emplace(token(t.substr(7), 0));
  }

  std::vector<Line<std::string>> out;
  out.reserve(updated.size() + pts.size());
  for (auto& l : updated) {
    auto m = rtpmap(trim(l.text));
    std::optional<std::string> extra;
    if (m && !m->payload_type.empty() && is_start_bitrate_codec(m->codec) && !with_fmtp.contains(m->payload_type)) {
      extra = "a=fmtp:" + std::string(m->payload_type) + " " + key + value;
      log::debug(log::target::peer_transport, "Creating fmtp line for {} (pt={}): {}", m->codec, m->payload_type,
                 *extra);
    }
    // The new line takes the ending of the line it follows.
    std::string_view ending = l.ending.empty() ? eol : l.ending;
    if (extra) l.ending = ending;
    out.push_back(std::move(l));
    if (extra) out.push_back({std::move(*extra), ending});
  }
  return rtc::sdp_text::join(out, eol);
}

std::optional<std::uint32_t> start_bitrate_kbps(std::uint64_t target_bps) {
  auto kbps = static_cast<std::uint32_t>(target_bps / 1000);  // the low 32 bits
  if (kbps < 300) return std::nullopt;
  double scaled = std::round(static_cast<double>(kbps) * 0.9);  // halves away from zero
  double start = std::min({scaled, static_cast<double>(kbps), 1000.0});
  return static_cast<std::uint32_t>(start);
}

}  // namespace tl::engine
