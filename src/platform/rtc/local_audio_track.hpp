#pragma once
// A local audio track over a native audio source.

#include <atomic>
#include <memory>
#include <string>

#include "platform/rtc/audio_source.hpp"

namespace tl::rtc {

class LocalAudioTrack {
 public:
  LocalAudioTrack(std::string id, std::shared_ptr<AudioSource> source);

  const std::string& id() const { return id_; }
  std::string kind() const { return "audio"; }
  const std::shared_ptr<AudioSource>& source() const { return source_; }

  // A disabled track keeps sending, but silence, like a muted microphone.
  bool enabled() const;
  void set_enabled(bool enabled);
  const std::shared_ptr<std::atomic<bool>>& enabled_flag() const { return enabled_; }

 private:
  std::string id_;
  std::shared_ptr<AudioSource> source_;
  std::shared_ptr<std::atomic<bool>> enabled_;
};

}  // namespace tl::rtc
