#pragma once
// A data channel of a peer connection. What GStreamer's threads report about
// it arrives as owned values on the channel's event queue, read by its owner;
// no code of the owner runs on those threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/failure.hpp"
#include "platform/async/queue.hpp"
#include "platform/rtc/types.hpp"

namespace tl::rtc {

// A message as received, copied out of GStreamer's buffer.
struct DataChannelMessage {
  std::vector<std::uint8_t> data;
  bool binary = true;
};

// Bytes that left the channel's buffer since the last report; the sum of all
// reports never exceeds the bytes handed to send().
struct DataChannelSent {
  std::uint64_t bytes = 0;
};

using DataChannelEvent = std::variant<DataChannelState, DataChannelMessage, DataChannelSent>;

class DataChannel {
 public:
  struct Impl;
  explicit DataChannel(std::shared_ptr<Impl> impl);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  std::string label() const;
  int id() const;
  bool ordered() const;
  std::optional<int> max_retransmits() const;
  DataChannelState state() const;
  std::uint64_t buffered_amount() const;
  // Largest message the association accepts (the smaller of both sides' limits).
  std::uint64_t max_message_size() const;

  // Never blocks. Refuses a message when the channel is not open or the
  // message is larger than max_message_size().
  Result<void> send(std::span<const std::uint8_t> data, bool binary = true);
  void close();

  // The channel's events from its start, in order, for one reader. Queued
  // until read; once this handle and every copy of the receiver are gone,
  // later events are dropped.
  async::Queue<DataChannelEvent>::Receiver events() const { return events_; }

 private:
  std::shared_ptr<Impl> impl_;
  async::Queue<DataChannelEvent>::Receiver events_;
};

}  // namespace tl::rtc
