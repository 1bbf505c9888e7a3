#pragma once
// run_on(owner, work): runs `work` on the owner's executor (its strand) and
// hands the result, or what it threw, back to the awaiting coroutine on its
// own executor. The way to touch state another strand owns.
//
// A cancellation of the caller reaches the work on the owner, and the caller
// still waits for the work's end. asio's own forwarding for co_spawn posts a
// bare pointer to a signal that lives in the caller's cancellation slot: when
// the work ends while that post is on its way, the caller resumes, its slot is
// cleared or freed with its task, and the post then emits into freed memory.
// Here the signal is shared by the caller's slot and every post, and is
// emitted only on the owner.
//
// Include only where used: it instantiates co_spawn.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tl::async {

namespace asio = boost::asio;

namespace detail {

// The work's cancellation signal, used on the owner only.
struct RunOnCancel {
  explicit RunOnCancel(asio::any_io_executor ex) : owner(std::move(ex)) {}
  asio::any_io_executor owner;
  asio::cancellation_signal signal;
};

// Sits in the caller's cancellation slot while the work runs.
struct ForwardCancel {
  std::shared_ptr<RunOnCancel> target;
  void operator()(asio::cancellation_type_t type) const {
    asio::post(target->owner, [target = target, type] { target->signal.emit(type); });
  }
};

}  // namespace detail

template <class T>
asio::awaitable<T> run_on(asio::any_io_executor owner, asio::awaitable<T> work) {
  auto cancel = std::make_shared<detail::RunOnCancel>(owner);
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) caller.emplace<detail::ForwardCancel>(detail::ForwardCancel{cancel});
  // The work's own slot is the shared signal's, not the caller's.
  auto op = asio::co_spawn(std::move(owner), std::move(work),
                           asio::bind_cancellation_slot(cancel->signal.slot(), asio::use_awaitable));
  co_return co_await std::move(op);
}

// As run_on, but a caller whose own executor is the owner (or given no
// owner) runs `work` right there: a call made from the owner's own tasks
// costs no post. The caller's executor decides, not the thread: a caller
// resumed inside the owner's turn (a completion dispatched from it) is on
// the owner's thread only until its next wait.
template <class T>
asio::awaitable<T> run_on_owner(asio::any_io_executor owner, asio::awaitable<T> work) {
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  if (!owner || here == owner) co_return co_await std::move(work);
  co_return co_await run_on(std::move(owner), std::move(work));
}

// Runs the synchronous `step` on the owner (as run_on_owner) and hands back
// what it returned: the way to read or change owned state from elsewhere in
// one step. The step never waits, so a caller that gives up cannot stop it
// half way.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> call_on(asio::any_io_executor owner, F step) {
  using T = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<T>) {
    auto run = [](F* s) -> asio::awaitable<void> {
      (*s)();
      co_return;
    };
    co_await run_on_owner(std::move(owner), run(&step));
  } else {
    // In an optional: the hop needs a result type it can make empty.
    auto run = [](F* s) -> asio::awaitable<std::optional<T>> { co_return (*s)(); };
    auto done = co_await run_on_owner(std::move(owner), run(&step));
    co_return std::move(*done);
  }
}

}  // namespace tl::async
