#include "room/client/sid.hpp"

#include <fmt/format.h>

namespace tl::room::sid {

bool is_participant(std::string_view sid) { return sid.size() >= 3 && sid.starts_with("PA_"); }
bool is_track(std::string_view sid) { return sid.size() >= 3 && sid.starts_with("TR_"); }

std::string participant_debug(std::string_view sid) { return fmt::format("ParticipantSid(\"{}\")", sid); }
std::string track_debug(std::string_view sid) { return fmt::format("TrackSid(\"{}\")", sid); }

}  // namespace tl::room::sid
