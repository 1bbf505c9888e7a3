#pragma once
// The frame pump: a local task on the LiveKit manager thread that takes the
// captured samples from the ring in 20 ms frames, downmixes them when mono is
// asked for, meters each frame's peak into the shared level cell and hands
// the frame to the sink. It keeps `streaming_audio` of the status in step
// with whether frames are taken, and cancels the room's token when no frame
// was taken within the cycle's deadline or the sink refused one.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "audio/audio_level.hpp"
#include "audio/capture_ring.hpp"
#include "audio/frame_sink.hpp"
#include "audio/live_kit_platform_hooks.hpp"
#include "audio/live_kit_status.hpp"
#include "platform/async/cancel_token.hpp"

namespace tl::audio {

struct FramePumpTiming {
  // A cycle (filling one frame and handing it on) that takes longer ends the
  // room's audio.
  std::chrono::steady_clock::duration frame_deadline = std::chrono::seconds(2);
};

struct FramePumpSetup {
  async::CancelToken group_token;  // the room's audio tasks
  async::CancelToken room_token;
  std::shared_ptr<CaptureRing> ring;  // the consumer end
  std::shared_ptr<FrameSink> sink;
  std::uint32_t sample_rate = 0;
  std::uint16_t input_channels = 0;
  bool mono = true;
  std::shared_ptr<AudioLevel> level;
  std::shared_ptr<LiveKitStatusCell> status;
  std::shared_ptr<LiveKitPlatformHooks> hooks;
  FramePumpTiming timing;
  // Cancelled, before the room token, when a cycle ran out of time waiting
  // for samples: the capture stopped delivering.
  async::CancelToken capture_lost;
};

// Ends when the group token is cancelled (streaming_audio then goes false
// with one hook call) or the task is aborted.
boost::asio::awaitable<void> run_frame_pump(FramePumpSetup setup);

// The frame's instants averaged over their channels, written to the front;
// answers the new sample count.
std::size_t downmix_in_place(std::span<std::int16_t> interleaved, std::uint16_t channels);
// The largest magnitude over 32768 (so -32768 is exactly 1.0); 0 when empty.
float frame_peak(std::span<const std::int16_t> samples);
// Raises the stored peak to `peak` if that is larger, then counts the frame.
void record_frame_level(AudioLevel& level, float peak);

}  // namespace tl::audio
