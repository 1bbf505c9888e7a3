#pragma once
// The handle through which every component reaches the configuration file:
// its path, a cross-process lock file that serialises writers, one shared
// in-memory copy, strict and lenient reads, and atomic replacement.
//
// Until the asynchronous toolkit is in place, the operations that wait (the
// file lock and everything that takes it) block the calling thread; callers on
// a runtime should run them where blocking for up to two seconds is harmless.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "core/config/agent_config.hpp"
#include "platform/os/lock_file.hpp"

namespace tl::core {

// ~/.tessaraloom, or ./.tessaraloom when no home directory is known.
std::filesystem::path agent_dir();
// agent_dir()/config.json
std::filesystem::path default_config_path();
// config.json.lock beside config.json
std::filesystem::path config_lock_path(const std::filesystem::path& config_path);

// The held file lock; closing it (or dropping it) releases the lock.
using ConfigLock = os::LockFile;

Result<ConfigLock> open_config_lock_file(const std::filesystem::path& config_path);
// True when acquired, false when held elsewhere.
Result<bool> try_lock_config_file(ConfigLock& lock);
// Retries every 10 ms for up to 2 s ("Timed out locking config").
Result<ConfigLock> lock_config_file(const std::filesystem::path& config_path);

// Strict read: a missing, unreadable or unparsable file fails.
Result<AgentConfig> load_config_file(const std::filesystem::path& config_path);
// Writes the whole file through an owner-only temporary sibling and a rename.
Result<void> save_config_file(const std::filesystem::path& config_path, const AgentConfig& config);
void remove_temp_config_file(const std::filesystem::path& temporary);

class ConfigManager {
 public:
  // Locked load-or-create: a missing file is created with the defaults.
  static Result<ConfigManager> create(std::optional<std::filesystem::path> path);
  // Load without lock, directory creation or write; a missing file gives the
  // defaults and stays missing.
  static Result<ConfigManager> open_read_only(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // The file as it is now, or the in-memory copy when it cannot be read.
  AgentConfig load() const;
  // A copy of the in-memory copy.
  AgentConfig in_memory() const;

  std::optional<nlohmann::json> get_custom(std::string_view key) const;
  Result<void> set_custom(const std::string& key, nlohmann::json value);

  // The locked update that every writer of the file follows: in-memory write
  // lock, then file lock, strict read, `change`, save, and on success the
  // in-memory copy becomes what was saved. A failure anywhere (of `change`
  // included) leaves the file and the in-memory copy as they were.
  Result<void> locked_update(const std::function<Result<void>(AgentConfig&)>& change);

 private:
  struct Shared {
    mutable std::shared_mutex lock;
    AgentConfig config;
  };
  ConfigManager(std::filesystem::path path, AgentConfig config);

  std::filesystem::path path_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tl::core
