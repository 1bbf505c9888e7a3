// The writers of the publisher's data channels against a channel double that
// holds its sent-byte reports back until the test hands them over: the
// threshold, refusals, sizes, numbering, resends, and the data-track mailbox.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/async/race.hpp"
#include "platform/async/timer.hpp"
#include "room/engine/data_channel_sender.hpp"
#include "room/engine/data_channel_writer.hpp"
#include "room/engine/rtc_engine.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace tl::engine::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tl::test::LogCapture;

class ChannelDouble final : public OutgoingChannel {
 public:
  Result<void> send(std::span<const std::uint8_t> data) override {
    if (refuse) return fail("failed to send data, dc not open? send buffer is full ?");
    sent.emplace_back(data.begin(), data.end());
    return {};
  }
  std::vector<std::vector<std::uint8_t>> sent;
  bool refuse = false;
};

livekit::DataPacket user_packet(std::size_t payload_bytes, std::uint32_t sequence = 0) {
  livekit::DataPacket p;
  p.mutable_user()->set_payload(std::string(payload_bytes, 'x'));
  p.set_sequence(sequence);
  return p;
}

livekit::DataPacket decode(const std::vector<std::uint8_t>& bytes) {
  livekit::DataPacket p;
  EXPECT_TRUE(p.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  return p;
}

// A writer whose own re-posts are handled as its task would: after the
// events already waiting.
struct WriterRig {
  std::shared_ptr<ChannelDouble> lossy = std::make_shared<ChannelDouble>();
  std::shared_ptr<ChannelDouble> reliable = std::make_shared<ChannelDouble>();
  std::shared_ptr<DataPathNumbers> numbers = std::make_shared<DataPathNumbers>();
  std::pair<async::Queue<DataChannelEvent>::Sender, async::Queue<DataChannelEvent>::Receiver> queue =
      async::Queue<DataChannelEvent>::create();
  DataChannelWriter writer{lossy, reliable, queue.first, numbers};

  void post(DataChannelEvent e) {
    ASSERT_TRUE(queue.first.push(std::move(e)));
    drain();
  }
  void drain() {
    while (auto e = queue.second.try_recv()) writer.handle(std::move(*e));
  }
  PublishReply::Receiver publish(livekit::DataPacket packet, DataPacketKind kind) {
    auto [tx, rx] = PublishReply::create();
    post(dc_events::PublishData{std::move(packet), kind, std::move(tx)});
    return std::move(rx);
  }
  void report(std::uint64_t sent, DataPacketKind kind) { post(dc_events::BufferedAmountChange{sent, kind}); }
};

std::optional<EngineResult<>> ready(PublishReply::Receiver& rx) {
  auto got = rx.try_recv();
  if (!got) return std::nullopt;
  return std::move(*got);
}

TEST(DataChannelWriter, ReliablePacketsAreNumberedAndLossyKeepTheirSequence) {
  WriterRig rig;
  for (int i = 0; i < 3; ++i) (void)rig.publish(user_packet(10), DataPacketKind::Reliable);
  (void)rig.publish(user_packet(10), DataPacketKind::Lossy);
  (void)rig.publish(user_packet(10, 42), DataPacketKind::Lossy);
  ASSERT_EQ(rig.reliable->sent.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(decode(rig.reliable->sent[i]).sequence(), i + 1);
  ASSERT_EQ(rig.lossy->sent.size(), 2u);
  EXPECT_EQ(decode(rig.lossy->sent[0]).sequence(), 0u);
  EXPECT_EQ(decode(rig.lossy->sent[1]).sequence(), 42u);
  // The wire's deprecated kind is the server's to fill.
  EXPECT_FALSE(decode(rig.reliable->sent[0]).kind() != livekit::DataPacket::RELIABLE);
  EXPECT_EQ(rig.writer.retry_buffer().size(), 3u);
}

TEST(DataChannelWriter, TheNegotiatedSizeRefusesLargerPacketsAndTheirSequenceLeavesAGap) {
  // Payload sizes whose encodings are exactly the limit and one byte more.
  auto encoded = [](std::size_t payload) { return user_packet(payload, 1).ByteSizeLong(); };
  std::size_t at_limit = 0;
  while (encoded(at_limit) < 64000) ++at_limit;
  ASSERT_EQ(encoded(at_limit), 64000u);
  std::size_t over = at_limit;
  while (encoded(over) < 64001) ++over;
  ASSERT_EQ(encoded(over), 64001u);

  struct Case {
    std::uint64_t limit;
    std::size_t payload;
    bool refused;
  };
  for (auto c : {Case{64000, at_limit, false}, Case{64000, over, true}, Case{0, over, false}, Case{0, 200000, false}}) {
    SCOPED_TRACE(testing::Message() << c.limit << " " << c.payload);
    WriterRig rig;
    rig.numbers->set_max_message_size(c.limit);
    auto mark = LogCapture::installed().mark();
    auto first = rig.publish(user_packet(c.payload), DataPacketKind::Reliable);
    auto r = ready(first);
    ASSERT_TRUE(r);
    if (c.refused) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().text(),
                "internal error: data packet size (64001 bytes) exceeds the negotiated maximum message size (64000 "
                "bytes)");
      EXPECT_TRUE(LogCapture::installed().contains("data packet size (64001 bytes)", mark));
      EXPECT_TRUE(rig.reliable->sent.empty());
    } else {
      EXPECT_TRUE(*r);
      ASSERT_EQ(rig.reliable->sent.size(), 1u);
    }
    auto second = rig.publish(user_packet(1), DataPacketKind::Reliable);
    EXPECT_EQ(decode(rig.reliable->sent.back()).sequence(), 2u);
  }
}

