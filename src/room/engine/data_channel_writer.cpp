#include "room/engine/data_channel_writer.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/overloaded.hpp"

namespace tl::engine {

DataChannelWriter::DataChannelWriter(std::shared_ptr<OutgoingChannel> lossy, std::shared_ptr<OutgoingChannel> reliable,
                                     async::Queue<DataChannelEvent>::Sender self,
                                     std::shared_ptr<DataPathNumbers> numbers, std::uint64_t threshold)
    : self_(std::move(self)), numbers_(std::move(numbers)), threshold_(threshold) {
  lossy_.channel = std::move(lossy);
  reliable_.channel = std::move(reliable);
}

void DataChannelWriter::handle(DataChannelEvent event) {
  std::visit(Overloaded{
                 [&](dc_events::PublishData& e) { on_publish(std::move(e)); },
                 [&](dc_events::QueueData& e) {
                   of(e.kind).queue.push_back(Waiting{std::move(e.payload), e.sequence, std::move(e.reply)});
                   flush(e.kind);
                 },
                 [&](const dc_events::BufferedAmountChange& e) { on_buffered_amount(e); },
                 [&](const dc_events::RetryReliable& e) { on_retry(e); },
             },
             event);
}

void DataChannelWriter::on_publish(dc_events::PublishData e) {
  if (e.kind == DataPacketKind::Reliable) {
    e.packet.set_sequence(numbers_->take_sequence());
  }
  std::uint32_t sequence = e.packet.sequence();
  std::string encoded = e.packet.SerializeAsString();
  std::uint64_t limit = numbers_->max_message_size();
  if (limit != 0 && encoded.size() > limit) {
    // The sequence stays taken: the next reliable packet leaves a gap.
    auto error = EngineError::internal(fmt::format(
        "data packet size ({} bytes) exceeds the negotiated maximum message size ({} bytes)", encoded.size(), limit));
    log::warn(log::target::rtc_session, "{}", error.text());
    (void)e.reply.send(std::unexpected(std::move(error)));
    return;
  }
  std::vector<std::uint8_t> payload(encoded.begin(), encoded.end());
  auto posted = self_.push(dc_events::QueueData{std::move(payload), sequence, e.kind, std::move(e.reply)});
  if (!posted) log::error(log::target::rtc_session, "Failed to enqueue send data request: queue closed");
}

void DataChannelWriter::on_buffered_amount(const dc_events::BufferedAmountChange& e) {
  Class& c = of(e.kind);
  if (c.amount < e.sent) {
    log::error(log::target::rtc_session, "unexpected buffer size detected: {}_buffered_amount={}, sent={}",
               e.kind == DataPacketKind::Lossy ? "lossy" : "reliable", c.amount, e.sent);
    c.amount = 0;
  } else {
    c.amount -= e.sent;
  }
  flush(e.kind);
  if (e.kind == DataPacketKind::Reliable) {
    while (retry_buffer_.total_size() > e.sent) (void)retry_buffer_.pop();
  }
}

void DataChannelWriter::on_retry(const dc_events::RetryReliable& e) {
  const std::uint32_t last = e.last_sequence;
  if (const auto* first = retry_buffer_.front(); first && first->sequence > last + 1) {
    log::warn(log::target::rtc_session, "Wrong packet sequence while retrying: {} > {}, {} packets missing",
              first->sequence, last + 1, first->sequence - last - 1);
  }
  while (auto entry = retry_buffer_.pop()) {
    if (entry->sequence <= last) continue;
    auto posted =
        self_.push(dc_events::QueueData{std::move(entry->payload), entry->sequence, DataPacketKind::Reliable, {}});
    if (!posted) log::error(log::target::rtc_session, "Failed to enqueue data for retry: queue closed");
  }
}

void DataChannelWriter::flush(DataPacketKind kind) {
  Class& c = of(kind);
  if (c.amount > threshold_) return;
  while (!c.queue.empty()) {
    Waiting w = std::move(c.queue.front());
    c.queue.pop_front();
    const std::uint64_t size = w.payload.size();
    c.amount += size;
    auto sent = c.channel->send(w.payload);
    if (!sent) {
      // A refused packet never reaches the channel's buffer, so no report
      // will ever take its bytes off again.
      c.amount -= size;
      if (w.reply) (void)w.reply->send(std::unexpected(EngineError::internal("failed to send data packet: Send")));
    } else if (w.reply) {
      (void)w.reply->send(EngineResult<>{});
    }
    if (kind == DataPacketKind::Reliable) {
      retry_buffer_.push(TxEntry{std::move(w.payload), static_cast<std::size_t>(size), w.sequence});
    }
    if (c.amount > threshold_) break;
  }
}

}  // namespace tl::engine
