#include "platform/async/task_group.hpp"

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/async/race.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>

namespace tl::async {

TaskGroup::TaskGroup(asio::any_io_executor ex, Strands strands) : ex_(std::move(ex)), strands_(strands) {}

TaskGroup::~TaskGroup() { cancel(); }

void TaskGroup::cancel() {
  stop_.cancel();
  std::vector<std::shared_ptr<detail::TaskCore>> tasks;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    tasks.swap(tasks_);
  }
  // abort() only posts the cancellation to each task's strand: nothing here
  // waits, and the tasks keep their own state alive until they end.
  for (auto& t : tasks) {
    if (!t->finished()) t->abort();
  }
}

asio::any_io_executor TaskGroup::task_executor() const {
  return strands_ == Strands::shared ? ex_ : detail::new_strand(ex_);
}

bool TaskGroup::adopt(std::shared_ptr<detail::TaskCore> task) {
  std::lock_guard lock(mutex_);
  if (closing_) {
    tl::log::debug(log::target::async, "task '{}' not started: its group is closing", task->name());
    return false;
  }
  // Ended tasks leave at the next spawn, so a long-lived group stays small.
  std::erase_if(tasks_, [](const auto& t) { return t->finished(); });
  tasks_.push_back(std::move(task));
  return true;
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) { return !t->finished(); }));
}

asio::awaitable<void> TaskGroup::close(Clock::duration limit) {
  std::vector<std::shared_ptr<detail::TaskCore>> tasks;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    tasks = tasks_;
  }
  stop_.cancel();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const Clock::time_point deadline = now(ex) + limit;
  std::vector<std::shared_ptr<detail::TaskCore>> stragglers;
  for (auto& t : tasks) {
    if (t->finished()) continue;
    const Clock::duration left = std::max(Clock::duration::zero(), deadline - now(ex));
    auto ended = t->wait_finished();
    auto r = co_await with_timeout(left, std::move(ended));
    if (!r && !t->finished()) stragglers.push_back(t);
  }
  for (auto& t : stragglers) {
    tl::log::warn(log::target::async, "task '{}' did not stop within {} ms; aborting it", t->name(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    t->abort();
  }
  for (auto& t : stragglers) (void)co_await t->wait_finished();
  std::lock_guard lock(mutex_);
  tasks_.clear();
}

}  // namespace tl::async
