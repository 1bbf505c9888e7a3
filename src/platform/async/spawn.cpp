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
#include <mutex>
#include <unordered_set>

namespace tl::async::detail {

namespace {
constexpr int kFinished = 0;

// The cores of one execution context's tasks that are still alive.
struct CoreList {
  std::mutex mutex;
  std::unordered_set<TaskCore*> cores;
};

// Asio frees a context's strand service with the context, and an executor of
// one of its strands destroyed after that writes into the freed service. A
// task's core outlives its runtime when a handle is dropped after it, so the
// context makes every core still alive let go of its strand first. Services
// are destroyed newest first, once every service has shut down (which
// destroys the frames of the tasks that never ended); this one is always
// newer than the strand service, which cores_of makes first.
class TaskCores : public asio::execution_context::service {
 public:
  using key_type = TaskCores;
  static inline asio::execution_context::id id;

  explicit TaskCores(asio::execution_context& ctx) : service(ctx) {}
  ~TaskCores() override;

  const std::shared_ptr<CoreList> list = std::make_shared<CoreList>();

 private:
  void shutdown() override {}
};

std::shared_ptr<CoreList> cores_of(const asio::any_io_executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  // A group's tasks may share an executor that is not a strand: make sure
  // the strand service exists before this one.
  if (!asio::has_service<TaskCores>(ctx)) (void)asio::make_strand(ex);
  return asio::use_service<TaskCores>(ctx).list;
}
}  // namespace

struct TaskCore::Impl {
  std::mutex strand_mutex;           // the core's strand_, read by abort from any thread
  asio::cancellation_signal signal;  // used on the strand only
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> frame_gone{false};
  bool finished = false;             // under mutex
  std::optional<JoinError> outcome;  // under mutex
  std::shared_ptr<CoreList> context_cores;
};

TaskCore::TaskCore(asio::any_io_executor strand, std::string name)
    : impl(std::make_unique<Impl>()), strand_(std::move(strand)), name_(std::move(name)) {
  impl->context_cores = cores_of(strand_);
  std::lock_guard lock(impl->context_cores->mutex);
  impl->context_cores->cores.insert(this);
}

TaskCore::~TaskCore() {
  std::lock_guard lock(impl->context_cores->mutex);
  impl->context_cores->cores.erase(this);
}

struct TaskCoreAccess {
  // The task's context is going and every frame it held is gone.
  static void release_strand(TaskCore& core) {
    {
      std::lock_guard lock(core.impl->strand_mutex);
      core.strand_ = {};
    }
    // The handler co_spawn left in the slot holds the strand too.
    core.impl->signal.slot().clear();
  }
};

TaskCores::~TaskCores() {
  std::lock_guard lock(list->mutex);
  for (TaskCore* core : list->cores) TaskCoreAccess::release_strand(*core);
  list->cores.clear();
}

void TaskCore::abort() {
  impl->abort_requested.store(true, std::memory_order_release);
  if (impl->frame_gone.load(std::memory_order_acquire)) return;
  asio::any_io_executor strand;
  {
    std::lock_guard lock(impl->strand_mutex);
    strand = strand_;
  }
  if (!strand) return;
  auto self = std::static_pointer_cast<TaskCore>(shared_from_this());
  // asio's cancellation signals are not thread-safe: emit where the task runs.
  asio::post(strand, [self] {
    bool done;
    {
      std::lock_guard lock(self->mutex);
      done = self->impl->finished;
    }
    if (!done) self->impl->signal.emit(asio::cancellation_type::all);
  });
}

void TaskCore::frame_gone() { impl->frame_gone.store(true, std::memory_order_release); }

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
    asio::co_spawn(
        strand, std::move(body),
        asio::bind_cancellation_slot(core->impl->signal.slot(), asio::bind_executor(strand, std::move(on_end))));
  });
}

}  // namespace tl::async::detail
