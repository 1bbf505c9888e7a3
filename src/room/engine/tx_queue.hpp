#pragma once
// The reliable packets a session has handed to its channel, oldest first,
// kept until a report shows the server has them so that a resumed session can
// send again what the server missed.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "base/expected.hpp"

namespace tl::engine {

struct TxEntry {
  std::vector<std::uint8_t> payload;
  std::size_t size = 0;
  std::uint32_t sequence = 0;
};

class TxQueue {
 public:
  void push(TxEntry entry) {
    total_size_ += entry.size;
    entries_.push_back(std::move(entry));
  }
  std::optional<TxEntry> pop() {
    if (entries_.empty()) return std::nullopt;
    TxEntry e = std::move(entries_.front());
    entries_.pop_front();
    total_size_ -= e.size;
    return e;
  }
  const TxEntry* front() const { return entries_.empty() ? nullptr : &entries_.front(); }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  std::size_t total_size() const { return total_size_; }

 private:
  std::deque<TxEntry> entries_;
  std::size_t total_size_ = 0;
};

}  // namespace tl::engine
