#pragma once
// What the Engine report sends every 250 ms: the agent's LiveKit status when
// it changed (and once more after each "open" of the link), and the audio
// level while audio is streamed, then one closing level report.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/state/live_agent_state.hpp"

namespace tl::daemon {

// The level object of "clientAgentAudioLevelDidUpdate".
nlohmann::json build_audio_level_payload(const std::string& channel, bool receiving, float peak);

// One tick's readings of the shared cells.
struct ReportInputs {
  bool resend_status = false;  // the swapped-out resend flag
  bool connected = false;
  bool streaming_audio = false;
  std::optional<std::string> room_name;
  std::optional<std::string> participant_identity;
  std::optional<std::string> participant_name;
  std::optional<std::string> av_channel_id;
  std::uint32_t frames = 0;     // swapped-out frame count of the window
  std::uint32_t peak_bits = 0;  // swapped-out f32 bits of the window's peak
};

using EngineEmit = std::pair<std::string, nlohmann::json>;

// The report task's memory between ticks.
class EngineReportState {
 public:
  // The emits of one tick, status before level.
  std::vector<EngineEmit> tick(const ReportInputs& in);

 private:
  std::optional<nlohmann::json> last_status_;
  std::optional<std::string> level_channel_;
};

// Queues one emit on the Engine link; logs what cannot be queued.
using EngineEmitter = std::function<void(const std::string& name, nlohmann::json payload)>;

class SocketTransport;
EngineEmitter make_engine_emitter(std::shared_ptr<SocketTransport> transport);

}  // namespace tl::daemon

namespace tl::audio {
class AudioController;
}

namespace tl::daemon {

// Every period (the first at once): reads the controller's status, level and
// resend flag and the live channel, and emits what EngineReportState says.
// Never returns on its own.
boost::asio::awaitable<void> run_engine_report(std::shared_ptr<audio::AudioController> controller,
                                               std::shared_ptr<core::LiveAgentState> live, EngineEmitter emit,
                                               std::chrono::milliseconds period = std::chrono::milliseconds(250));

}  // namespace tl::daemon
