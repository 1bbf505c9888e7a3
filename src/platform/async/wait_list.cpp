#include "platform/async/wait_list.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tl::async::detail {

using boost::system::error_code;
using WaitHandler = asio::any_completion_handler<void(error_code, int)>;

struct WaitList::Node {
  asio::any_io_executor executor;  // the waiting coroutine's
  // Optional because any_completion_handler's move assignment recurses
  // forever in Boost 1.81; only construct and move-construct it.
  std::optional<WaitHandler> handler;
  int tag = 0;
  bool queued = false;
  std::list<std::shared_ptr<Node>>::iterator pos;
};

namespace {

// Completions always go through the waiting coroutine's executor (its task
// strand), never inline: the
// waker may be any thread, and the cancellation slot may only be touched
// where asio emits cancellation.
void deliver(const asio::any_io_executor& ex, WaitHandler h, error_code ec, int token) {
  asio::post(ex, [h = std::move(h), ec, token]() mutable {
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    std::move(h)(ec, token);
  });
}

// Asio frees a context's services, the strands' among them, with the
// context, but a waiter parked here is held by its list, not by the context:
// its coroutine and that coroutine's strand would outlive them, and a later
// wake would post into freed memory. Each context lists the waiters parked
// from it; when it shuts down, before any service is freed, every one still
// parked leaves its list as if cancelled, and its completion goes with the
// context's other queued work, unrun.
class ParkedWaiters : public asio::execution_context::service {
 public:
  using key_type = ParkedWaiters;
  static inline asio::execution_context::id id;

  explicit ParkedWaiters(asio::execution_context& ctx) : service(ctx) {}

  void add(std::weak_ptr<WaitCore> core, WaitList* list, std::weak_ptr<WaitList::Node> node) {
    std::lock_guard lock(mutex_);
    // Woken waiters are dropped now and then, so the list stays as long as
    // the waits that are really parked.
    if (parked_.size() >= prune_at_) {
      std::erase_if(parked_, [](const Parked& p) { return p.node.expired(); });
      prune_at_ = std::max<std::size_t>(64, parked_.size() * 2);
    }
    parked_.push_back({std::move(core), list, std::move(node)});
  }

 private:
  struct Parked {
    std::weak_ptr<WaitCore> core;
    WaitList* list;  // inside `core`
    std::weak_ptr<WaitList::Node> node;
  };

  void shutdown() override {
    std::vector<Parked> parked;
    {
      std::lock_guard lock(mutex_);
      parked.swap(parked_);
    }
    for (const Parked& p : parked) {
      auto core = p.core.lock();
      auto node = p.node.lock();
      if (core && node) core->cancel_waiter(*p.list, node);
    }
  }

  std::mutex mutex_;
  std::vector<Parked> parked_;
  std::size_t prune_at_ = 64;
};

}  // namespace

WaitList::WaitList() = default;
WaitList::~WaitList() = default;

int WaitList::front_tag() const { return nodes_.front()->tag; }

bool WaitList::wake_one(int token) {
  if (nodes_.empty()) return false;
  std::shared_ptr<Node> node = std::move(nodes_.front());
  nodes_.pop_front();
  node->queued = false;
  deliver(node->executor, std::move(*node->handler), {}, token);
  node->handler.reset();
  return true;
}

std::size_t WaitList::wake_all(int token) {
  std::size_t n = 0;
  while (wake_one(token)) ++n;
  return n;
}

WaitCore::~WaitCore() = default;

void WaitCore::cancel_waiter(WaitList& list, const std::shared_ptr<WaitList::Node>& node) {
  std::optional<WaitHandler> h;
  asio::any_io_executor ex;
  {
    std::lock_guard lock(mutex);
    if (!node->queued) return;  // already woken; the resumed side sorts it out
    list.nodes_.erase(node->pos);
    node->queued = false;
    h.emplace(std::move(*node->handler));
    node->handler.reset();
    ex = node->executor;
    on_cancelled(list, node->tag);
  }
  deliver(ex, std::move(*h), asio::error::operation_aborted, kPark);
}

void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

asio::awaitable<int> park(WaitCore& core, WaitList& list, int tag, std::function<int()> try_now) {
  std::shared_ptr<WaitCore> self = core.shared_from_this();
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto initiate = [&](auto handler) {
    WaitHandler h(std::move(handler));
    std::unique_lock lock(core.mutex);
    int now = try_now();
    if (now != kPark) {
      lock.unlock();
      deliver(ex, std::move(h), {}, now);
      return;
    }
    auto node = std::make_shared<WaitList::Node>();
    node->executor = ex;
    node->tag = tag;
    node->queued = true;
    node->pos = list.nodes_.insert(list.nodes_.end(), node);
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) {
      slot.assign([self, &list, node](asio::cancellation_type) { self->cancel_waiter(list, node); });
    }
    node->handler.emplace(std::move(h));
    asio::use_service<ParkedWaiters>(asio::query(ex, asio::execution::context)).add(self, &list, node);
  };
  auto completion = asio::as_tuple(asio::use_awaitable);
  auto [ec, token] =
      co_await asio::async_initiate<decltype(completion), void(error_code, int)>(std::move(initiate), completion);
  if (ec) throw boost::system::system_error(ec);

  // Woken, but a race or an abort may have cancelled us in the meantime; then
  // whatever the wake handed over must go back before we unwind.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    {
      std::lock_guard lock(core.mutex);
      core.on_abandoned(list, tag, token);
    }
    throw_cancelled();
  }
  co_return token;
}

}  // namespace tl::async::detail
