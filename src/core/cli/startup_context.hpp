#pragma once
// What the command dispatcher receives besides the parsed command line.

#include "base/failure.hpp"

#include <filesystem>
#include <optional>

namespace tl::core {

struct StartupContext {
  std::filesystem::path home;
  std::filesystem::path cwd;
  // Raw values of TESSARALOOM_CONFIG and TESSARALOOM_LOG_FILE; present only
  // when the variable is set and not empty.
  std::optional<std::filesystem::path> config_env;
  std::optional<std::filesystem::path> log_file_env;
};

// Gathers, in this order, the home directory ("Cannot determine home
// directory"), the working directory ("Cannot determine working directory"
// over the OS error) and the two environment overrides.
Result<StartupContext> gather_startup_context();

}  // namespace tl::core
