#include "room/client/room_error.hpp"

#include <array>

namespace tl::room {

std::string_view name(RequestReason reason) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "Ok",          "NotFound",        "NotAllowed",        "LimitExceeded",
      "Queued",      "UnsupportedType", "UnclassifiedError", "InvalidHandle",
      "InvalidName", "DuplicateHandle", "DuplicateName",     "InvalidRequest"};
  auto i = static_cast<std::size_t>(reason);
  return i < kNames.size() ? kNames[i] : "UnclassifiedError";
}

std::string RoomError::text() const {
  struct {
    std::string operator()(const Engine& e) const { return "engine: " + e.error.text(); }
    std::string operator()(const Internal& i) const { return "room failure: " + i.text; }
    std::string operator()(const Rtc& r) const { return "rtc: " + r.failure.message(); }
    std::string operator()(const TrackAlreadyPublished&) const {
      return "this track or a track of the same source is already published";
    }
    std::string operator()(const AlreadyClosed&) const { return "already closed"; }
    std::string operator()(const Request& r) const {
      return "request error: " + std::string(name(r.reason)) + " - " + r.message;
    }
  } visit;
  return std::visit(visit, v_);
}

}  // namespace tl::room
