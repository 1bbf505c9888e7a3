#pragma once
// How the LiveKit manager reaches the host platform.

#include <boost/asio/awaitable.hpp>

#include "base/failure.hpp"

namespace tl::audio {

struct LiveKitStatus;

class LiveKitPlatformHooks {
 public:
  virtual ~LiveKitPlatformHooks() = default;
  // Called after every status change with the status mutex held: must not
  // block and must not read the status through the cell.
  virtual void on_status_changed(const LiveKitStatus& status) = 0;
  // Awaited on the manager thread before every connect; a failure's message
  // says why the microphone may not be used.
  virtual boost::asio::awaitable<Result<>> check_microphone_permission() = 0;
};

}  // namespace tl::audio
