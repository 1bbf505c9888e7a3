#pragma once
// How much the incoming data streams of a room may hold: what a reader has
// not read yet, per stream and per sender, and how many streams are open,
// per sender and overall. Each bound is kept whatever the peers send.

#include <cstddef>

namespace tl::room {

struct IncomingStreamLimits {
  std::size_t stream_bytes = std::size_t{1} << 20;
  std::size_t sender_bytes = std::size_t{1} << 20;
  // Counts below 1 count as 1.
  std::size_t sender_streams = 64;
  std::size_t streams = 512;
  bool operator==(const IncomingStreamLimits&) const = default;
};

}  // namespace tl::room
