#include "core/config/config_manager.hpp"

#include "base/input_limits.hpp"
#include "base/utf8.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/os/atomic_replace.hpp"
#include "platform/os/home_dir.hpp"
#include "platform/os/private_dir.hpp"
#include "platform/os/random_uuid.hpp"
#include "platform/os/unique_fd.hpp"

namespace tl::core {
namespace fs = std::filesystem;

namespace {
constexpr auto kLockWait = std::chrono::seconds(2);

enum class ReadError { missing, other };

struct TextReadFailure {
  ReadError kind;
  Failure cause;
};

// The whole file as UTF-8 text.
std::expected<std::string, TextReadFailure> read_text(const fs::path& path) {
  auto os_failure = [](int err) {
    return std::unexpected(
        TextReadFailure{err == ENOENT ? ReadError::missing : ReadError::other, Failure::from_errno(err)});
  };
  if (std::string_view(path.native()).find('\0') != std::string_view::npos) return os_failure(EINVAL);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_failure(errno);
  os::UniqueFd file(fd);
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    // Refused before it is held whole: a damaged or hostile file this large
    // would otherwise cost every command its memory.
    if (text.size() + static_cast<std::size_t>(n) > limits::config_file_bytes)
      return std::unexpected(TextReadFailure{
          ReadError::other, Failure(fmt::format("file is larger than {} bytes", limits::config_file_bytes))});
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!utf8::valid(text))
    return std::unexpected(TextReadFailure{ReadError::other, Failure("stream did not contain valid UTF-8")});
  return text;
}

// "~/rest" under the home directory; anything else as given.
fs::path expand_home(const fs::path& given) {
  const std::string& text = given.native();
  if (text.size() >= 2 && text.compare(0, 2, "~/") == 0) {
    if (auto home = os::home_dir()) return *home / text.substr(2);
  }
  return given;
}

fs::path parent_or_dot(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

fs::path agent_dir() {
  auto home = os::home_dir();
  return (home ? *home : fs::path(".")) / ".tessaraloom";
}

fs::path default_config_path() { return agent_dir() / "config.json"; }

fs::path config_lock_path(const fs::path& config_path) {
  fs::path p = config_path;
  p += ".lock";
  return p;
}

Result<ConfigLock> open_config_lock_file(const fs::path& config_path) {
  auto lock = os::LockFile::open(config_lock_path(config_path));
  if (!lock) return fail(Failure::context("Failed to open config lock", lock.error()));
  return std::move(*lock);
}

std::optional<Result<ConfigLock>> try_config_lock(ConfigLock& lock, std::chrono::steady_clock::duration waited) {
  auto acquired = lock.try_lock();
  if (!acquired) return fail(Failure::context("Failed to lock config", acquired.error()));
  if (*acquired) return std::move(lock);
  if (waited >= kLockWait) return fail("Timed out locking config");
  return std::nullopt;
}

Result<ConfigLock> lock_config_file(const fs::path& config_path) {
  auto lock = open_config_lock_file(config_path);
  if (!lock) return fail(lock.error());
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (auto done = try_config_lock(*lock, std::chrono::steady_clock::now() - start)) return std::move(*done);
    std::this_thread::sleep_for(config_lock_retry);
  }
}

Result<AgentConfig> load_config_file(const fs::path& config_path) {
  auto text = read_text(config_path);
  if (!text) return fail(Failure::context("Failed to read config file", text.error().cause));
  auto config = AgentConfig::deserialize(*text);
  if (!config) return fail(Failure::context("Failed to parse config file", config.error()));
  return std::move(*config);
}

void remove_temp_config_file(const fs::path& temporary) { os::remove_quietly(temporary); }

namespace {

// "<uuid>" as random_uuid_v4 writes it: 8-4-4-4-12 lower-case hex digits.
bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_temp_config_name(std::string_view candidate, std::string_view config_name) {
  constexpr std::string_view suffix = ".tmp";
  if (candidate.size() != config_name.size() + 1 + 36 + suffix.size()) return false;
  if (!candidate.starts_with(config_name) || !candidate.ends_with(suffix)) return false;
  if (candidate[config_name.size()] != '.') return false;
  return is_uuid_text(candidate.substr(config_name.size() + 1, 36));
}

void remove_stale_temp_config_files(const fs::path& config_path) {
  const std::string name = config_path.filename().native();
  std::error_code ec;
  fs::directory_iterator it(parent_or_dot(config_path), ec);
  if (ec) return;  // the save that follows reports what is wrong with the directory
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path& found = it->path();
    if (!is_temp_config_name(found.filename().native(), name)) continue;
    // Each one is a full copy of the file, session token included.
    log::info(log::target::config, "Removing a temporary config file left by an interrupted save: {}", found.native());
    os::remove_quietly(found);
  }
}

Result<void> save_config_file(const fs::path& config_path, const AgentConfig& config) {
  auto text = config.write_pretty();
  if (!text) return fail(Failure::context("Failed to serialize config", text.error()));
  // Never write what the next read would refuse: the file would lock every
  // later command out, login included.
  if (text->size() > limits::config_file_bytes)
    return fail(
        Failure::context("Failed to serialize config",
                         Failure(fmt::format("config text is larger than {} bytes", limits::config_file_bytes))));
  // The same strict reader every later command uses (nesting, value count)
  // must take the text back; a value too deep would otherwise be saved and
  // every command after it, reset included, refused.
  if (auto back = AgentConfig::deserialize(*text); !back)
    return fail(Failure::context(
        "Config not saved: it would no longer be readable (" + back.error().message() + "); the file is unchanged",
        back.error()));
  if (config_path.empty() || config_path == config_path.root_path()) return fail("Config path has no parent");
  // A bare file name lives in the current directory.
  fs::path directory = parent_or_dot(config_path);

  // Only the lock holder writes temporaries, so any found now are stale.
  remove_stale_temp_config_files(config_path);
  fs::path temporary = config_path;
  temporary += "." + os::random_uuid_v4() + ".tmp";
  auto done = os::atomic_replace(directory, temporary, config_path, *text);
  if (!done) {
    const char* message = "Failed to replace config file";
    switch (done.error().step) {
      case os::ReplaceStep::open_directory: message = "Failed to open config directory"; break;
      case os::ReplaceStep::create_temporary: message = "Failed to create temporary config"; break;
      case os::ReplaceStep::write_temporary: message = "Failed to write temporary config"; break;
      case os::ReplaceStep::sync_temporary: message = "Failed to sync temporary config"; break;
      case os::ReplaceStep::rename: message = "Failed to replace config file"; break;
    }
    return fail(Failure::context(message, done.error().error));
  }
  if (done->directory_sync_error)
    log::warn(log::target::config, "Config committed, but failed to sync its directory: {}",
              done->directory_sync_error->message());
  return {};
}

ConfigManager::ConfigManager(fs::path path, AgentConfig config)
    : path_(std::move(path)), shared_(std::make_shared<Shared>()) {
  replace_in_memory(std::move(config));
}

Result<ConfigManager> ConfigManager::create(std::optional<fs::path> given) {
  fs::path path = given ? expand_home(*given) : default_config_path();
  log::info(log::target::config, "[ConfigManager] Using config path: {}", path.native());

  fs::path parent = parent_or_dot(path);
  std::error_code ec = os::create_private_directories(parent);
  if (ec) return fail(Failure::context("Failed to create config directory", ec));
  fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return fail(Failure::context("Failed to resolve config directory", ec));

  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return fail("Config path has no filename");
  fs::path resolved = canonical_parent / name;

  // Blocking waits are acceptable here: this runs once per command, before
  // any task shares the thread.
  auto lock = lock_config_file(resolved);
  if (!lock) return fail(lock.error());

  AgentConfig config;
  auto text = read_text(resolved);
  if (!text) {
    if (text.error().kind != ReadError::missing)
      return fail(Failure::context("Failed to read config file", text.error().cause));
    config = AgentConfig::make_default();
    if (auto saved = save_config_file(resolved, config); !saved) return fail(saved.error());
  } else {
    auto parsed = AgentConfig::deserialize(*text);
    if (!parsed) return fail(Failure::context("Failed to parse config file", parsed.error()));
    config = std::move(*parsed);
  }
  lock->close();
  return ConfigManager(std::move(resolved), std::move(config));
}

Result<ConfigManager> ConfigManager::open_read_only(fs::path path) {
  auto text = read_text(path);
  if (!text) {
    if (text.error().kind != ReadError::missing)
      return fail(Failure::context("Failed to read config file", text.error().cause));
    return ConfigManager(std::move(path), AgentConfig::make_default());
  }
  auto parsed = AgentConfig::deserialize(*text);
  if (!parsed) return fail(Failure::context("Failed to parse config file; repair it before retrying", parsed.error()));
  return ConfigManager(std::move(path), std::move(*parsed));
}

AgentConfig ConfigManager::load() const {
  auto loaded = load_config_file(path_);
  if (loaded) return std::move(*loaded);
  log::warn(log::target::config, "Failed to load config file, using in-memory config");
  return in_memory();
}

AgentConfig ConfigManager::in_memory() const {
  std::lock_guard guard(shared_->data);
  return shared_->config;
}

void ConfigManager::replace_in_memory(AgentConfig config) {
  std::lock_guard guard(shared_->data);
  shared_->config = std::move(config);
}

std::optional<nlohmann::json> ConfigManager::get_custom(std::string_view key) const {
  auto loaded = load_config_file(path_);
  if (!loaded) return std::nullopt;
  auto it = loaded->custom.find(std::string(key));
  if (it == loaded->custom.end()) return std::nullopt;
  return it->second;
}

Result<void> ConfigManager::set_custom(const std::string& key, nlohmann::json value) {
  return locked_update([&](AgentConfig& config) -> Result<void> {
    config.custom[key] = std::move(value);
    return {};
  });
}

Result<void> ConfigManager::locked_update(const std::function<Result<void>(AgentConfig&)>& change) {
  // Lock order: in-memory write lock, then the file lock; released in reverse
  // (the file lock is declared last, so it goes first).
  std::lock_guard guard(shared_->blocking_writers);
  auto file_lock = lock_config_file(path_);
  if (!file_lock) return fail(file_lock.error());
  auto config = load_config_file(path_);
  if (!config) return fail(config.error());
  if (auto changed = change(*config); !changed) return fail(changed.error());
  if (auto saved = save_config_file(path_, *config); !saved) return fail(saved.error());
  replace_in_memory(std::move(*config));
  return {};
}

}  // namespace tl::core
