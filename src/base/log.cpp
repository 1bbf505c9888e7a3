#include "base/log.hpp"

#include <mutex>

namespace tl::log {

namespace detail {
std::atomic<int> g_max_level{0};
namespace {
std::atomic<Logger*> g_logger{nullptr};
std::once_flag g_once;
}  // namespace
Logger* current() { return g_logger.load(std::memory_order_acquire); }
}  // namespace detail

bool install(std::unique_ptr<Logger> logger, Level max_level) {
  bool installed = false;
  // A concurrent second installation waits for the first and is then dropped.
  std::call_once(detail::g_once, [&] {
    // Lives until the process ends: records may be written from any thread up
    // to the last moment, so the logger is never destroyed.
    detail::g_logger.store(logger.release(), std::memory_order_release);
    detail::g_max_level.store(static_cast<int>(max_level), std::memory_order_relaxed);
    installed = true;
  });
  return installed;
}

}  // namespace tl::log
