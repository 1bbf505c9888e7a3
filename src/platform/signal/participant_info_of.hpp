#pragma once
// A participant list is either a message's own infos or infos shared between
// events; the algorithms over such lists read an entry through info_of
// (nothing for an empty shared entry).

#include <memory>

#include "livekit_models.pb.h"

namespace tl::signal {

inline const livekit::ParticipantInfo* info_of(const livekit::ParticipantInfo& info) { return &info; }
inline const livekit::ParticipantInfo* info_of(const std::shared_ptr<const livekit::ParticipantInfo>& info) {
  return info.get();
}

}  // namespace tl::signal
