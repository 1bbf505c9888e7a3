#include "room/client/participant_updates.hpp"

#include <fmt/format.h>

namespace tl::room::detail {

std::string track_info_problem(const livekit::TrackInfo& info) {
  if (!sid::is_track(info.sid())) return "invalid track sid";
  switch (info.type()) {
    case livekit::AUDIO:
    case livekit::VIDEO: return {};
    case livekit::DATA: return "data tracks are not implemented yet";
    default: return fmt::format("unknown track type {}", int(info.type()));
  }
}

}  // namespace tl::room::detail
