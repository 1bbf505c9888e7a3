#pragma once
// The daemon's process id for the user's tools: "agent.pid" in the
// home-based agent directory, decimal digits and nothing else. It is replaced
// as a whole (never written through a link someone planted at the name) and
// readable by the owner only. It is never removed.

#include <filesystem>

#include "base/failure.hpp"

namespace tl::daemon {

inline constexpr const char* kPidFileName = "agent.pid";

// Writes `pid` into `agent_dir`/agent.pid, creating the directory when missing.
Result<> write_pid_file(const std::filesystem::path& agent_dir, long pid);

}  // namespace tl::daemon
