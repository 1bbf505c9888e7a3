#include "platform/async/spawn.hpp"

#include "base/log.hpp"
#include "base/log_targets.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace tl::async::detail {

namespace {
constexpr int kFinished = 0;
}

struct TaskCore::Impl {
  asio::cancellation_signal signal;      // used on the strand only
  std::atomic<bool> abort_requested{false};
  bool finished = false;                 // under mutex
  std::optional<JoinError> outcome;      // under mutex
};

TaskCore::TaskCore(asio::any_io_executor strand, std::string name)
    : impl(std::make_unique<Impl>()), strand_(std::move(strand)), name_(std::move(name)) {}

TaskCore::~TaskCore() = default;

void TaskCore::abort() {
  impl->abort_requested.store(true, std::memory_order_release);
  auto self = std::static_pointer_cast<TaskCore>(shared_from_this());
  // asio's cancellation signals are not thread-safe: emit where the task runs.
  asio::post(strand_, [self] {
    bool done;
    {
      std::lock_guard lock(self->mutex);
      done = self->impl->finished;
    }
    if (!done) self->impl->signal.emit(asio::cancellation_type::all);
  });
}

bool TaskCore::finished() const {
  std::lock_guard lock(const_cast<std::mutex&>(mutex));
  return impl->finished;
}

asio::awaitable<std::optional<JoinError>> TaskCore::wait_finished() {
  co_await park(*this, joiners_, 0, [this] { return impl->finished ? kFinished : kPark; });
  std::lock_guard lock(mutex);
  co_return impl->outcome;
}

void finish_task(TaskCore& core, std::optional<JoinError> outcome) {
  std::lock_guard lock(core.mutex);
  core.impl->finished = true;
  core.impl->outcome = std::move(outcome);
  core.joiners_.wake_all(kFinished);
}

asio::any_io_executor new_strand(const asio::any_io_executor& ex) {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  if (auto* s = ex.target<IoStrand>()) return asio::make_strand(s->get_inner_executor());
  if (auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

void start_task(std::shared_ptr<TaskCore> core, asio::awaitable<void> body) {
  auto on_end = [core](std::exception_ptr e) {
    std::optional<JoinError> outcome;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const boost::system::system_error& err) {
        if (err.code() == asio::error::operation_aborted &&
            core->impl->abort_requested.load(std::memory_order_acquire)) {
          tl::log::debug(log::target::async, "task '{}' cancelled", core->name());
          outcome = JoinError{JoinError::Kind::cancelled, err.what()};
        } else {
          tl::log::error(log::target::async, "task '{}' failed: {}", core->name(), err.what());
          outcome = JoinError{JoinError::Kind::failed, err.what()};
        }
      } catch (const std::exception& err) {
        tl::log::error(log::target::async, "task '{}' failed: {}", core->name(), err.what());
        outcome = JoinError{JoinError::Kind::failed, err.what()};
      } catch (...) {
        tl::log::error(log::target::async, "task '{}' failed: unknown exception", core->name());
        outcome = JoinError{JoinError::Kind::failed, "unknown exception"};
      }
    }
    finish_task(*core, std::move(outcome));
  };
  // Posted, not spawned here: co_spawn dispatches, and a dispatch onto a
  // fresh strand from a worker runs the new task inline until it first
  // suspends, holding up the spawner. The abort of a task emits on the same
  // strand later, so it always finds the task's cancellation slot in place.
  auto strand = core->strand();
  asio::post(strand, [core, strand, body = std::move(body), on_end = std::move(on_end)]() mutable {
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(core->impl->signal.slot(),
                                                asio::bind_executor(strand, std::move(on_end))));
  });
}

}  // namespace tl::async::detail
