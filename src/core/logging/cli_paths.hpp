#pragma once
// Paths given on the command line, in the environment or in the configuration
// file, and the choice of the configuration file and of the log file.

#include "base/failure.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tl::core {

// An absolute path with "~" expanded and symbolic links resolved where the file
// system allows. A relative `path` is taken against `base`. Fails only on an
// empty path ("Path cannot be empty"); a missing file still resolves.
Result<std::filesystem::path> resolve_cli_path(const std::filesystem::path& path, const std::filesystem::path& home,
                                               const std::filesystem::path& base);

struct ConfigChoice {
  std::filesystem::path path;  // resolved
  bool is_default = true;      // resolves to the same file as ~/.tessaraloom/config.json
};

// `--config`, else TESSARALOOM_CONFIG, else ~/.tessaraloom/config.json; all
// resolved against the working directory.
Result<ConfigChoice> choose_config_file(const std::optional<std::filesystem::path>& config_flag,
                                        const std::optional<std::filesystem::path>& config_env,
                                        const std::filesystem::path& home, const std::filesystem::path& cwd);

// TESSARALOOM_LOG_FILE (against the working directory), else the configured
// `log_file` (against the configuration file's directory), else
// ~/.tessaraloom/logs/agent.log. A configuration path without a parent fails
// with "Config path has no parent directory".
Result<std::filesystem::path> choose_log_file(const std::optional<std::filesystem::path>& log_file_env,
                                              const std::filesystem::path& home, const std::filesystem::path& cwd,
                                              const std::filesystem::path& config_path,
                                              const std::optional<std::filesystem::path>& configured_log_file);

}  // namespace tl::core
