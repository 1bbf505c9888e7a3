#include "support/fake_audio_host.hpp"

#include <algorithm>

namespace tl::test {

using audio_io::AudioIoError;
using audio_io::IoResult;

// One built stream. `call` serialises callbacks with the drop, so no callback
// runs once the stream's destructor has returned.
struct FakeAudioHost::Slot {
  std::mutex call;
  std::size_t index = 0;
  std::vector<std::string>* events = nullptr;  // the host's, under its mutex
  std::condition_variable* changed = nullptr;  // the host's, told of each event
  StreamRecord record;                         // under the host's mutex
  audio_io::DataCallback data;
  audio_io::ErrorCallback error;
};

namespace {

class FakeStream final : public audio_io::InputStream {
 public:
  FakeStream(std::shared_ptr<FakeAudioHost::Slot> slot, std::mutex& host_mutex, std::optional<AudioIoError> play_error)
      : slot_(std::move(slot)), host_mutex_(host_mutex), play_error_(std::move(play_error)) {}
  ~FakeStream() override {
    std::lock_guard c(slot_->call);
    std::lock_guard g(host_mutex_);
    slot_->record.dropped = true;
    slot_->record.playing = false;
    slot_->events->push_back("drop " + std::to_string(slot_->index));
    slot_->changed->notify_all();
  }
  IoResult<> play() override {
    if (play_error_) return std::unexpected(*play_error_);
    std::lock_guard g(host_mutex_);
    slot_->record.playing = true;
    slot_->events->push_back("play " + std::to_string(slot_->index));
    slot_->changed->notify_all();
    return {};
  }

 private:
  std::shared_ptr<FakeAudioHost::Slot> slot_;
  std::mutex& host_mutex_;
  std::optional<AudioIoError> play_error_;
};

}  // namespace

FakeAudioHost::FakeAudioHost(std::vector<FakeDevice> devices, std::optional<audio_io::DeviceId> default_device)
    : devices_(std::move(devices)), default_device_(default_device) {}

FakeAudioHost::~FakeAudioHost() = default;

void FakeAudioHost::set_list_error(std::optional<AudioIoError> error) {
  std::lock_guard g(mutex_);
  list_error_ = std::move(error);
}
void FakeAudioHost::set_build_error(audio_io::DeviceId device, std::optional<AudioIoError> error) {
  std::lock_guard g(mutex_);
  devices_.at(device).build_error = std::move(error);
}
void FakeAudioHost::set_play_error(audio_io::DeviceId device, std::optional<AudioIoError> error) {
  std::lock_guard g(mutex_);
  devices_.at(device).play_error = std::move(error);
}

std::size_t FakeAudioHost::stream_count() const {
  std::lock_guard g(mutex_);
  return streams_.size();
}
FakeAudioHost::StreamRecord FakeAudioHost::stream(std::size_t index) const {
  std::lock_guard g(mutex_);
  return streams_.at(index)->record;
}
std::vector<std::string> FakeAudioHost::events() const {
  std::lock_guard g(mutex_);
  return events_;
}

bool FakeAudioHost::wait_for_event(const std::string& event, std::chrono::milliseconds limit) const {
  std::unique_lock g(mutex_);
  return changed_.wait_for(g, limit, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
}

void FakeAudioHost::hold(const std::string& step) {
  std::lock_guard g(mutex_);
  holds_.insert(step);
  changed_.notify_all();
}

void FakeAudioHost::release(const std::string& step) {
  std::lock_guard g(mutex_);
  holds_.erase(step);
  changed_.notify_all();
}

bool FakeAudioHost::wait_held(const std::string& step, std::chrono::milliseconds limit) const {
  std::unique_lock g(mutex_);
  return changed_.wait_for(g, limit, [&] { return held_calls_.contains(step); });
}

void FakeAudioHost::pass(std::unique_lock<std::mutex>& g, const std::string& step) {
  if (!holds_.contains(step)) return;
  auto call = held_calls_.insert(step);
  changed_.notify_all();
  changed_.wait(g, [&] { return !holds_.contains(step); });
  held_calls_.erase(call);
}

std::optional<std::size_t> FakeAudioHost::live_stream() const {
  std::lock_guard g(mutex_);
  for (std::size_t i = streams_.size(); i-- > 0;) {
    if (streams_[i]->record.playing && !streams_[i]->record.dropped) return i;
  }
  return std::nullopt;
}

template <class S>
bool FakeAudioHost::deliver_samples(std::size_t index, std::span<const S> samples) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard g(mutex_);
    if (index >= streams_.size()) return false;
    slot = streams_[index];
  }
  std::lock_guard c(slot->call);
  {
    std::lock_guard g(mutex_);
    if (!slot->record.playing || slot->record.dropped) return false;
  }
  auto* fn = std::get_if<std::function<void(std::span<const S>)>>(&slot->data);
  if (fn == nullptr) return false;
  (*fn)(samples);
  return true;
}

