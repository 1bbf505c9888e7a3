#include "daemon/engine_report.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tl::daemon {

nlohmann::json build_audio_level_payload(const std::string& channel, bool receiving, float peak) {
  float level = receiving ? peak : 0.0f;
  nlohmann::json out = nlohmann::json::object();
  out["avChannelId"] = channel;
  if (receiving && !std::isfinite(peak))
    out["level"] = nullptr;
  else
    out["level"] = static_cast<double>(level);
  // A level that is not a finite number reads as silence: an infinite one
  // has no integer dBFS.
  float for_db = std::isfinite(level) ? std::max(level, 0.0001f) : 0.0001f;
  float db = std::round(20.0f * std::log10(for_db));
  out["dbfs"] = static_cast<std::int64_t>(db);
  out["isReceivingAudio"] = receiving;
  out["windowMs"] = 250u;
  return out;
}

std::vector<EngineEmit> EngineReportState::tick(const ReportInputs& in) {
  std::vector<EngineEmit> out;
  if (in.resend_status) last_status_.reset();
  auto known = [&](const std::optional<std::string>& v) -> nlohmann::json {
    if (in.connected && v) return *v;
    return nullptr;
  };
  nlohmann::json status = {{"isStreaming", in.connected},
                           {"lkRoomName", known(in.room_name)},
                           {"lkParticipantIdentity", known(in.participant_identity)},
                           {"lkParticipantName", known(in.participant_name)}};
  if (!last_status_ || *last_status_ != status) {
    last_status_ = status;
    out.emplace_back("clientAgentStatusDidUpdate", std::move(status));
  }
  if (in.av_channel_id && in.connected && in.streaming_audio) {
    bool receiving = in.frames != 0;
    float peak = std::bit_cast<float>(in.peak_bits);
    out.emplace_back("clientAgentAudioLevelDidUpdate", build_audio_level_payload(*in.av_channel_id, receiving, peak));
    level_channel_ = in.av_channel_id;
  } else if (level_channel_) {
    out.emplace_back("clientAgentAudioLevelDidUpdate", build_audio_level_payload(*level_channel_, false, 0.0f));
    level_channel_.reset();
  }
  return out;
}

}  // namespace tl::daemon
