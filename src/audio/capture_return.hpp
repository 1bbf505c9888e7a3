#pragma once
// Waiting for a microphone that stopped delivering: the stream of the capture
// is opened again on the same device with the same format, as the input
// supervisor rebuilds a failed stream, until it delivers audio. The manager
// uses it after it closed a room whose capture went away, to publish the
// stream again once the microphone is back.

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "audio/capture_config.hpp"
#include "audio/input_supervisor.hpp"
#include "platform/audio_io/audio_host.hpp"

namespace tl::audio {

// Returns once a stream on `capture`'s device delivered a frame of audio;
// each failed try is followed by the supervisor's restart delay and watch
// period. The trial streams are closed again. Cancellation ends it.
boost::asio::awaitable<void> wait_for_capture_return(audio_io::AudioHost& host, CaptureConfig capture,
                                                     std::function<CaptureEnv()> env, SupervisorTiming timing);

}  // namespace tl::audio
