#pragma once
// The handle through which every component reaches the configuration file:
// its path, a cross-process lock file that serialises writers, one shared
// in-memory copy, strict and lenient reads, and atomic replacement.
//
// The operations that may wait for the file lock come in two forms: plain ones
// that block the calling thread (up to two seconds, 10 ms sleeps) and
// `async_` ones that wait on the calling coroutine's timer instead, for tasks
// that share their thread with others. Either form excludes every other
// writer, in this process or another, through the file lock.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "core/config/agent_config.hpp"
#include "platform/async/rw_lock.hpp"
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
// The pause between two tries of a lock held elsewhere.
inline constexpr auto config_lock_retry = std::chrono::milliseconds(10);
// One try, after `waited` of waiting: the lock (moved out of `lock`), a
// failure ("Timed out locking config" once 2 s have gone), or nullopt while
// the lock is held elsewhere and time is left: sleep config_lock_retry and try
// again. The blocking and the coroutine waits share it, so they keep one rule.
std::optional<Result<ConfigLock>> try_config_lock(ConfigLock& lock, std::chrono::steady_clock::duration waited);
// Retries every 10 ms for up to 2 s ("Timed out locking config").
Result<ConfigLock> lock_config_file(const std::filesystem::path& config_path);
boost::asio::awaitable<Result<ConfigLock>> async_lock_config_file(std::filesystem::path config_path);

// Strict read: a missing, unreadable or unparsable file fails.
Result<AgentConfig> load_config_file(const std::filesystem::path& config_path);
// Writes the whole file through an owner-only temporary sibling
// ("config.json.<uuid>.tmp") and a rename. The caller holds the file lock:
// temporaries left by an earlier save that was killed are removed first.
Result<void> save_config_file(const std::filesystem::path& config_path, const AgentConfig& config);
void remove_temp_config_file(const std::filesystem::path& temporary);
// True for a name our saves give the temporary sibling of `config_name`.
bool is_temp_config_name(std::string_view candidate, std::string_view config_name);
// Removes every such sibling of `config_path`; errors are ignored. Only for
// the holder of the file lock, as no other writer may be mid-save.
void remove_stale_temp_config_files(const std::filesystem::path& config_path);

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

  // The same operations for coroutines.
  boost::asio::awaitable<AgentConfig> async_load() const;
  boost::asio::awaitable<std::optional<nlohmann::json>> async_get_custom(std::string key) const;
  boost::asio::awaitable<Result<void>> async_set_custom(std::string key, nlohmann::json value);
  boost::asio::awaitable<Result<void>> async_locked_update(std::function<Result<void>(AgentConfig&)> change);

 private:
  struct Shared {
    // Held by an asynchronous writer for its whole update; readers of the
    // copy in a coroutine take it shared.
    async::RwLock async_writers;
    // Held by a blocking writer for its whole update.
    std::mutex blocking_writers;
    // Guards `config` itself, only for copying or replacing it.
    mutable std::mutex data;
    AgentConfig config;
  };
  void replace_in_memory(AgentConfig config);
  ConfigManager(std::filesystem::path path, AgentConfig config);

  std::filesystem::path path_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tl::core
