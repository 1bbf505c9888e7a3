#pragma once
// The one WebRTC runtime of the process: it owns the peer connection factory
// every peer connection, local audio track and cryptor is made from. It lives
// exactly as long as some user holds a handle; the next user after that gets
// a fresh one.

#include <memory>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/process_libraries.hpp"
#include "platform/rtc/peer_connection_factory.hpp"

namespace tl::engine {

class LkRuntime {
 public:
  static std::shared_ptr<LkRuntime> instance();

  // The factory, or the reason the platform's WebRTC could not start (a
  // missing GStreamer plugin); callers report that as a WebRTC failure.
  Result<std::shared_ptr<rtc::PeerConnectionFactory>> pc_factory() const;
  bool zero_playout_delay() const { return zero_playout_delay_; }

  LkRuntime(Result<std::shared_ptr<rtc::PeerConnectionFactory>> factory, bool zero_playout_delay);
  ~LkRuntime();
  LkRuntime(const LkRuntime&) = delete;
  LkRuntime& operator=(const LkRuntime&) = delete;

 private:
  LibraryUse log_sink_;
  Result<std::shared_ptr<rtc::PeerConnectionFactory>> factory_;
  bool zero_playout_delay_;
};

// The field trials the factory is made with.
std::string field_trials(bool zero_playout_delay);

// What the WebRTC log sink logs for one message: the text without one
// trailing line break ("\r\n" if it ends so, else a single "\n").
std::string_view strip_one_line_break(std::string_view message);

}  // namespace tl::engine
