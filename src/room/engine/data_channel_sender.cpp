#include "room/engine/data_channel_sender.hpp"

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/async/race.hpp"

namespace tl::engine {

namespace asio = boost::asio;

namespace {

std::size_t frame_bytes(const DataTrackPackets& frame) {
  std::size_t total = 0;
  for (const auto& p : frame) total += p ? p->size() : 0;
  return total;
}

}  // namespace

std::pair<std::shared_ptr<DataChannelSender>, DataChannelSender::TaskState> DataChannelSender::create(
    std::shared_ptr<OutgoingChannel> channel, std::string label, std::uint64_t byte_limit,
    asio::any_io_executor owner) {
  auto [reports_tx, reports_rx] = async::Queue<std::uint64_t>::create();
  TaskState state;
  state.channel = std::move(channel);
  state.label = std::move(label);
  state.byte_limit = byte_limit;
  state.sent_reports = std::move(reports_rx);
  auto sender = std::make_shared<DataChannelSender>();
  sender->reports_ = std::move(reports_tx);
  sender->owner_.bind(std::move(owner));
  return {std::move(sender), std::move(state)};
}

void DataChannelSender::report_sent(std::uint64_t bytes) {
  (void)reports_.push(bytes);
  wake_.notify_one();
}

bool DataChannelSender::has_frame() {
  owner_.check("DataChannelSender::has_frame");
  return !mailbox_.empty();
}

std::optional<DataTrackPackets> DataChannelSender::pop_frame() {
  owner_.check("DataChannelSender::pop_frame");
  if (mailbox_.empty()) return std::nullopt;
  auto frame = std::move(mailbox_.front());
  mailbox_.pop_front();
  return frame;
}

std::optional<DataTrackPackets> DataChannelSender::queue_frame(DataTrackPackets frame) {
  owner_.check("DataChannelSender::queue_frame");
  std::optional<DataTrackPackets> evicted;
  if (mailbox_.size() >= kFrameLimit) {
    evicted = std::move(mailbox_.front());
    mailbox_.pop_front();
  }
  mailbox_.push_back(std::move(frame));
  wake_.notify_one();
  return evicted;
}

asio::awaitable<void> dc_sender_task(std::shared_ptr<DataChannelSender> sender, DataChannelSender::TaskState state,
                                     async::CancelToken close) {
  log::debug(log::target::dc_sender, "Send task started for data channel '{}'", state.label);
  auto on_report = [&](std::uint64_t report) {
    if (state.buffered < report) {
      log::error(log::target::dc_sender, "Unexpected buffer amount");
      state.buffered = 0;
    } else {
      state.buffered -= report;
    }
  };
  // One wake-up notifier for frames and reports: the task looks at both after
  // every wake-up, and a permit kept while it works loses none.
  for (;;) {
    while (auto report = state.sent_reports.try_recv()) on_report(*report);
    if (state.pending.empty() && state.buffered <= state.byte_limit) {
      if (auto frame = sender->pop_frame()) {
        for (auto& p : *frame) state.pending.push_back(std::move(p));
      }
    }
    while (state.buffered <= state.byte_limit && !state.pending.empty()) {
      auto packet = std::move(state.pending.front());
      state.pending.pop_front();
      if (!packet) continue;
      const auto size = static_cast<std::uint64_t>(packet->size());
      state.buffered += size;
      auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(packet->data()), packet->size());
      if (auto sent = state.channel->send(bytes); !sent) {
        log::error(log::target::dc_sender, "Failed to send data: {}", sent.error().message());
        // Refused bytes never reach the channel's buffer: no report will
        // take them off.
        state.buffered -= size;
      }
    }
    // A frame handed over whole leaves room for the next one at once.
    if (state.pending.empty() && state.buffered <= state.byte_limit && sender->has_frame()) continue;
    if (close.is_cancelled()) break;
    auto woken = sender->wake().notified();
    auto closing = close.cancelled();
    (void)co_await async::race(std::move(woken), std::move(closing));
    if (close.is_cancelled()) break;
  }
  std::size_t remaining = 0;
  bool any = false;
  while (auto f = sender->pop_frame()) {
    any = true;
    remaining += frame_bytes(*f);
  }
  if (any) log::info(log::target::dc_sender, "{} byte(s) remain in queue", remaining);
  log::debug(log::target::dc_sender, "Send task ended for data channel '{}'", state.label);
}

}  // namespace tl::engine
