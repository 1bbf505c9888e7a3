#pragma once
// A map whose entries expire a fixed time after they were last set, read
// against the wall clock (the time the peers' sequence numbers are judged
// by). The clock is injectable so a test can move it, backwards included.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/expected.hpp"

namespace tl::engine {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline std::chrono::system_clock::time_point wall_now(const WallClock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

template <class K, class V>
class TtlMap {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  struct Entry {
    TimePoint expiry;
    V value;
  };

  TtlMap(std::chrono::milliseconds ttl, WallClock clock)
      : ttl_(ttl), clock_(std::move(clock)), last_sweep_(wall_now(clock_)) {}

  TimePoint now() const { return wall_now(clock_); }
  std::chrono::milliseconds ttl() const { return ttl_; }
  TimePoint last_sweep() const { return last_sweep_; }
  void set_last_sweep(TimePoint t) { last_sweep_ = t; }

  // The entry of `key` unless it expired before `at` (an expired one is removed).
  std::optional<V> live(const K& key, TimePoint at) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (it->second.expiry < at) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.value;
  }
  void set(const K& key, V value, TimePoint at) { entries_.insert_or_assign(key, Entry{at + ttl_, std::move(value)}); }
  void remove_expired(TimePoint at) {
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.expiry < at; });
  }
  const std::map<K, Entry>& entries() const { return entries_; }

 private:
  std::chrono::milliseconds ttl_;
  WallClock clock_;
  TimePoint last_sweep_;
  std::map<K, Entry> entries_;
};

}  // namespace tl::engine