TEST(DataChannelWriter, HandingOverStopsPastTwoMebibytesAndResumesOnReports) {
  WriterRig rig;
  constexpr std::size_t kPayload = 60000;
  const std::size_t total = 3 * 1024 * 1024 / kPayload + 1;
  std::vector<PublishReply::Receiver> replies;
  for (std::size_t i = 0; i < total; ++i)
    replies.push_back(rig.publish(user_packet(kPayload), DataPacketKind::Reliable));
  const std::size_t size = rig.reliable->sent.at(0).size();
  // Handed over while the count was at or below the threshold before each.
  const std::size_t first_batch = DataChannelWriter::kThreshold / size + 1;
  ASSERT_EQ(rig.reliable->sent.size(), first_batch);
  EXPECT_GT(rig.writer.buffered_amount(DataPacketKind::Reliable), DataChannelWriter::kThreshold);
  // A reply comes once its packet was handed over, not when it was queued.
  for (std::size_t i = first_batch; i < total; ++i) EXPECT_FALSE(ready(replies[i]).has_value()) << i;

  while (rig.reliable->sent.size() < total) {
    const auto before = rig.reliable->sent.size();
    rig.report(4 * size, DataPacketKind::Reliable);
    ASSERT_GT(rig.reliable->sent.size(), before);
  }
  for (std::size_t i = 0; i < total; ++i) EXPECT_EQ(decode(rig.reliable->sent[i]).sequence(), i + 1);
  for (auto& r : replies) {
    auto got = ready(r);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);
  }
}

TEST(DataChannelWriter, RefusedPacketsAreNotCountedAndNeverStallLaterOnes) {
  for (auto kind : {DataPacketKind::Reliable, DataPacketKind::Lossy}) {
    SCOPED_TRACE(name(kind));
    WriterRig rig;
    auto& channel = kind == DataPacketKind::Lossy ? *rig.lossy : *rig.reliable;
    channel.refuse = true;
    std::vector<PublishReply::Receiver> refused;
    // Far more than the threshold, all refused (a channel that closed).
    for (int i = 0; i < 60; ++i) refused.push_back(rig.publish(user_packet(60000), kind));
    EXPECT_EQ(rig.writer.buffered_amount(kind), 0u);
    for (auto& r : refused) {
      auto got = ready(r);
      ASSERT_TRUE(got);
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().text(), "internal error: failed to send data packet: Send");
    }
    // Refused reliable packets stay for a resend after a resume.
    EXPECT_EQ(rig.writer.retry_buffer().size(), kind == DataPacketKind::Reliable ? 60u : 0u);
    channel.refuse = false;
    auto later = rig.publish(user_packet(10), kind);
    auto got = ready(later);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);
    EXPECT_EQ(channel.sent.size(), 1u);
  }
}

TEST(DataChannelWriter, AReportLargerThanTheCountLogsAndStartsFromZero) {
  for (auto kind : {DataPacketKind::Reliable, DataPacketKind::Lossy}) {
    WriterRig rig;
    (void)rig.publish(user_packet(100), kind);
    auto counted = rig.writer.buffered_amount(kind);
    auto mark = LogCapture::installed().mark();
    rig.report(counted + 500, kind);
    EXPECT_EQ(rig.writer.buffered_amount(kind), 0u);
    std::string text = std::string("unexpected buffer size detected: ") +
                       (kind == DataPacketKind::Lossy ? "lossy" : "reliable") +
                       "_buffered_amount=" + std::to_string(counted) + ", sent=" + std::to_string(counted + 500);
    EXPECT_TRUE(LogCapture::installed().contains(text, mark)) << text;
  }
}

