#include "platform/async/wait_list.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <utility>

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

void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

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
