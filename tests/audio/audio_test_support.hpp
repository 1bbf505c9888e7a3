#pragma once
// Shared by the audio tests: a log capture installed once per test binary,
// and the live agent state set from the test thread.

#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audio/stream_key.hpp"
#include "base/log.hpp"
#include "core/state/agent_state.hpp"

namespace tl::audio::testing {

class LogCapture : public log::Logger {
 public:
  // Installed on first use; later records of every test land here.
  static LogCapture& installed();

  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Level level, std::string_view target, std::string_view message) override;

  // Position to read from: what a test logs comes after its mark.
  std::size_t mark() const;
  // Messages (without target) written since `mark`.
  std::vector<std::string> since(std::size_t mark) const;
  // Whether any record since `mark` contains `text` in its target or message.
  bool contains(std::size_t mark, std::string_view text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> records_;
};

// A signed-in state on channel "ch-1" whose agent may stream.
core::AgentState signed_in_state(std::string session_token);
// Replaces the live state (revision advanced as writers do), from the test thread.
void set_live_state(core::AgentState state);
// The key of the live state; fails the test without one.
StreamKey live_key();
// Runs a coroutine to its end on a private io_context.
void run_to_end(boost::asio::awaitable<void> task);
// Raises the live state's revision: every lease issued before goes stale.
boost::asio::awaitable<void> bump_live_revision();

}  // namespace tl::audio::testing
