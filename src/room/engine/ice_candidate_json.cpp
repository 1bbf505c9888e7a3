#include "room/engine/ice_candidate_json.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <set>

namespace tl::engine {

namespace {

using Json = nlohmann::json;

Result<int> line_index(const Json& v) {
  if (!v.is_number_integer()) return fail("sdpMLineIndex is not an integer");
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return fail("sdpMLineIndex is out of range");
    return static_cast<int>(u);
  }
  auto i = v.get<std::int64_t>();
  if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
    return fail("sdpMLineIndex is out of range");
  return static_cast<int>(i);
}

}  // namespace

Result<rtc::IceCandidate> parse_ice_candidate_json(std::string_view text) {
  // nlohmann keeps the last of repeated keys silently; a repeat of ours must fail.
  bool repeated = false;
  std::set<std::string> seen;
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key) {
      auto key = parsed.get<std::string>();
      if (key == "sdpMid" || key == "sdpMLineIndex" || key == "candidate") {
        if (!seen.insert(key).second) repeated = true;
      }
    }
    return true;
  };
  Json j = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail("candidate is not JSON");
  if (repeated) return fail("candidate repeats a member");
  const Json *mid = nullptr, *index = nullptr, *cand = nullptr;
  if (j.is_array()) {
    if (j.size() != 3) return fail("candidate array does not hold three values");
    mid = &j[0];
    index = &j[1];
    cand = &j[2];
  } else if (j.is_object()) {
    auto find = [&](const char* key) -> const Json* {
      auto it = j.find(key);
      return it == j.end() ? nullptr : &*it;
    };
    mid = find("sdpMid");
    index = find("sdpMLineIndex");
    cand = find("candidate");
    if (!mid || !index || !cand) return fail("candidate lacks a member");
  } else {
    return fail("candidate is neither an object nor an array");
  }
  if (!mid->is_string()) return fail("sdpMid is not a string");
  if (!cand->is_string()) return fail("candidate is not a string");
  auto idx = line_index(*index);
  if (!idx) return std::unexpected(idx.error());
  return rtc::IceCandidate{mid->get<std::string>(), *idx, cand->get<std::string>()};
}

std::string ice_candidate_json(const rtc::IceCandidate& candidate) {
  nlohmann::ordered_json j;
  j["sdpMid"] = candidate.sdp_mid;
  j["sdpMLineIndex"] = candidate.sdp_mline_index.value_or(0);
  j["candidate"] = candidate.candidate;
  return j.dump();
}

}  // namespace tl::engine
