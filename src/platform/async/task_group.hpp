#pragma once
// TaskGroup: the owner of a set of named tasks.
//
// spawn(name, task) starts a task the group owns. What a task throws is
// logged with its name (target "async") and goes no further. close(limit)
// raises the group's stop signal, waits up to `limit` for every task to end,
// then aborts the stragglers, logs their names and waits for them to end.
// Destroying a group that was not closed aborts its tasks and returns at once.
//
// spawn_joinable(name, task) does the same and hands back the task's
// JoinHandle, for an owner that joins or aborts that one task itself.
//
// Tasks see the stop signal through stop_token(): a task that loops waits
// with next_or_stop (next_or_stop.hpp) or races its waits against
// stop_token().cancelled(), and ends by itself.
//
// Threading: spawn, running and the destructor from any thread; close is
// awaited from a coroutine, once.

#include "platform/async/cancel_token.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/spawn.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tl::async {

class TaskGroup {
 public:
  // Where the tasks run: each on a fresh strand of `ex`'s io_context (they
  // run in parallel), or all on `ex` itself, which is then the owner's strand
  // and the state it guards is theirs too.
  enum class Strands { own, shared };

  explicit TaskGroup(asio::any_io_executor ex, Strands strands = Strands::own);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` under `name`. A group already closing refuses new tasks:
  // the task is dropped without running and false is returned.
  template <class T>
  bool spawn(std::string name, asio::awaitable<T> task) {
    auto state = std::make_shared<detail::TaskState<T>>(task_executor(), std::move(name));
    if (!adopt(state)) return false;
    detail::start_stored(std::move(state), std::move(task));
    return true;
  }

  // As spawn, for an owner that also waits for the task or stops it before
  // the group closes: the task's handle, invalid when the group refused it.
  // The group still owns the task; dropping the handle aborts it.
  template <class T>
  JoinHandle<T> spawn_joinable(std::string name, asio::awaitable<T> task) {
    auto state = std::make_shared<detail::TaskState<T>>(task_executor(), std::move(name));
    if (!adopt(state)) return {};
    detail::start_stored(state, std::move(task));
    return JoinHandle<T>(std::move(state));
  }

  // Raised by close() and by the destructor.
  const CancelToken& stop_token() const { return stop_; }

  // Tasks started and not yet ended.
  std::size_t running() const;

  // What the destructor does, for an owner that cannot await close(): raises
  // the stop signal, refuses new tasks and aborts the running ones without
  // waiting for them.
  void cancel();

  // Stops the group: raises the stop signal, gives the tasks `limit` to end,
  // aborts those still running (logging each name) and waits for them.
  asio::awaitable<void> close(Clock::duration limit);

  // The executor given at construction.
  const asio::any_io_executor& executor() const { return ex_; }

 private:
  asio::any_io_executor task_executor() const;
  bool adopt(std::shared_ptr<detail::TaskCore> task);

  asio::any_io_executor ex_;
  Strands strands_;
  CancelToken stop_;
  mutable std::mutex mutex_;
  bool closing_ = false;                                  // under mutex_
  std::vector<std::shared_ptr<detail::TaskCore>> tasks_;  // under mutex_
};

}  // namespace tl::async