TEST(DataChannelWriter, ReliableReportsTrimTheRetryBufferToTheReportedBytes) {
  WriterRig rig;
  for (int i = 0; i < 4; ++i) (void)rig.publish(user_packet(100), DataPacketKind::Reliable);
  const auto size = rig.reliable->sent[0].size();
  rig.report(2 * size, DataPacketKind::Reliable);
  ASSERT_EQ(rig.writer.retry_buffer().size(), 2u);
  EXPECT_EQ(rig.writer.retry_buffer().front()->sequence, 3u);
  rig.report(0, DataPacketKind::Reliable);
  EXPECT_TRUE(rig.writer.retry_buffer().empty());
}

TEST(DataChannelWriter, RetryResendsWhatFollowsTheServersLastSequence) {
  struct Case {
    std::vector<std::uint32_t> buffered;
    std::uint32_t last;
    std::vector<std::uint32_t> resent;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {{3, 4, 5, 6, 7}, 5, {6, 7}, ""},
      {{9, 10}, 5, {9, 10}, "Wrong packet sequence while retrying: 9 > 6, 3 packets missing"},
      {{3, 4, 5}, 5, {}, ""},
      {{3, 4}, 9, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    WriterRig rig;
    rig.numbers->set_next_sequence(c.buffered.front());
    // Sequences below the first are skipped by packets refused for size.
    std::uint32_t next = c.buffered.front();
    for (auto seq : c.buffered) {
      while (next < seq) {
        rig.numbers->set_max_message_size(1);
        (void)rig.publish(user_packet(10), DataPacketKind::Reliable);
        rig.numbers->set_max_message_size(64000);
        ++next;
      }
      (void)rig.publish(user_packet(10), DataPacketKind::Reliable);
      ++next;
    }
    ASSERT_EQ(rig.writer.retry_buffer().size(), c.buffered.size());
    rig.reliable->sent.clear();
    auto mark = LogCapture::installed().mark();
    rig.post(dc_events::RetryReliable{c.last, DataPacketKind::Reliable});
    std::vector<std::uint32_t> resent;
    for (const auto& bytes : rig.reliable->sent) resent.push_back(decode(bytes).sequence());
    EXPECT_EQ(resent, c.resent);
    bool warned = LogCapture::installed().contains("Wrong packet sequence while retrying", mark);
    EXPECT_EQ(warned, !c.warning.empty());
    if (!c.warning.empty()) {
      EXPECT_TRUE(LogCapture::installed().contains(c.warning, mark));
    }
    // Resent packets wait again for the server's next report.
    EXPECT_EQ(rig.writer.retry_buffer().size(), c.resent.size());
  }
}

TEST(ReconnectBackoff, DelaysStayWithinTheDoublingBaseAndFollowTheClocksSubSecond) {
  using namespace std::chrono;
  const auto base = 300ms, cap = 7000ms;
  const system_clock::time_point at(seconds(1700000000) + nanoseconds(123'456'789));
  struct Case {
    std::uint32_t attempt;
    std::int64_t ceiling;
  };
  for (auto c : {Case{1, 300}, Case{2, 600}, Case{3, 1200}, Case{4, 2400}, Case{5, 4800}, Case{6, 7000}, Case{10, 7000},
                 Case{4000000000u, 7000}}) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(reconnect_backoff_delay(c.attempt, base, cap, at).count(), 123'456'789 % (c.ceiling + 1));
    for (std::int64_t ns : {0LL, 999'999'999LL, 500'000'000LL}) {
      auto d = reconnect_backoff_delay(c.attempt, base, cap, system_clock::time_point(seconds(5) + nanoseconds(ns)));
      EXPECT_GE(d.count(), 0);
      EXPECT_LE(d.count(), c.ceiling);
    }
    // Before 1970 there is no jitter to draw from.
    EXPECT_EQ(reconnect_backoff_delay(c.attempt, base, cap, system_clock::time_point(-seconds(5) + nanoseconds(7))),
              0ms);
  }
}

// ---- the data-track mailbox ----

DataTrackPackets frame(std::size_t packets, std::size_t bytes, char fill = 'p') {
  DataTrackPackets f;
  for (std::size_t i = 0; i < packets; ++i) f.push_back(std::make_shared<const std::string>(bytes, fill));
  return f;
}

