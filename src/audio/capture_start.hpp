#pragma once
// The capture start: brings the microphone into a connected room. It picks
// the device and format, checks that the result can be published, publishes
// a track over a new native audio source, and only then builds and plays the
// input stream and spawns the input supervisor and the frame pump on the
// manager thread. Every reason for answering false is logged here, except
// the three checks after publication (audio tasks cancelled, streaming no
// longer allowed, lease stale), which leave the published track to the
// caller.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_starter.hpp"
#include "audio/capture_config.hpp"
#include "audio/frame_pump.hpp"
#include "audio/frame_sink.hpp"
#include "audio/input_supervisor.hpp"
#include "core/state/live_agent_state.hpp"
#include "platform/audio_io/audio_host.hpp"

namespace tl::audio {

struct CaptureOptions {
  // Read for the mono preference and whether streaming is still allowed.
  std::shared_ptr<core::LiveAgentState> live;
  std::shared_ptr<audio_io::AudioHost> host;
  // The VRN_* settings, read at every start and rebuild.
  std::function<CaptureEnv()> env = &CaptureEnv::from_process;
  // What the pump hands its frames to, over the published native source;
  // tests plug sinks that record, refuse or stall.
  std::function<std::shared_ptr<FrameSink>(std::shared_ptr<rtc::AudioSource>)> make_sink = &native_frame_sink;
  FramePumpTiming pump;
  SupervisorTiming supervisor;
};

// Must run on the manager thread (it spawns the pump and the supervisor
// there). `device` none means the system default input device.
boost::asio::awaitable<bool> start_audio_capture(std::shared_ptr<AudioLevel> level, ActiveRoom& room,
                                                 std::optional<std::string> device,
                                                 std::shared_ptr<LiveKitStatusCell> status,
                                                 std::shared_ptr<LiveKitPlatformHooks> hooks,
                                                 const CaptureOptions& options);

// The manager's AudioStarter over start_audio_capture.
AudioStarterFactory capture_starter_factory(CaptureOptions options);

}  // namespace tl::audio
