#include "audio/audio_controller.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "core/state/live_agent_state.hpp"
#include "daemon/engine_report.hpp"
#include "daemon/socket_transport.hpp"
#include "platform/async/timer.hpp"

namespace tl::daemon {

EngineEmitter make_engine_emitter(std::shared_ptr<SocketTransport> transport) {
  return [transport](const std::string& name, nlohmann::json payload) {
    auto queued = transport->emit_queued(name, std::move(payload));
    if (!queued) log::warn(log::target::socket_io, "Could not queue Engine status: {}", queued.error().message());
  };
}

namespace {

// Reads the shared cells for one tick; the level is swapped with zero, so
// every frame's peak counts in exactly one window.
ReportInputs read_inputs(audio::AudioController& controller, const core::AgentState& state) {
  ReportInputs in;
  in.resend_status = controller.resend_status().exchange(false);
  audio::LiveKitStatus status = controller.status();
  in.connected = status.connected;
  in.streaming_audio = status.streaming_audio;
  in.room_name = status.room_name;
  in.participant_identity = status.participant_identity;
  in.participant_name = status.participant_name;
  in.av_channel_id = state.av_channel_id;
  in.frames = controller.level().frames.exchange(0);
  in.peak_bits = controller.level().peak.exchange(0);
  return in;
}

}  // namespace

boost::asio::awaitable<void> run_engine_report(std::shared_ptr<audio::AudioController> controller,
                                               std::shared_ptr<core::LiveAgentState> live, EngineEmitter emit,
                                               std::chrono::milliseconds period) {
  EngineReportState state;
  async::Interval interval(period);
  for (;;) {
    co_await interval.tick();
    core::AgentState snapshot = co_await live->snapshot();
    for (auto& [name, payload] : state.tick(read_inputs(*controller, snapshot))) emit(name, std::move(payload));
  }
}

}  // namespace tl::daemon
