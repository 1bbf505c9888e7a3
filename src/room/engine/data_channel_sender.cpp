#include "room/engine/data_channel_sender.hpp"

#include "base/log.hpp"
#include "platform/async/race.hpp"

namespace tl::engine {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "livekit::rtc_engine::dc_sender";

std::size_t frame_bytes(const DataTrackPackets& frame) {
  std::size_t total = 0;
  for (const auto& p : frame) total += p ? p->size() : 0;
  return total;
}

}  // namespace

std::pair<std::shared_ptr<DataChannelSender>, DataChannelSender::TaskState> DataChannelSender::create(
    std::shared_ptr<OutgoingChannel> channel, std::string label, std::uint64_t byte_limit,
    async::Queue<std::uint64_t>::Receiver sent_reports) {
  TaskState state;
  state.channel = std::move(channel);
  state.label = std::move(label);
  state.byte_limit = byte_limit;
  state.sent_reports = std::move(sent_reports);
  return {std::make_shared<DataChannelSender>(), std::move(state)};
}

std::optional<DataTrackPackets> DataChannelSender::pop_frame() {
  std::lock_guard lock(mutex_);
  if (mailbox_.empty()) return std::nullopt;
  auto frame = std::move(mailbox_.front());
  mailbox_.pop_front();
  return frame;
}

std::optional<DataTrackPackets> DataChannelSender::queue_frame(DataTrackPackets frame) {
  std::optional<DataTrackPackets> evicted;
  {
    std::lock_guard lock(mutex_);
    if (mailbox_.size() >= kFrameLimit) {
      evicted = std::move(mailbox_.front());
      mailbox_.pop_front();
    }
    mailbox_.push_back(std::move(frame));
  }
  frame_ready_.notify_one();
  return evicted;
}

asio::awaitable<void> dc_sender_task(std::shared_ptr<DataChannelSender> sender, DataChannelSender::TaskState state,
                                     async::CancelToken close) {
  log::debug(kLog, "Send task started for data channel '{}'", state.label);
  bool reports_open = true;
  auto next_report = [&]() -> asio::awaitable<std::optional<std::uint64_t>> {
    if (!reports_open) {
      co_await close.cancelled();
      co_return std::nullopt;
    }
    auto r = co_await state.sent_reports.recv();
    if (!r) reports_open = false;
    co_return r;
  };
  auto next_frame = [&]() -> asio::awaitable<DataTrackPackets> {
    for (;;) {
      if (auto f = sender->pop_frame()) co_return std::move(*f);
      co_await sender->frame_ready().notified();
    }
  };
  auto on_report = [&](std::optional<std::uint64_t> report) {
    if (!report) return;
    if (state.buffered < *report) {
      log::error(kLog, "Unexpected buffer amount");
      state.buffered = 0;
    } else {
      state.buffered -= *report;
    }
  };
  while (!close.is_cancelled()) {
    bool frame_enabled = state.pending.empty() && state.buffered <= state.byte_limit;
    if (frame_enabled) {
      auto work = async::race(next_report(), next_frame());
      auto r = co_await async::race(std::move(work), close.cancelled());
      if (r.index() == 1) break;
      auto& got = std::get<0>(r);
      if (got.index() == 0) {
        on_report(std::get<0>(got));
      } else {
        for (auto& p : std::get<1>(got)) state.pending.push_back(std::move(p));
      }
    } else {
      auto r = co_await async::race(next_report(), close.cancelled());
      if (r.index() == 1) break;
      on_report(std::get<0>(r));
    }
    while (state.buffered <= state.byte_limit && !state.pending.empty()) {
      auto packet = std::move(state.pending.front());
      state.pending.pop_front();
      if (!packet) continue;
      const auto size = static_cast<std::uint64_t>(packet->size());
      state.buffered += size;
      auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(packet->data()), packet->size());
      if (auto sent = state.channel->send(bytes); !sent) {
        log::error(kLog, "Failed to send data: {}", sent.error().message());
        // Refused bytes never reach the channel's buffer: no report will
        // take them off.
        state.buffered -= size;
      }
    }
  }
  std::size_t remaining = 0;
  bool any = false;
  while (auto f = sender->pop_frame()) {
    any = true;
    remaining += frame_bytes(*f);
  }
  if (any) log::info(kLog, "{} byte(s) remain in queue", remaining);
  log::debug(kLog, "Send task ended for data channel '{}'", state.label);
}

}  // namespace tl::engine
