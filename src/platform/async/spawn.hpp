#pragma once
// Spawning tasks. Every task runs on a strand of its own, so a task's body,
// its races and the cancellation asio emits into it are never concurrent with
// each other even on the multi-threaded runtime; distinct tasks run in
// parallel. Exceptions never leave a task: the top of every task catches them
// and logs them (target "async"), and the join handle reports them as a
// failed task. A task is never left running by accident: dropping the last
// copy of its handle aborts it.
//
// Outside this folder tasks are started through a TaskGroup (task_group.hpp),
// which owns them and closes them within a limit; spawn() itself is for the
// toolkit and for tests.
//
// Threading: spawn, JoinHandle::abort and is_finished may be called from any
// thread; join is awaited from a coroutine.

#include "platform/async/wait_list.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tl::async {

// Why a joined task produced no value.
struct JoinError {
  enum class Kind { cancelled, failed };
  Kind kind;
  std::string what;  // the exception's text for `failed`
};

namespace detail {

// The non-template part of a task's shared state.
class TaskCore : public WaitCore {
 public:
  TaskCore(asio::any_io_executor strand, std::string name);
  ~TaskCore() override;

  void abort();
  bool finished() const;
  // Set once the task's coroutine frame is gone: it ended, or its runtime
  // destroyed it unrun. An abort after that has nothing to cancel and posts
  // nothing, so dropping a handle after its runtime went is harmless.
  void frame_gone();
  // Parks until the task has ended; returns its outcome (nullopt: success).
  asio::awaitable<std::optional<JoinError>> wait_finished();

  const asio::any_io_executor& strand() const { return strand_; }
  const std::string& name() const { return name_; }

  struct Impl;
  std::unique_ptr<Impl> impl;  // cancellation signal and outcome

 private:
  asio::any_io_executor strand_;
  std::string name_;
  WaitList joiners_;
  friend void finish_task(TaskCore& core, std::optional<JoinError> outcome);
  friend struct TaskCoreAccess;
};

template <class T>
class TaskState : public TaskCore {
 public:
  using TaskCore::TaskCore;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;  // under mutex
};

// Lives in the task's coroutine frame and reports the frame's end to the core.
class FrameMark {
 public:
  explicit FrameMark(std::shared_ptr<TaskCore> core) : core_(std::move(core)) {}
  FrameMark(FrameMark&& other) noexcept : core_(std::move(other.core_)) {}
  FrameMark& operator=(FrameMark&&) = delete;
  ~FrameMark() {
    if (core_) core_->frame_gone();
  }

 private:
  std::shared_ptr<TaskCore> core_;
};

template <class T>
asio::awaitable<void> run_and_store(asio::awaitable<T> task, std::shared_ptr<TaskState<T>> state, FrameMark mark) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    std::lock_guard lock(state->mutex);
    state->value.emplace();
  } else {
    T v = co_await std::move(task);
    std::lock_guard lock(state->mutex);
    state->value.emplace(std::move(v));
  }
}

// A strand on the io_context behind `ex` (a strand is unwrapped first, so a
// task spawned from a task does not end up serialised with its parent).
asio::any_io_executor new_strand(const asio::any_io_executor& ex);
// Starts `body` on the core's strand; its end is recorded in the core.
void start_task(std::shared_ptr<TaskCore> core, asio::awaitable<void> body);

// Starts `task` on the state's strand, its value kept in the state.
template <class T>
void start_stored(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> task) {
  auto body = run_and_store<T>(std::move(task), state, FrameMark(state));
  start_task(std::move(state), std::move(body));
}

// Shared by the copies of one handle; the last copy to go aborts the task.
class AbortOnDrop {
 public:
  explicit AbortOnDrop(std::shared_ptr<TaskCore> core) : core_(std::move(core)) {}
  AbortOnDrop(const AbortOnDrop&) = delete;
  AbortOnDrop& operator=(const AbortOnDrop&) = delete;
  ~AbortOnDrop() {
    if (!core_->finished()) core_->abort();
  }

 private:
  std::shared_ptr<TaskCore> core_;
};

}  // namespace detail

// A fresh strand on the io_context behind `ex`: the owner of one object's
// state (see owner_check.hpp), shared by that object's tasks.
using detail::new_strand;

// Handle of a spawned task. Dropping the last copy of a handle aborts the
// task if it still runs; the task then ends at its current or next wait.
template <class T>
class JoinHandle {
 public:
  using Output = std::expected<T, JoinError>;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state)
      : state_(state), owner_(std::make_shared<const detail::AbortOnDrop>(std::move(state))) {}

  bool valid() const { return state_ != nullptr; }
  // Asks the task to stop: its current or next wait throws operation_aborted.
  void abort() const {
    if (state_) state_->abort();
  }
  bool is_finished() const { return state_ && state_->finished(); }

  // Waits for the end of the task and takes its result. Call once. A handle
  // a closing group refused (invalid) joins at once as cancelled.
  asio::awaitable<Output> join() {
    auto state = state_;
    if (!state) co_return std::unexpected(JoinError{JoinError::Kind::cancelled, "task not started"});
    std::optional<JoinError> err = co_await state->wait_finished();
    if (err) co_return std::unexpected(std::move(*err));
    std::lock_guard lock(state->mutex);
    if constexpr (std::is_void_v<T>) {
      co_return Output{};
    } else {
      co_return Output{std::move(*state->value)};
    }
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
  std::shared_ptr<const detail::AbortOnDrop> owner_;
};

// Starts `task` on a new strand of `ex`'s io_context. `name` appears in the
// log record of a task that fails.
template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> task, std::string name = "task") {
  auto state = std::make_shared<detail::TaskState<T>>(detail::new_strand(ex), std::move(name));
  detail::start_stored(state, std::move(task));
  return JoinHandle<T>(std::move(state));
}

}  // namespace tl::async
