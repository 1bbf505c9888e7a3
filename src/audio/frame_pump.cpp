#include "audio/frame_pump.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/race.hpp"

namespace asio = boost::asio;

namespace tl::audio {
namespace {
constexpr std::size_t kDrainChunk = 4096;

enum class Cycle { accepted, rejected, timed_out, cancelled };

void set_streaming(LiveKitStatusCell& status, LiveKitPlatformHooks& hooks, bool streaming) {
  status.update(hooks, [streaming](LiveKitStatus& s) { s.streaming_audio = streaming; });
}

// Audio captured before the pump started (the publication included) would
// only add to the latency.
void drop_captured(CaptureRing& ring) {
  std::vector<std::int16_t> scratch(kDrainChunk);
  while (ring.take(scratch) > 0) {}
}

// What one cycle's outcome does to the status and the publication; false
// once the pump must end.
bool act_on(FramePumpSetup& p, Cycle outcome, const std::string& refusal, bool starved) {
  switch (outcome) {
    case Cycle::cancelled: set_streaming(*p.status, *p.hooks, false); return false;
    case Cycle::accepted:
      if (!p.status->get().streaming_audio) set_streaming(*p.status, *p.hooks, true);
      return true;
    case Cycle::rejected:
    case Cycle::timed_out: {
      const std::string message = outcome == Cycle::timed_out ? std::string("Native audio source timed out")
                                                              : "Native audio source rejected a frame: " + refusal;
      // The manager watches the room token; the group token is its child,
      // so the next cycle ends the pump.
      if (starved) p.capture_lost.cancel();
      p.room_token.cancel();
      log::error(log::target::core_livekit, "Audio publication stopped: {}", message);
      return true;
    }
  }
  return true;
}

}  // namespace

std::size_t downmix_in_place(std::span<std::int16_t> interleaved, std::uint16_t channels) {
  if (channels <= 1) return interleaved.size();
  const std::size_t instants = interleaved.size() / channels;
  for (std::size_t i = 0; i < instants; ++i) {
    std::int64_t sum = 0;
    for (std::uint16_t c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
    interleaved[i] = static_cast<std::int16_t>(sum / channels);
  }
  return instants;
}

float frame_peak(std::span<const std::int16_t> samples) {
  int peak = 0;
  for (std::int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return std::min(static_cast<float>(peak) / 32768.0f, 1.0f);
}

void record_frame_level(AudioLevel& level, float peak) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(peak);
  std::uint32_t current = level.peak.load(std::memory_order_relaxed);
  while (std::bit_cast<float>(current) < peak &&
         !level.peak.compare_exchange_weak(current, bits, std::memory_order_relaxed)) {}
  level.frames.fetch_add(1, std::memory_order_relaxed);
}

// Each cycle fills a frame, hands it to the source and acts on the outcome,
// 50 times a second for the whole event. The two waiting steps stay inline
// rather than in coroutines of their own, which would allocate a frame per
// step and cycle on the path whose cost is the publishing CPU figure.
asio::awaitable<void> run_frame_pump(FramePumpSetup given) {
  // Taken out of the parameter at once: GCC 12 may destroy a coroutine's
  // by-value parameter a second time, which is harmless only once emptied.
  FramePumpSetup p(std::move(given));
  if (p.group_token.is_cancelled()) co_return;
  // Deadlines read the runtime's clock, as its sleeps and time limits do.
  const auto ex = co_await asio::this_coro::executor;
  auto now = [&ex] { return async::now(ex); };

  drop_captured(*p.ring);
  const std::size_t frame_samples = std::size_t(p.input_channels) * (p.sample_rate / 50);
  std::vector<std::int16_t> frame(frame_samples, 0);
  const bool downmix = p.mono && p.input_channels > 1;
  const std::uint32_t out_channels = downmix ? 1 : p.input_channels;

  try {
    for (;;) {
      const auto deadline = now() + p.timing.frame_deadline;
      Cycle outcome = Cycle::accepted;
      std::string refusal;
      bool starved = false;

      std::size_t filled = 0;
      for (;;) {
        if (p.group_token.is_cancelled()) {
          outcome = Cycle::cancelled;
          break;
        }
        filled += p.ring->take(std::span<std::int16_t>(frame).subspan(filled));
        if (filled == frame.size()) break;
        const auto left = deadline - now();
        if (left <= async::Clock::duration::zero()) {
          outcome = Cycle::timed_out;
          starved = true;
          break;
        }
        // Woken by the push that completes the frame: polling the ring every
        // 0.5 ms cost 2000 wake-ups of this thread a second for 50 frames.
        auto stop = p.group_token.cancelled();
        auto rest = p.ring->readable(frame.size() - filled);
        auto bounded = async::with_timeout(left, std::move(rest));
        auto first = async::race(std::move(stop), std::move(bounded));
        co_await std::move(first);
      }

      if (outcome == Cycle::accepted) {
        const std::size_t count = downmix ? downmix_in_place(frame, p.input_channels) : frame.size();
        const std::span<const std::int16_t> samples(frame.data(), count);
        record_frame_level(*p.level, frame_peak(samples));
        const rtc::AudioFrame out{samples, p.sample_rate, out_channels,
                                  static_cast<std::uint32_t>(count / out_channels)};
        if (auto taken = p.sink->capture_frame_now(out)) {
          if (!*taken) {
            outcome = Cycle::rejected;
            refusal = taken->error().message();
          }
        } else {
          auto left = std::max<async::Clock::duration>(deadline - now(), async::Clock::duration::zero());
          // Each operation is a named value: GCC 12 mishandles temporaries
          // created inside a co_await expression.
          auto stop = p.group_token.cancelled();
          auto handed = p.sink->capture_frame(out);
          auto bounded = async::with_timeout(left, std::move(handed));
          auto first = async::race(std::move(stop), std::move(bounded));
          auto result = co_await std::move(first);
          if (result.index() == 0 || p.group_token.is_cancelled()) {
            outcome = Cycle::cancelled;
          } else if (auto& taken = std::get<1>(result); !taken) {
            outcome = Cycle::timed_out;
          } else if (!*taken) {
            outcome = Cycle::rejected;
            refusal = taken->error().message();
          }
        }
      }

      if (!act_on(p, outcome, refusal, starved)) co_return;
    }
  } catch (const boost::system::system_error&) {
    // Aborted with its task group: the status still learns that audio stopped.
    set_streaming(*p.status, *p.hooks, false);
    throw;
  }
}

}  // namespace tl::audio
