#pragma once
// A data channel of a peer connection. Callbacks run on GStreamer's threads;
// owners only post from them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/failure.hpp"
#include "platform/rtc/types.hpp"

namespace tl::rtc {

class DataChannel {
 public:
  struct Impl;
  explicit DataChannel(std::shared_ptr<Impl> impl);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  using StateCallback = std::function<void(DataChannelState)>;
  using MessageCallback = std::function<void(std::span<const std::uint8_t> data, bool binary)>;
  // Bytes that left the channel's buffer since the last report; the sum of all
  // reports never exceeds the bytes handed to send().
  using BufferedAmountCallback = std::function<void(std::uint64_t sent)>;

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

  void on_state_change(StateCallback cb);
  void on_message(MessageCallback cb);
  void on_buffered_amount_change(BufferedAmountCallback cb);

  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tl::rtc
