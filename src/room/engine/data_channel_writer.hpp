#pragma once
// The writer of a session's "_lossy" and "_reliable" channels: numbers
// reliable packets, refuses packets over the negotiated size, keeps one queue
// per class, hands packets over while its own count of unreported bytes stays
// at or below a threshold, and keeps the reliable packets it sent so that a
// resumed session can send again what the server missed. One task per
// session feeds it its events one at a time.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "base/failure.hpp"
#include "livekit_models.pb.h"
#include "platform/async/one_shot.hpp"
#include "platform/async/owner_check.hpp"
#include "platform/async/queue.hpp"
#include "room/engine/engine_error.hpp"
#include "room/engine/events.hpp"
#include "room/engine/tx_queue.hpp"

namespace tl::engine {

using PublishReply = async::OneShot<EngineResult<>>;

namespace dc_events {
struct PublishData {
  livekit::DataPacket packet;
  DataPacketKind kind = DataPacketKind::Reliable;
  PublishReply::Sender reply;
};
struct QueueData {
  std::vector<std::uint8_t> payload;
  std::uint32_t sequence = 0;
  DataPacketKind kind = DataPacketKind::Reliable;
  std::optional<PublishReply::Sender> reply;
};
struct BufferedAmountChange {
  std::uint64_t sent = 0;
  DataPacketKind kind = DataPacketKind::Reliable;
};
struct RetryReliable {
  std::uint32_t last_sequence = 0;
  DataPacketKind kind = DataPacketKind::Reliable;
};
}  // namespace dc_events

using DataChannelEvent = std::variant<dc_events::PublishData, dc_events::QueueData, dc_events::BufferedAmountChange,
                                      dc_events::RetryReliable>;

// What the data path needs of a channel it writes: a send that never blocks
// and refuses rather than queues. Its sent-byte reports come back as events.
class OutgoingChannel {
 public:
  virtual ~OutgoingChannel() = default;
  virtual Result<void> send(std::span<const std::uint8_t> data) = 0;
};

// Numbers shared between the writer and the session's other parts: the next
// reliable sequence (1 at the start) and the negotiated message size (0 = no
// limit), which answers replace. Owned by the session's strand, where the
// writer's task and the answers run; without an owner (a writer driven on
// its own) by whoever drives it.
class DataPathNumbers {
 public:
  explicit DataPathNumbers(boost::asio::any_io_executor owner = {}) : owner_(std::move(owner)) {}

  // The next reliable sequence, taken.
  std::uint32_t take_sequence() {
    owner_.check("DataPathNumbers::take_sequence");
    return next_sequence_++;
  }
  void set_next_sequence(std::uint32_t next) {
    owner_.check("DataPathNumbers::set_next_sequence");
    next_sequence_ = next;
  }
  std::uint64_t max_message_size() const {
    owner_.check("DataPathNumbers::max_message_size");
    return max_message_size_;
  }
  void set_max_message_size(std::uint64_t size) {
    owner_.check("DataPathNumbers::set_max_message_size");
    max_message_size_ = size;
  }

 private:
  async::OwnerCheck owner_;
  std::uint32_t next_sequence_ = 1;
  std::uint64_t max_message_size_ = 64000;
};

class DataChannelWriter {
 public:
  static constexpr std::uint64_t kThreshold = 2 * 1024 * 1024;

  DataChannelWriter(std::shared_ptr<OutgoingChannel> lossy, std::shared_ptr<OutgoingChannel> reliable,
                    async::Queue<DataChannelEvent>::Sender self, std::shared_ptr<DataPathNumbers> numbers,
                    std::uint64_t threshold = kThreshold);

  void handle(DataChannelEvent event);

  std::uint64_t buffered_amount(DataPacketKind kind) const {
    return kind == DataPacketKind::Lossy ? lossy_.amount : reliable_.amount;
  }
  std::size_t waiting(DataPacketKind kind) const {
    return kind == DataPacketKind::Lossy ? lossy_.queue.size() : reliable_.queue.size();
  }
  const TxQueue& retry_buffer() const { return retry_buffer_; }

 private:
  struct Waiting {
    std::vector<std::uint8_t> payload;
    std::uint32_t sequence = 0;
    std::optional<PublishReply::Sender> reply;
  };
  struct Class {
    std::shared_ptr<OutgoingChannel> channel;
    std::deque<Waiting> queue;
    std::uint64_t amount = 0;
  };
  Class& of(DataPacketKind kind) { return kind == DataPacketKind::Lossy ? lossy_ : reliable_; }

  void on_publish(dc_events::PublishData e);
  void on_buffered_amount(const dc_events::BufferedAmountChange& e);
  void on_retry(const dc_events::RetryReliable& e);
  void flush(DataPacketKind kind);

  Class lossy_, reliable_;
  async::Queue<DataChannelEvent>::Sender self_;
  std::shared_ptr<DataPathNumbers> numbers_;
  std::uint64_t threshold_;
  TxQueue retry_buffer_;
};

}  // namespace tl::engine
