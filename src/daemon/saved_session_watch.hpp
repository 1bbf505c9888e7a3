#pragma once
// The saved session as the Engine link follows it, with one reader of the
// configuration file for the whole link. The connection supervisor feeds it:
// its own cycles publish what they read, and while at least one event
// handler runs under the guard its feed reads the file once every check
// period for all of them. A guard waits for the next read instead of reading
// the file on its own clock, so a hundred handlers still cost one read per
// period, and an idle link reads only at the supervisor's cycles.
//
// Threading: every member may be used from any thread of the runtime; `feed`
// runs as one task at a time.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/state/agent_state.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/notify.hpp"
#include "platform/async/watch.hpp"

namespace tl::daemon {

class SavedSessionWatch {
 public:
  struct Read {
    // None when the file holds no readable session.
    std::optional<core::AgentState> saved;
    // Counts the reads; 0 before the first.
    std::uint64_t serial = 0;
  };

  explicit SavedSessionWatch(std::filesystem::path config_path,
                             std::chrono::milliseconds check_period = std::chrono::milliseconds(100));
  SavedSessionWatch(const SavedSessionWatch&) = delete;
  SavedSessionWatch& operator=(const SavedSessionWatch&) = delete;

  const std::filesystem::path& config_path() const { return config_path_; }
  std::chrono::milliseconds check_period() const { return check_period_; }

  // A read that began after the call: a read already under way when the
  // call came is not enough, one that another caller began since is shared.
  // Published to every watcher.
  boost::asio::awaitable<Read> read_fresh();

  // While a Watching lives, `feed` reads every check period.
  class Watching {
   public:
    Watching(Watching&& other) noexcept;
    Watching& operator=(Watching&&) = delete;
    ~Watching();
    // The next read published after the last one this watcher saw (the
    // first: after it began watching). Cancelled, it throws
    // operation_aborted and takes nothing.
    boost::asio::awaitable<Read> next();

   private:
    friend class SavedSessionWatch;
    Watching(SavedSessionWatch& owner, async::Watch<Read>::Receiver reads);
    SavedSessionWatch* owner_;  // null once moved from
    async::Watch<Read>::Receiver reads_;
  };
  Watching watch();

  // Reads every check period while someone watches, and waits without
  // reading while nobody does. Never returns; cancelled, it throws.
  boost::asio::awaitable<void> feed();

 private:
  const std::filesystem::path config_path_;
  const std::chrono::milliseconds check_period_;
  async::Watch<Read>::Sender sender_;
  async::Mutex reading_;                 // one read at a time
  std::atomic<std::uint64_t> begun_{0};  // reads begun; written under `reading_`
  std::atomic<int> watchers_{0};
  async::Notify watched_;  // raised when the first watcher comes
};

}  // namespace tl::daemon
