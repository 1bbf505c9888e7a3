#include "base/process_libraries.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace tl {

// Each library has its own lock, held while it begins or ends: GStreamer's
// first initialisation may scan every plugin for seconds, and an HTTP client
// made meanwhile must not wait for it.
struct ProcessLibraries::Slot {
  mutable std::mutex mutex;
  const LibraryDriver* driver = nullptr;
  std::size_t users = 0;
  bool begun = false;
};

ProcessLibraries& ProcessLibraries::process() {
  static auto* libraries = new ProcessLibraries;
  return *libraries;
}

ProcessLibraries::ProcessLibraries() : slots_(std::make_unique<Slot[]>(kLibraryCount)) {}
ProcessLibraries::~ProcessLibraries() = default;

Result<LibraryUse> ProcessLibraries::acquire(const LibraryDriver& driver) {
  const auto index = static_cast<std::size_t>(driver.id);
  if (index >= kLibraryCount) return fail(fmt::format("Unknown library '{}'", driver.name));
  std::vector<LibraryUse> needs;
  needs.reserve(driver.needs.size());
  for (const LibraryDriver* need : driver.needs) {
    if (need->id >= driver.id) {
      return fail(fmt::format("Library '{}' cannot need '{}', which comes after it", driver.name, need->name));
    }
    auto use = acquire(*need);
    if (!use) return fail(Failure::context(fmt::format("Cannot start {}", driver.name), std::move(use.error())));
    needs.push_back(std::move(*use));
  }
  Slot& slot = slots_[index];
  std::lock_guard lock(slot.mutex);
  if (slot.driver != nullptr && slot.driver != &driver) {
    return fail(fmt::format("Library '{}' has two drivers", driver.name));
  }
  if (!slot.begun) {
    if (auto begun = driver.begin ? driver.begin() : Result<>{}; !begun) return fail(std::move(begun.error()));
    slot.begun = true;
    slot.driver = &driver;
  }
  ++slot.users;
  return LibraryUse(this, driver.id, std::move(needs));
}

void ProcessLibraries::release(Library id) {
  Slot& slot = slots_[static_cast<std::size_t>(id)];
  std::lock_guard lock(slot.mutex);
  if (--slot.users > 0 || !slot.driver->end) return;
  slot.driver->end();
  slot.begun = false;
}

std::size_t ProcessLibraries::users(Library id) const {
  const Slot& slot = slots_[static_cast<std::size_t>(id)];
  std::lock_guard lock(slot.mutex);
  return slot.users;
}

bool ProcessLibraries::begun(Library id) const {
  const Slot& slot = slots_[static_cast<std::size_t>(id)];
  std::lock_guard lock(slot.mutex);
  return slot.begun;
}

LibraryUse::LibraryUse(LibraryUse&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_), needs_(std::move(other.needs_)) {}

LibraryUse& LibraryUse::operator=(LibraryUse&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = other.id_;
    needs_ = std::move(other.needs_);
  }
  return *this;
}

LibraryUse::~LibraryUse() { reset(); }

void LibraryUse::reset() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->release(id_);
  // What it needed goes after it, the last taken first.
  while (!needs_.empty()) needs_.pop_back();
}

}  // namespace tl
