#pragma once
// Identifiers the server hands out: a participant sid begins with "PA_", a
// track sid with "TR_". Anything else cannot name one of ours and is skipped
// where it arrives.

#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tl::room {

// The room's log target.

namespace sid {

bool is_participant(std::string_view sid);
bool is_track(std::string_view sid);

// `ParticipantSid("PA_x")` and `TrackSid("TR_x")`, as the room's logs print them.
std::string participant_debug(std::string_view sid);
std::string track_debug(std::string_view sid);

}  // namespace sid
}  // namespace tl::room
