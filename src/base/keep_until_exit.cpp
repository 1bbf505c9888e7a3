#include "base/keep_until_exit.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TL_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define TL_LEAK_CHECKED 1
#endif
#endif
#ifdef TL_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace tl {

namespace {

struct Straggler {
  std::shared_ptr<void> held;
  std::shared_ptr<const std::atomic<bool>> finished;  // none: counts as running to the end

  bool done() const { return finished && finished->load(); }
};

struct Kept {
  std::mutex mutex;
  std::vector<Straggler> stragglers;  // under mutex
};

bool any_running(const std::vector<Straggler>& stragglers) {
  return std::any_of(stragglers.begin(), stragglers.end(), [](const Straggler& s) { return !s.done(); });
}

// Never destroyed: what it holds may still run while the process exits.
Kept& kept() {
  static auto* k = new Kept;
  return *k;
}

}  // namespace

void keep_until_exit(std::shared_ptr<void> straggler, std::shared_ptr<const std::atomic<bool>> finished) {
  Kept& k = kept();
  std::vector<Straggler> released;
  {
    std::lock_guard lock(k.mutex);
    // Those that have finished since go now, or a process whose joins keep
    // failing quickly would hold a thread's stack for each of them.
    std::erase_if(k.stragglers, [&](Straggler& s) {
      if (!s.done()) return false;
      released.push_back(std::move(s));
      return true;
    });
    k.stragglers.push_back({std::move(straggler), std::move(finished)});
  }
  // Released outside the lock: a kept thread's owner joins it on release.
}

void keep_until_exit(std::thread thread, std::shared_ptr<const std::atomic<bool>> finished,
                     std::shared_ptr<void> in_use) {
  struct Joined {
    std::thread thread;
    std::shared_ptr<void> in_use;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  };
  auto joined = std::make_shared<Joined>();
  joined->thread = std::move(thread);
  joined->in_use = std::move(in_use);
  keep_until_exit(std::move(joined), std::move(finished));
}

bool anything_kept_until_exit() {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  return any_running(k.stragglers);
}

void end_process(int status) {
  Kept& k = kept();
  std::vector<Straggler> finished;
  bool running = false;
  {
    std::lock_guard lock(k.mutex);
    running = any_running(k.stragglers);
    if (!running) finished = std::move(k.stragglers);
  }
  if (running) {
    // Everything the command wrote goes out first; then no exit handler runs.
    std::fflush(nullptr);
#ifdef TL_LEAK_CHECKED
    // The leak check is one of the exit handlers skipped here: it runs now,
    // while what the running stragglers hold is still reachable from them.
    __lsan_do_leak_check();
#endif
    std::_Exit(status);
  }
  // Each kept thread has finished: it is joined (which returns at once)
  // before the exit handlers, so none is left behind unjoined.
  finished.clear();
  std::exit(status);
}

}  // namespace tl
