#pragma once
// The writer of a session's "_data_track" channel. Producers put whole frames
// into a mailbox that holds one: a newer frame replaces one still waiting, so
// a slow link drops stale frames instead of delaying new ones. The send task
// hands a frame's packets over while its count of unreported bytes stays at
// or below a small limit.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "platform/async/cancel_token.hpp"
#include "platform/async/notify.hpp"
#include "platform/async/owner_check.hpp"
#include "platform/async/queue.hpp"
#include "room/engine/data_channel_writer.hpp"

namespace tl::engine {

using DataTrackPacket = std::shared_ptr<const std::string>;
using DataTrackPackets = std::vector<DataTrackPacket>;

class DataChannelSender {
 public:
  static constexpr std::uint64_t kByteLimit = 8192;

  // What the send task owns alone.
  struct TaskState {
    std::shared_ptr<OutgoingChannel> channel;
    std::string label;
    std::deque<DataTrackPacket> pending;
    std::uint64_t buffered = 0;
    std::uint64_t byte_limit = kByteLimit;
    // Sent-byte counts the channel reports.
    async::Queue<std::uint64_t>::Receiver sent_reports;
  };

  // `owner`: where the producers and the send task run (the session's
  // strand); the mailbox is theirs alone.
  static std::pair<std::shared_ptr<DataChannelSender>, TaskState> create(std::shared_ptr<OutgoingChannel> channel,
                                                                         std::string label, std::uint64_t byte_limit,
                                                                         boost::asio::any_io_executor owner);

  // What the channel reports as sent; whoever reads its events calls this.
  void report_sent(std::uint64_t bytes);

  std::optional<DataTrackPackets> pop_frame();
  bool has_frame();
  // Puts a frame into the mailbox, evicting the one waiting there; the
  // evicted frame, if any.
  std::optional<DataTrackPackets> queue_frame(DataTrackPackets frame);
  // Wakes the send task: a frame or a report arrived.
  async::Notify& wake() { return wake_; }

 private:
  async::Queue<std::uint64_t>::Sender reports_;
  // Owned: the room's data-track task puts frames in, the send task takes
  // them out, both on the owner.
  async::OwnerCheck owner_;
  std::deque<DataTrackPackets> mailbox_;
  static constexpr std::size_t kFrameLimit = 1;
  async::Notify wake_;
};

// Runs until `close` is cancelled.
boost::asio::awaitable<void> dc_sender_task(std::shared_ptr<DataChannelSender> sender,
                                            DataChannelSender::TaskState state, async::CancelToken close);

}  // namespace tl::engine
