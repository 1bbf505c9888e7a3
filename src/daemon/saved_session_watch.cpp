#include "daemon/saved_session_watch.hpp"

#include <utility>

#include "daemon/saved_session.hpp"
#include "platform/async/timer.hpp"

namespace tl::daemon {

namespace asio = boost::asio;

SavedSessionWatch::SavedSessionWatch(std::filesystem::path config_path, std::chrono::milliseconds check_period)
    : config_path_(std::move(config_path)), check_period_(check_period) {
  sender_ = async::Watch<Read>::create(Read{}).first;
}

asio::awaitable<SavedSessionWatch::Read> SavedSessionWatch::read_fresh() {
  const std::uint64_t begun_before = begun_.load();
  auto held = co_await reading_.lock();
  // Reads run one after another under `reading_`, so the last one published
  // is the newest, and it began after this call when its serial says so.
  Read last = sender_.get();
  if (last.serial > begun_before) co_return last;
  Read read;
  read.serial = begun_.fetch_add(1) + 1;
  if (auto loaded = load_saved_socket_session(config_path_)) read.saved = std::move(*loaded);
  sender_.send(read);
  co_return read;
}

SavedSessionWatch::Watching::Watching(SavedSessionWatch& owner, async::Watch<Read>::Receiver reads)
    : owner_(&owner), reads_(std::move(reads)) {}

SavedSessionWatch::Watching::Watching(Watching&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), reads_(std::move(other.reads_)) {}

SavedSessionWatch::Watching::~Watching() {
  if (owner_ != nullptr) owner_->watchers_.fetch_sub(1);
}

asio::awaitable<SavedSessionWatch::Read> SavedSessionWatch::Watching::next() {
  // The sender lives as long as the owner, which outlives its watchers.
  (void)co_await reads_.changed();
  co_return reads_.get();
}

SavedSessionWatch::Watching SavedSessionWatch::watch() {
  if (watchers_.fetch_add(1) == 0) watched_.notify_waiters();
  return Watching(*this, sender_.subscribe());
}

asio::awaitable<void> SavedSessionWatch::feed() {
  for (;;) {
    auto ticket = watched_.prepare();
    if (watchers_.load() == 0) {
      co_await watched_.notified(ticket);
      continue;
    }
    co_await async::sleep(check_period_);
    if (watchers_.load() == 0) continue;
    Read published = co_await read_fresh();
    (void)published;
  }
}

}  // namespace tl::daemon
