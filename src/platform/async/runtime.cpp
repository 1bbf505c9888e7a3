#include "platform/async/runtime.hpp"

#include "base/log.hpp"
#include "base/log_targets.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tl::async {

namespace {

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// Runs `main` as a task and calls `done` (on the task's strand) with its
// outcome.
template <class Done>
void start_main(const asio::any_io_executor& ex, asio::awaitable<void> main, Done done) {
  JoinHandle<void> handle = spawn(ex, std::move(main), "main");
  auto waiter = [](JoinHandle<void> h, Done d) -> asio::awaitable<void> {
    auto joined = co_await h.join();
    d(joined ? std::nullopt : std::optional<JoinError>(joined.error()));
  };
  spawn(ex, waiter(std::move(handle), std::move(done)), "main-join");
}

// Tasks catch their own exceptions; this catches what a bare posted handler
// throws, so one faulty callback does not take a worker thread (or, through
// std::terminate, the process) down with it.
void run_guarded(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      tl::log::error(log::target::async, "handler failed: {}", e.what());
    } catch (...) {
      tl::log::error(log::target::async, "handler failed: unknown exception");
    }
  }
}

Result<> as_result(const std::optional<JoinError>& err) {
  if (!err) return {};
  return fail(Failure::context("The main task ended abnormally", err->what));
}

}  // namespace

struct MultiThreadRuntime::Impl {
  asio::io_context io;
  std::optional<WorkGuard> work;
  std::vector<std::thread> threads;
  std::mutex shutdown_mutex;

  explicit Impl(std::size_t n) : io(static_cast<int>(n)), work(io.get_executor()) {}
};

MultiThreadRuntime::MultiThreadRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<MultiThreadRuntime>> MultiThreadRuntime::build(std::size_t worker_threads) {
  std::size_t n = worker_threads;
  if (n == 0) n = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  std::unique_ptr<MultiThreadRuntime> rt;
  try {
    rt.reset(new MultiThreadRuntime(std::make_unique<Impl>(n)));
    for (std::size_t i = 0; i < n; ++i) {
      rt->impl_->threads.emplace_back([io = &rt->impl_->io] { run_guarded(*io); });
    }
  } catch (const std::system_error& e) {
    return fail(Failure::context("Cannot start the runtime's worker threads", e.code()));
  } catch (const std::exception& e) {
    return fail(Failure::context("Cannot build the runtime", std::string(e.what())));
  }
  return rt;
}

MultiThreadRuntime::~MultiThreadRuntime() { shutdown(); }

asio::any_io_executor MultiThreadRuntime::executor() const { return impl_->io.get_executor(); }

std::size_t MultiThreadRuntime::worker_count() const { return impl_->threads.size(); }

void MultiThreadRuntime::shutdown() {
  std::lock_guard lock(impl_->shutdown_mutex);
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

Result<> MultiThreadRuntime::run_main(asio::awaitable<void> main) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::optional<JoinError>> outcome;
  start_main(executor(), std::move(main), [&](std::optional<JoinError> err) {
    std::lock_guard lock(m);
    outcome.emplace(std::move(err));
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return outcome.has_value(); });
  return as_result(*outcome);
}

struct SingleThreadRuntime::Impl {
  asio::io_context io{1};
  WorkGuard work{io.get_executor()};
};

SingleThreadRuntime::SingleThreadRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<SingleThreadRuntime>> SingleThreadRuntime::build() {
  try {
    return std::unique_ptr<SingleThreadRuntime>(new SingleThreadRuntime(std::make_unique<Impl>()));
  } catch (const std::exception& e) {
    return fail(Failure::context("Cannot build the runtime", std::string(e.what())));
  }
}

SingleThreadRuntime::~SingleThreadRuntime() = default;

asio::any_io_executor SingleThreadRuntime::executor() const { return impl_->io.get_executor(); }

Result<> SingleThreadRuntime::run_main(asio::awaitable<void> main) {
  std::optional<std::optional<JoinError>> outcome;
  start_main(executor(), std::move(main), [&](std::optional<JoinError> err) { outcome.emplace(std::move(err)); });
  if (impl_->io.stopped()) impl_->io.restart();
  while (!outcome) {
    try {
      impl_->io.run_one();
    } catch (const std::exception& e) {
      tl::log::error(log::target::async, "handler failed: {}", e.what());
    } catch (...) {
      tl::log::error(log::target::async, "handler failed: unknown exception");
    }
  }
  return as_result(*outcome);
}

}  // namespace tl::async
