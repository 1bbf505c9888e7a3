#include "audio/active_room.hpp"

#include <utility>

namespace tl::audio {

DeviceChoice DeviceChoice::from_preference(const std::optional<std::string>& device) {
  if (!device) return DeviceChoice{};
  return DeviceChoice{Kind::named, *device};
}

DeviceChoice DeviceChoice::from_setting(const std::optional<std::string>& device) {
  if (!device) return DeviceChoice{Kind::system_default, {}};
  return DeviceChoice{Kind::named, *device};
}

std::optional<std::string> DeviceChoice::preference() const {
  if (kind == Kind::named) return name;
  return std::nullopt;
}

PublishedSid& PublishedSid::operator=(std::string sid) {
  *sid_ = std::move(sid);
  return *this;
}

std::optional<std::string> PublishedSid::take() { return std::exchange(*sid_, std::nullopt); }

void PublishedSid::follow(const std::string& before, std::string now) {
  if (*sid_ == before) *sid_ = std::move(now);
}

void AudioPipelineTasks::stop() {
  token.cancel();
  pump.abort();
  supervisor.abort();
}

void AudioPipelineTasks::replace(async::CancelToken next) {
  stop();
  token = std::move(next);
  pump = {};
  supervisor = {};
}

ActiveRoom::ActiveRoom(std::shared_ptr<LiveKitRoom> room_in, async::CancelToken room_token_in)
    : room(std::move(room_in)), room_token(std::move(room_token_in)), audio_tasks(room_token.child()) {}

ActiveRoom::~ActiveRoom() {
  room_token.cancel();
  events_task.abort();
}

void ActiveRoom::renew_audio_tasks() { audio_tasks.replace(room_token.child()); }

}  // namespace tl::audio
