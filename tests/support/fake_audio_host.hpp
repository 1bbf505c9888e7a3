#pragma once
// A scripted audio library: devices with names (or none), configurations,
// default configurations and failures, and streams whose buffers and errors
// the test delivers. Thread-safe; a test thread may deliver while the code
// under test builds and drops streams.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_io/audio_host.hpp"

namespace tl::test {

struct FakeDevice {
  FakeDevice(std::optional<std::string> name,
             audio_io::IoResult<std::vector<audio_io::SupportedInputConfig>> configs = {},
             std::optional<audio_io::InputConfig> default_config = {})
      : name(std::move(name)), configs(std::move(configs)), default_config(default_config) {}

  std::optional<std::string> name;
  audio_io::IoResult<std::vector<audio_io::SupportedInputConfig>> configs =
      std::vector<audio_io::SupportedInputConfig>{};
  std::optional<audio_io::InputConfig> default_config;
  // Every build or play on this device fails with this, while set.
  std::optional<audio_io::AudioIoError> build_error;
  std::optional<audio_io::AudioIoError> play_error;
};

class FakeAudioHost final : public audio_io::AudioHost {
 public:
  struct StreamRecord {
    audio_io::DeviceId device = 0;
    audio_io::StreamConfig config;
    audio_io::SampleFormat format = audio_io::SampleFormat::I16;
    bool playing = false;
    bool dropped = false;
  };

  explicit FakeAudioHost(std::vector<FakeDevice> devices = {}, std::optional<audio_io::DeviceId> default_device = {});
  ~FakeAudioHost() override;

  void set_list_error(std::optional<audio_io::AudioIoError> error);
  void set_build_error(audio_io::DeviceId device, std::optional<audio_io::AudioIoError> error);
  void set_play_error(audio_io::DeviceId device, std::optional<audio_io::AudioIoError> error);

  std::size_t stream_count() const;
  StreamRecord stream(std::size_t index) const;
  // Index of the newest stream that plays and was not dropped, if any.
  std::optional<std::size_t> live_stream() const;
  // Hands one buffer to stream `index`'s data callback, on the calling
  // thread. False when the stream is dropped or not playing, or its format
  // differs from the samples'.
  bool deliver(std::size_t index, std::span<const std::int16_t> samples);
  bool deliver(std::size_t index, std::span<const std::int32_t> samples);
  bool deliver(std::size_t index, std::span<const std::uint16_t> samples);
  bool deliver(std::size_t index, std::span<const float> samples);
  // "refresh", "build N", "play N", "drop N" in the order they happened.
  std::vector<std::string> events() const;
  // Waits until `event` has happened; false after `limit`.
  bool wait_for_event(const std::string& event, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // From now on, calls of `step` ("refresh": refresh_devices, after it was
  // recorded; "probe": supported_input_configs; "build": build_input_stream,
  // before it builds) wait until release(step), so a test can act while the
  // code under test is inside that call.
  void hold(const std::string& step);
  void release(const std::string& step);
  // Waits until a call waits at the hold of `step`; false after `limit`.
  bool wait_held(const std::string& step, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Calls stream `index`'s error callback; false when it is dropped.
  bool fail(std::size_t index, const audio_io::AudioIoError& error);

  // Recorded as "refresh" among the events.
  audio_io::IoResult<> refresh_devices() override;
  std::optional<audio_io::DeviceId> default_input_device() override;
  audio_io::IoResult<std::vector<audio_io::DeviceId>> input_devices() override;
  std::optional<std::string> device_name(audio_io::DeviceId device) override;
  audio_io::IoResult<std::vector<audio_io::SupportedInputConfig>> supported_input_configs(
      audio_io::DeviceId device) override;
  audio_io::IoResult<audio_io::InputConfig> default_input_config(audio_io::DeviceId device) override;
  audio_io::IoResult<std::unique_ptr<audio_io::InputStream>> build_input_stream(audio_io::DeviceId device,
                                                                                const audio_io::StreamConfig& config,
                                                                                audio_io::DataCallback data,
                                                                                audio_io::ErrorCallback error) override;

  struct Slot;

 private:
  template <class S>
  bool deliver_samples(std::size_t index, std::span<const S> samples);
  // With `g` held: waits while `step` is held.
  void pass(std::unique_lock<std::mutex>& g, const std::string& step);

  mutable std::mutex mutex_;
  // Signalled with every event, hold, release and held call, under mutex_.
  mutable std::condition_variable changed_;
  std::set<std::string> holds_;
  std::multiset<std::string> held_calls_;
  std::vector<FakeDevice> devices_;
  std::optional<audio_io::DeviceId> default_device_;
  std::optional<audio_io::AudioIoError> list_error_;
  std::vector<std::shared_ptr<Slot>> streams_;
  std::vector<std::string> events_;
};

}  // namespace tl::test
