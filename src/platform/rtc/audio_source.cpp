#include "platform/rtc/audio_source.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/rtc/gst_internal.hpp"
#include "platform/rtc/local_audio_track.hpp"

namespace tl::rtc {

std::shared_ptr<AudioSource> AudioSource::create(std::uint32_t sample_rate, std::uint32_t num_channels,
                                                 std::uint32_t queue_size_ms) {
  auto impl = std::make_shared<Impl>();
  impl->sample_rate = sample_rate;
  impl->num_channels = num_channels;
  impl->queue_size_ms = queue_size_ms == 0 ? 20 : queue_size_ms;
  return std::make_shared<AudioSource>(std::move(impl));
}

AudioSource::AudioSource(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioSource::~AudioSource() = default;

std::uint32_t AudioSource::sample_rate() const { return impl_->sample_rate; }
std::uint32_t AudioSource::num_channels() const { return impl_->num_channels; }
std::uint32_t AudioSource::queue_size_ms() const { return impl_->queue_size_ms; }

Result<void> AudioSource::capture_frame(const AudioFrame& frame) {
  if (frame.sample_rate != impl_->sample_rate || frame.num_channels != impl_->num_channels)
    return fail(fmt::format("frame format {} Hz/{} ch does not match the source's {} Hz/{} ch", frame.sample_rate,
                            frame.num_channels, impl_->sample_rate, impl_->num_channels));
  std::uint32_t per_10ms = impl_->sample_rate / 100;
  if (per_10ms == 0 || frame.samples_per_channel == 0 || frame.samples_per_channel % per_10ms != 0)
    return fail(fmt::format("frame of {} samples per channel is not a multiple of 10 ms", frame.samples_per_channel));
  std::size_t count = std::size_t(frame.samples_per_channel) * frame.num_channels;
  if (frame.data.size() < count)
    return fail(fmt::format("frame holds {} samples, {} expected", frame.data.size(), count));

  std::lock_guard lock(impl_->mutex);
  for (auto& sink : impl_->sinks) {
    bool on = sink.enabled->load(std::memory_order_relaxed);
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, count * sizeof(std::int16_t), nullptr);
    GstMapInfo map;
    gst_buffer_map(buf, &map, GST_MAP_WRITE);
    if (on)
      std::copy_n(frame.data.data(), count, reinterpret_cast<std::int16_t*>(map.data));
    else
      std::fill_n(reinterpret_cast<std::int16_t*>(map.data), count, std::int16_t{0});
    gst_buffer_unmap(buf, &map);
    // Takes the buffer; a flushing or stopped pipeline refuses it, which is a
    // frame lost, not a failure of the source.
    gst_app_src_push_buffer(GST_APP_SRC(sink.appsrc), buf);
  }
  return {};
}

void AudioSource::Impl::attach(GstElement* appsrc, std::shared_ptr<std::atomic<bool>> enabled) {
  std::lock_guard lock(mutex);
  sinks.push_back(Sink{GST_ELEMENT(gst_object_ref(appsrc)), std::move(enabled)});
}

void AudioSource::Impl::detach(GstElement* appsrc) {
  std::lock_guard lock(mutex);
  auto it = std::find_if(sinks.begin(), sinks.end(), [&](const Sink& s) { return s.appsrc == appsrc; });
  if (it == sinks.end()) return;
  gst_object_unref(it->appsrc);
  sinks.erase(it);
}

AudioSource::Impl::~Impl() {
  for (auto& s : sinks) gst_object_unref(s.appsrc);
}

LocalAudioTrack::LocalAudioTrack(std::string id, std::shared_ptr<AudioSource> source)
    : id_(std::move(id)), source_(std::move(source)), enabled_(std::make_shared<std::atomic<bool>>(true)) {}

bool LocalAudioTrack::enabled() const { return enabled_->load(); }
void LocalAudioTrack::set_enabled(bool enabled) { enabled_->store(enabled); }

}  // namespace tl::rtc
