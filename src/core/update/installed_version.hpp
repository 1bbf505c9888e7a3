#pragma once
// Asks the installed executable for its version before anything is replaced,
// so that an executable swapped since this command started is noticed.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/failure.hpp"

namespace tl::core {

inline constexpr std::chrono::milliseconds kInstalledVersionLimit{5000};

// Runs `executable --version` (stdin and stderr discarded) and requires exit
// status 0, at most 255 bytes of output, and that output, trimmed, equal to
// `expected`. The child is killed and reaped when `limit` passes.
Result<> check_installed_version(const std::filesystem::path& executable, std::string_view expected,
                                 std::chrono::milliseconds limit = kInstalledVersionLimit);

}  // namespace tl::core
