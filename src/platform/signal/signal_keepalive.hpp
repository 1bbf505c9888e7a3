#pragma once
// The signalling keepalive's arithmetic: the round trip a pong reports.

#include <cstdint>
#include <optional>

namespace tl::signal {

// Round trip in milliseconds from the ping timestamp the server echoed, or
// nothing when that timestamp cannot be one of ours (negative, or later than
// now): a server's echo is outside input and must not steer the arithmetic.
std::optional<std::int64_t> pong_round_trip_ms(std::int64_t now_unix_ms, std::int64_t echoed_unix_ms);

}  // namespace tl::signal