struct SenderRig {
  // The mailbox's owner: the producers and the send task run on it.
  asio::io_context io;
  std::shared_ptr<ChannelDouble> channel = std::make_shared<ChannelDouble>();
  async::CancelToken close;
  std::shared_ptr<DataChannelSender> sender;
  std::optional<DataChannelSender::TaskState> state;
  SenderRig() {
    auto [s, st] = DataChannelSender::create(channel, "_data_track", DataChannelSender::kByteLimit, io.get_executor());
    sender = std::move(s);
    state.emplace(std::move(st));
  }
  // Runs the send task beside `script`; the script ends by closing.
  void run(std::function<asio::awaitable<void>(SenderRig&)> script) {
    auto both = [](SenderRig& rig, std::function<asio::awaitable<void>(SenderRig&)> s) -> asio::awaitable<bool> {
      auto driver = [](SenderRig& r, std::function<asio::awaitable<void>(SenderRig&)> s) -> asio::awaitable<void> {
        co_await s(r);
        r.close.cancel();
        co_await async::sleep(30s);
      };
      (void)co_await async::race(dc_sender_task(rig.sender, std::move(*rig.state), rig.close),
                                 driver(rig, std::move(s)));
      co_return true;
    };
    (void)tl::test::run_async(io, both(*this, std::move(script)));
  }
};

asio::awaitable<void> settle() { co_await async::sleep(20ms); }

TEST(DataChannelSender, AFrameIsHandedOverWhileTheCountStaysWithinTheLimit) {
  SenderRig rig;
  rig.run([](SenderRig& r) -> asio::awaitable<void> {
    (void)r.sender->queue_frame(frame(5, 3000));
    co_await settle();
    // Counted before each: 0, 3000, 6000; then 9000 is past 8192.
    EXPECT_EQ(r.channel->sent.size(), 3u);
    // A newer frame waits while packets of the older one are pending.
    (void)r.sender->queue_frame(frame(1, 10, 'n'));
    r.sender->report_sent(3000);
    co_await settle();
    EXPECT_EQ(r.channel->sent.size(), 4u);
    r.sender->report_sent(9000);
    co_await settle();
    EXPECT_EQ(r.channel->sent.size(), 6u);
    if (r.channel->sent.size() == 6u) {
      EXPECT_EQ(r.channel->sent[5], std::vector<std::uint8_t>(10, 'n'));
    }
  });
}

TEST(DataChannelSender, ANewerFrameReplacesOneStillWaiting) {
  SenderRig rig;
  auto mark = LogCapture::installed().mark();
  rig.run([](SenderRig& r) -> asio::awaitable<void> {
    // Both before the task first runs.
    EXPECT_FALSE(r.sender->queue_frame(frame(2, 100, 'a')));
    auto evicted = r.sender->queue_frame(frame(3, 50, 'b'));
    EXPECT_TRUE(evicted && evicted->size() == 2u);
    co_await settle();
    EXPECT_EQ(r.channel->sent.size(), 3u);
    for (const auto& p : r.channel->sent) EXPECT_EQ(p, std::vector<std::uint8_t>(50, 'b'));
  });
  EXPECT_FALSE(LogCapture::installed().contains("Unexpected buffer amount", mark));
}

TEST(DataChannelSender, RefusalsAndOversizedReportsNeitherStallNorWrap) {
  SenderRig rig;
  auto mark = LogCapture::installed().mark();
  rig.run([](SenderRig& r) -> asio::awaitable<void> {
    r.channel->refuse = true;
    (void)r.sender->queue_frame(frame(5, 3000));
    co_await settle();
    r.channel->refuse = false;
    // No report ever comes for refused bytes; the next frame still goes.
    (void)r.sender->queue_frame(frame(2, 100));
    co_await settle();
    EXPECT_EQ(r.channel->sent.size(), 2u);
    r.sender->report_sent(5000);
    co_await settle();
    (void)r.sender->queue_frame(frame(3, 3000));
    co_await settle();
    EXPECT_EQ(r.channel->sent.size(), 5u);
  });
  EXPECT_TRUE(LogCapture::installed().contains("Failed to send data: failed to send data, dc not open?", mark));
  EXPECT_TRUE(LogCapture::installed().contains("Unexpected buffer amount", mark));
}

TEST(DataChannelSender, AtCloseTheBytesStillQueuedAreReported) {
  for (bool queued : {true, false}) {
    SenderRig rig;
    auto mark = LogCapture::installed().mark();
    rig.run([queued](SenderRig& r) -> asio::awaitable<void> {
      (void)r.sender->queue_frame(frame(3, 3000));
      co_await settle();
      if (queued) (void)r.sender->queue_frame(frame(2, 600));
      co_await settle();
    });
    EXPECT_EQ(LogCapture::installed().contains("1200 byte(s) remain in queue", mark), queued);
    EXPECT_TRUE(LogCapture::installed().contains("Send task ended for data channel '_data_track'", mark));
  }
}

}  // namespace
}  // namespace tl::engine::test
