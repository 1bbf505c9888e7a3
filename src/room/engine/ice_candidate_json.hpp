#pragma once
// The text of a trickled ICE candidate: a JSON object with "sdpMid",
// "sdpMLineIndex" and "candidate" (or an array of those three in that order).

#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "platform/rtc/types.hpp"

namespace tl::engine {

// Members in any order, others skipped; a missing or repeated member, or a
// value of the wrong type, is a failure.
Result<rtc::IceCandidate> parse_ice_candidate_json(std::string_view text);

// Written with the members in the order sdpMid, sdpMLineIndex, candidate.
std::string ice_candidate_json(const rtc::IceCandidate& candidate);

}  // namespace tl::engine
