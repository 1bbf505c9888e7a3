#include "audio/lease_signal.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <optional>
#include <vector>

namespace asio = boost::asio;

namespace tl::audio {

struct LeaseWaitAccess {
  static std::uint64_t add(LeaseSignal& s, std::function<void()> wake) { return s.add_waiter(std::move(wake)); }
  static bool remove(LeaseSignal& s, std::uint64_t id) { return s.remove_waiter(id); }
};

void LeaseSignal::fire() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    for (auto& [id, f] : waiters_) wake.push_back(std::move(f));
    waiters_.clear();
  }
  for (auto& f : wake) f();
}

bool LeaseSignal::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

std::uint64_t LeaseSignal::add_waiter(std::function<void()> wake) {
  std::unique_lock lock(mu_);
  if (fired_) {
    lock.unlock();
    wake();
    return 0;
  }
  std::uint64_t id = ++next_id_;
  waiters_.emplace(id, std::move(wake));
  return id;
}

bool LeaseSignal::remove_waiter(std::uint64_t id) {
  std::lock_guard lock(mu_);
  return waiters_.erase(id) != 0;
}

asio::awaitable<void> LeaseSignal::wait() {
  auto self = shared_from_this();
  // The initiation is a named value: GCC 12 destroys temporaries of a
  // co_await expression twice, and this one holds a reference count.
  auto initiation = [self](auto handler) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        struct State {
          std::optional<Handler> handler;
          std::atomic<bool> done{false};
        };
        auto state = std::make_shared<State>();
        state->handler.emplace(std::move(handler));
        // Completes the wait exactly once, whoever comes first.
        auto complete = [state, ex, slot]() mutable {
          if (state->done.exchange(true)) return;
          asio::post(ex, [state, slot]() mutable {
            if (slot.is_connected()) slot.clear();
            Handler h = std::move(*state->handler);
            state->handler.reset();
            std::move(h)();
          });
        };
        auto id = std::make_shared<std::uint64_t>(0);
        if (slot.is_connected()) {
          slot.assign([self, id, complete](asio::cancellation_type) mutable {
            LeaseWaitAccess::remove(*self, *id);
            complete();
          });
        }
        *id = LeaseWaitAccess::add(*self, complete);
      };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation), asio::use_awaitable);
}

}  // namespace tl::audio
