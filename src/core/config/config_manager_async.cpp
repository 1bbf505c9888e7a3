// The coroutine forms of the configuration manager's waiting operations. Kept
// apart from the blocking forms so that only this file pays for Asio's
// coroutine machinery.
#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "core/config/config_manager.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/timer.hpp"

namespace tl::core {
namespace fs = std::filesystem;
namespace asio = boost::asio;

asio::awaitable<Result<ConfigLock>> async_lock_config_file(fs::path config_path) {
  auto lock = open_config_lock_file(config_path);
  if (!lock) co_return fail(lock.error());
  // The runtime's clock, like the sleeps between tries.
  const auto ex = co_await asio::this_coro::executor;
  const auto start = async::now(ex);
  for (;;) {
    if (auto done = try_config_lock(*lock, async::now(ex) - start)) co_return std::move(*done);
    co_await async::sleep(config_lock_retry);
  }
}

asio::awaitable<AgentConfig> ConfigManager::async_load() const {
  auto loaded = load_config_file(path_);
  if (loaded) co_return std::move(*loaded);
  log::warn(log::target::config, "Failed to load config file, using in-memory config");
  auto guard = co_await shared_->async_writers.read();
  co_return in_memory();
}

asio::awaitable<std::optional<nlohmann::json>> ConfigManager::async_get_custom(std::string key) const {
  // Nothing here waits; the plain form does the same work.
  co_return get_custom(key);
}

asio::awaitable<Result<void>> ConfigManager::async_set_custom(std::string key, nlohmann::json value) {
  // Named before the await: GCC 12 may destroy a converted temporary twice.
  std::function<Result<void>(AgentConfig&)> change = [&](AgentConfig& config) -> Result<void> {
    config.custom[key] = std::move(value);
    return {};
  };
  co_return co_await async_locked_update(std::move(change));
}

asio::awaitable<Result<void>> ConfigManager::async_locked_update(std::function<Result<void>(AgentConfig&)> change) {
  // Lock order: in-memory write lock, then the file lock; released in reverse
  // (the file lock is declared last, so it goes first).
  auto guard = co_await shared_->async_writers.write();
  auto file_lock = co_await async_lock_config_file(path_);
  if (!file_lock) co_return fail(file_lock.error());
  auto config = load_config_file(path_);
  if (!config) co_return fail(config.error());
  if (auto changed = change(*config); !changed) co_return fail(changed.error());
  if (auto saved = save_config_file(path_, *config); !saved) co_return fail(saved.error());
  replace_in_memory(std::move(*config));
  co_return Result<void>{};
}

}  // namespace tl::core