bool FakeAudioHost::deliver(std::size_t i, std::span<const std::int16_t> s) { return deliver_samples(i, s); }
bool FakeAudioHost::deliver(std::size_t i, std::span<const std::int32_t> s) { return deliver_samples(i, s); }
bool FakeAudioHost::deliver(std::size_t i, std::span<const std::uint16_t> s) { return deliver_samples(i, s); }
bool FakeAudioHost::deliver(std::size_t i, std::span<const float> s) { return deliver_samples(i, s); }

bool FakeAudioHost::fail(std::size_t index, const AudioIoError& error) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard g(mutex_);
    if (index >= streams_.size()) return false;
    slot = streams_[index];
  }
  std::lock_guard c(slot->call);
  {
    std::lock_guard g(mutex_);
    if (slot->record.dropped) return false;
  }
  if (slot->error) slot->error(error);
  return true;
}

IoResult<> FakeAudioHost::refresh_devices() {
  std::unique_lock g(mutex_);
  events_.push_back("refresh");
  changed_.notify_all();
  pass(g, "refresh");
  return {};
}

std::optional<audio_io::DeviceId> FakeAudioHost::default_input_device() {
  std::lock_guard g(mutex_);
  return default_device_;
}

IoResult<std::vector<audio_io::DeviceId>> FakeAudioHost::input_devices() {
  std::lock_guard g(mutex_);
  if (list_error_) return std::unexpected(*list_error_);
  std::vector<audio_io::DeviceId> out;
  for (audio_io::DeviceId d = 0; d < devices_.size(); ++d) out.push_back(d);
  return out;
}

std::optional<std::string> FakeAudioHost::device_name(audio_io::DeviceId device) {
  std::lock_guard g(mutex_);
  if (device >= devices_.size()) return std::nullopt;
  return devices_[device].name;
}

IoResult<std::vector<audio_io::SupportedInputConfig>> FakeAudioHost::supported_input_configs(
    audio_io::DeviceId device) {
  std::unique_lock g(mutex_);
  pass(g, "probe");
  if (device >= devices_.size()) return std::unexpected(AudioIoError::device_not_available());
  return devices_[device].configs;
}

IoResult<audio_io::InputConfig> FakeAudioHost::default_input_config(audio_io::DeviceId device) {
  std::lock_guard g(mutex_);
  if (device >= devices_.size() || !devices_[device].default_config) {
    return std::unexpected(AudioIoError::unsupported("no default configuration"));
  }
  return *devices_[device].default_config;
}

IoResult<std::unique_ptr<audio_io::InputStream>> FakeAudioHost::build_input_stream(audio_io::DeviceId device,
                                                                                   const audio_io::StreamConfig& config,
                                                                                   audio_io::DataCallback data,
                                                                                   audio_io::ErrorCallback error) {
  std::unique_lock g(mutex_);
  pass(g, "build");
  if (device >= devices_.size()) return std::unexpected(AudioIoError::device_not_available());
  if (devices_[device].build_error) return std::unexpected(*devices_[device].build_error);
  auto slot = std::make_shared<Slot>();
  slot->record = StreamRecord{device, config, audio_io::data_callback_format(data), false, false};
  slot->data = std::move(data);
  slot->error = std::move(error);
  slot->index = streams_.size();
  slot->events = &events_;
  slot->changed = &changed_;
  events_.push_back("build " + std::to_string(slot->index));
  changed_.notify_all();
  streams_.push_back(slot);
  return std::make_unique<FakeStream>(std::move(slot), mutex_, devices_[device].play_error);
}

}  // namespace tl::test
