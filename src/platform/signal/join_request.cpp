#include "platform/signal/join_request.hpp"

#include <map>

namespace tl::signal {

bool is_queueable(const livekit::SignalRequest& r) {
  using R = livekit::SignalRequest;
  switch (r.message_case()) {
    case R::kOffer:
    case R::kAnswer:
    case R::kTrickle:
    case R::kSyncState:
    case R::kLeave:
    case R::kPing:
    case R::kPingReq: return false;
    default: return true;
  }
}

namespace {

livekit::ClientInfo::SDK sdk_number(const std::string& sdk) {
  static const std::map<std::string, livekit::ClientInfo::SDK> table = {
      {"js", livekit::ClientInfo::JS},           {"swift", livekit::ClientInfo::SWIFT},
      {"ios", livekit::ClientInfo::SWIFT},       {"android", livekit::ClientInfo::ANDROID},
      {"flutter", livekit::ClientInfo::FLUTTER}, {"go", livekit::ClientInfo::GO},
      {"unity", livekit::ClientInfo::UNITY},     {"reactnative", livekit::ClientInfo::REACT_NATIVE},
      {"rust", livekit::ClientInfo::RUST},       {"python", livekit::ClientInfo::PYTHON},
      {"cpp", livekit::ClientInfo::CPP},         {"unityweb", livekit::ClientInfo::UNITY_WEB},
      {"node", livekit::ClientInfo::NODE},       {"esp32", livekit::ClientInfo::ESP32}};
  auto it = table.find(sdk);
  return it == table.end() ? livekit::ClientInfo::UNKNOWN : it->second;
}

}  // namespace

std::string wrapped_join_request(const SignalOptions& o, const std::optional<livekit::SessionDescription>& offer,
                                 bool reconnect, const std::string& participant_sid) {
  livekit::JoinRequest jr;
  auto* ci = jr.mutable_client_info();
  ci->set_sdk(sdk_number(o.sdk));
  ci->set_version(o.sdk_version);
  ci->set_protocol(signal_protocol_version);
  ci->set_client_protocol(o.legacy_client_protocol ? 1 : 2);
  if (!o.other_sdks.empty()) ci->set_other_sdks(o.other_sdks);
  auto* cs = jr.mutable_connection_settings();
  // Unset means false on this path, unlike the query path.
  cs->set_auto_subscribe(o.auto_subscribe);
  cs->set_adaptive_stream(o.adaptive_stream);
  if (offer) *jr.mutable_publisher_offer() = *offer;
  if (reconnect) {
    jr.set_reconnect(true);
    jr.set_participant_sid(participant_sid);
  }
  livekit::WrappedJoinRequest w;
  w.set_compression(livekit::WrappedJoinRequest::NONE);
  w.set_join_request(jr.SerializeAsString());
  return base64_url_encode(w.SerializeAsString());
}

JoinQuery v1_query(std::string join_request) {
  JoinQuery q;
  q.join_request = std::move(join_request);
  return q;
}

JoinQuery resume_query(const std::string& sid) {
  JoinQuery q;
  q.reconnect = true;
  q.participant_sid = sid;
  return q;
}

}  // namespace tl::signal
