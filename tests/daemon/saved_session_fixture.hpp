#pragma once
// A signed-in agent state and a way to save it as `login` would, for the
// tests that follow the saved session from outside the process.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/config/agent_config.hpp"
#include "core/state/cli_agent_state_store.hpp"

namespace tl::daemon::testing {

inline core::AgentState signed_in(std::string token, bool valid = true) {
  core::AgentState s;
  s.session_token = std::move(token);
  s.is_session_valid = valid;
  s.av_channel_id = "ch-1";
  return s;
}

// Written beside the file, then renamed over it: a reader never sees half.
inline void write_config(const std::filesystem::path& path, const core::AgentState& state) {
  auto config = core::AgentConfig::make_default();
  config.agent_state = core::to_agent_state_raw(state);
  auto text = config.write_pretty();
  ASSERT_TRUE(text);
  std::ofstream(path.string() + ".tmp") << *text;
  std::filesystem::rename(path.string() + ".tmp", path);
}

}  // namespace tl::daemon::testing
