#include "base/keep_until_exit.hpp"

#include <mutex>
#include <vector>

namespace tl {

namespace {

struct Kept {
  std::mutex mutex;
  std::vector<std::shared_ptr<void>> stragglers;  // under mutex
};

// Never destroyed: what it holds may still run while the process exits.
Kept& kept() {
  static auto* k = new Kept;
  return *k;
}

}  // namespace

void keep_until_exit(std::shared_ptr<void> straggler) {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  k.stragglers.push_back(std::move(straggler));
}

bool anything_kept_until_exit() {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  return !k.stragglers.empty();
}

}  // namespace tl
