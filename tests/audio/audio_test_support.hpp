#pragma once
// Shared by the audio tests: the log messages of a test, and the live agent
// state set from the test thread.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "audio/stream_key.hpp"
#include "core/state/agent_state.hpp"
#include "core/state/live_agent_state.hpp"
#include "support/log_capture.hpp"

namespace tl::audio::testing {

// Messages (without their target) of the shared log capture since `mark`.
std::vector<std::string> logged_since(std::size_t mark);

// A signed-in state on channel "ch-1" whose agent may stream.
core::AgentState signed_in_state(std::string session_token);
// Replaces the test's live state (revision advanced as writers do), from the
// test thread.
void set_live_state(core::LiveAgentState& live, core::AgentState state);
// The key of the live state; fails the test without one.
StreamKey live_key(core::LiveAgentState& live);
// Runs a coroutine to its end on a private io_context.
void run_to_end(boost::asio::awaitable<void> task);
// Raises the live state's revision: every lease issued before goes stale.
boost::asio::awaitable<void> bump_live_revision(core::LiveAgentState& live);

}  // namespace tl::audio::testing
