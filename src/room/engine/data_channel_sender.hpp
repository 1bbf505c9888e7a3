#pragma once
// The writer of a session's "_data_track" channel. Producers put whole frames
// into a mailbox that holds one: a newer frame replaces one still waiting, so
// a slow link drops stale frames instead of delaying new ones. The send task
// hands a frame's packets over while its count of unreported bytes stays at
// or below a small limit.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "platform/async/cancel_token.hpp"
#include "platform/async/notify.hpp"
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

  // The sender and its task's state; `sent_reports` is fed by whoever reads
  // the channel's events.
  static std::pair<std::shared_ptr<DataChannelSender>, TaskState> create(
      std::shared_ptr<OutgoingChannel> channel, std::string label, std::uint64_t byte_limit,
      async::Queue<std::uint64_t>::Receiver sent_reports);

  std::optional<DataTrackPackets> pop_frame();
  // Puts a frame into the mailbox, evicting the one waiting there; the
  // evicted frame, if any.
  std::optional<DataTrackPackets> queue_frame(DataTrackPackets frame);
  async::Notify& frame_ready() { return frame_ready_; }

 private:
  std::mutex mutex_;
  std::deque<DataTrackPackets> mailbox_;  // under mutex_
  static constexpr std::size_t kFrameLimit = 1;
  async::Notify frame_ready_;
};

// Runs until `close` is cancelled.
boost::asio::awaitable<void> dc_sender_task(std::shared_ptr<DataChannelSender> sender,
                                            DataChannelSender::TaskState state, async::CancelToken close);

}  // namespace tl::engine
