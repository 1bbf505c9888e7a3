#pragma once
// `logs`: the last lines of a log file, read without creating, rotating or
// locking it, so looking never disturbs the agent that writes it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace tl::commands {

inline constexpr std::uint64_t kMaxTailLines = 10000;
// Only this much of the end of the file is read, however large it grew.
inline constexpr std::uint64_t kTailWindowBytes = 1024 * 1024;

inline constexpr std::string_view kSystemLogPath = "/var/log/tessaraloom/agent.log";

// The text to print: the last `lines` lines, each ending in "\n", or the
// empty-file line.
Result<std::string> read_log_tail(const std::filesystem::path& path, std::uint64_t lines);

}  // namespace tl::commands
