#pragma once
// The process-wide log facade. Every layer logs through it with a target named
// after its module path ("livekit::rtc_engine::rtc_session"). Records are
// discarded until the command dispatcher installs a logger; the formatting of
// records, filters and outputs belong to the installed logger.

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string_view>

namespace tl::log {

// Increasing verbosity; `off` is only a filter value.
enum class Level : int { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs the process-wide logger once; later calls drop their logger and
// return false. `max_level` is the most verbose level any filter lets through,
// so disabled records cost one atomic load.
bool install(std::unique_ptr<Logger> logger, Level max_level);

namespace detail {
extern std::atomic<int> g_max_level;
Logger* current();
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
  Logger* l = detail::current();
  return l != nullptr && l->enabled(level, target);
}

inline void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  detail::current()->write(level, target, message);
}

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level, target)) return;
  detail::current()->write(level, target, fmt::format(f, std::forward<A>(args)...));
}

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::error, target, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::warn, target, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::info, target, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::debug, target, f, std::forward<A>(a)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::trace, target, f, std::forward<A>(a)...);
}

}  // namespace tl::log
