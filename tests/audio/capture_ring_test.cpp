#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "audio/capture_ring.hpp"
#include "capture_doubles.hpp"
#include "platform/async/race.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using tl::audio::CaptureRing;
using tl::audio::RingProducer;
using tl::audio::testing::run_local;

std::vector<std::int16_t> iota_samples(std::size_t n, std::int16_t from = 0) {
  std::vector<std::int16_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(CaptureRing, StoresTheLeadingPartThatFitsAndNeverOverwrites) {
  CaptureRing ring(10);
  auto a = iota_samples(6);
  auto b = iota_samples(6, 100);
  EXPECT_EQ(ring.push(a), 6u);
  EXPECT_EQ(ring.push(b), 4u);  // 100..103 fit, 104 and 105 are lost
  EXPECT_EQ(ring.push(b), 0u);  // full: nothing stored
  std::vector<std::int16_t> out(16);
  ASSERT_EQ(ring.take(out), 10u);
  EXPECT_EQ(out[0], 0);  // oldest first
  EXPECT_EQ(out[5], 5);
  EXPECT_EQ(out[6], 100);
  EXPECT_EQ(out[9], 103);
  EXPECT_EQ(ring.take(out), 0u);
}

TEST(CaptureRing, WrapsAroundItsEnd) {
  CaptureRing ring(8);
  std::vector<std::int16_t> out(5);
  for (int round = 0; round < 10; ++round) {
    auto in = iota_samples(5, static_cast<std::int16_t>(round * 5));
    ASSERT_EQ(ring.push(in), 5u);
    ASSERT_EQ(ring.take(out), 5u);
    EXPECT_EQ(out, in) << "round " << round;
  }
}

TEST(CaptureRing, ProducerSkipsAChunkWhileAnotherStreamHoldsTheLock) {
  auto ring = std::make_shared<CaptureRing>(100);
  RingProducer producer(ring);
  auto chunk = iota_samples(10);
  {
    std::lock_guard other_stream(producer.lock());
    std::optional<std::size_t> pushed;
    // A callback on another thread finds the lock taken and drops its chunk.
    std::thread callback([&] { pushed = producer.try_push(chunk); });
    callback.join();
    EXPECT_FALSE(pushed.has_value());
  }
  EXPECT_EQ(producer.try_push(chunk), std::optional<std::size_t>(10));
  std::vector<std::int16_t> out(100);
  EXPECT_EQ(ring->take(out), 10u);
}

// One producer thread and one consumer thread: every sample arrives once and
// in order. A side that finds the ring full (or empty) sleeps until the
// other has moved on (a count of pushes or takes, read before it tried):
// yielding instead took a minute on a loaded machine.
TEST(CaptureRing, KeepsOrderAcrossThreads) {
  CaptureRing ring(257);
  constexpr int kTotal = 200000;
  std::atomic<std::uint32_t> pushes{0}, takes{0};
  std::thread producer([&] {
    int next = 0;
    while (next < kTotal) {
      std::int16_t chunk[37];
      int n = std::min(37, kTotal - next);
      for (int i = 0; i < n; ++i) chunk[i] = static_cast<std::int16_t>(next + i);
      const std::uint32_t seen = takes.load(std::memory_order_acquire);
      const auto pushed = ring.push(std::span<const std::int16_t>(chunk, n));
      next += static_cast<int>(pushed);
      if (pushed > 0) {
        pushes.fetch_add(1, std::memory_order_release);
        pushes.notify_one();
      } else {
        takes.wait(seen, std::memory_order_acquire);
      }
    }
  });
  int expected = 0;
  std::int16_t out[64];
  bool in_order = true;
  while (expected < kTotal) {
    const std::uint32_t seen = pushes.load(std::memory_order_acquire);
    std::size_t n = ring.take(out);
    for (std::size_t i = 0; i < n; ++i) in_order &= out[i] == static_cast<std::int16_t>(expected++);
    if (n > 0) {
      takes.fetch_add(1, std::memory_order_release);
      takes.notify_one();
    } else {
      pushes.wait(seen, std::memory_order_acquire);
    }
  }
  producer.join();
  EXPECT_TRUE(in_order);
}

// The pump's only wait is readable(): a push on the audio thread that
// completes what it waits for must wake it, however the two interleave.
asio::awaitable<void> consume_by_waiting(CaptureRing* ring, int total, int chunk, bool* in_order, int* got) {
  std::vector<std::int16_t> out(std::size_t(chunk) * 4);
  while (*got < total) {
    const std::size_t n = ring->take(out);
    for (std::size_t i = 0; i < n; ++i) *in_order &= out[i] == static_cast<std::int16_t>((*got)++);
    if (n > 0) continue;
    auto wait = ring->readable(std::size_t(std::min(chunk, total - *got)));
    auto bounded = tl::async::with_timeout(10s, std::move(wait));
    auto woke = co_await std::move(bounded);
    if (!woke) co_return;  // a lost wake-up
  }
}

TEST(CaptureRing, APushThatCompletesTheWaitWakesTheConsumer) {
  CaptureRing ring(4096);
  constexpr int kChunk = 48, kChunks = 3000;
  std::thread producer([&] {
    std::int16_t chunk[kChunk];
    for (int c = 0; c < kChunks; ++c) {
      for (int i = 0; i < kChunk; ++i) chunk[i] = static_cast<std::int16_t>(c * kChunk + i);
      for (std::size_t sent = 0; sent < kChunk;) {
        sent += ring.push(std::span<const std::int16_t>(chunk).subspan(sent));
        if (sent < kChunk) std::this_thread::yield();
      }
      if (c % 5 == 0) std::this_thread::sleep_for(20us);
    }
  });
  bool in_order = true;
  int got = 0;
  run_local(consume_by_waiting(&ring, kChunk * kChunks, kChunk, &in_order, &got));
  producer.join();
  EXPECT_EQ(got, kChunk * kChunks);
  EXPECT_TRUE(in_order);
}

asio::awaitable<void> wait_after_a_timeout(CaptureRing* ring, bool* first_timed_out, bool* second_woke) {
  auto early = ring->readable(10);
  auto short_wait = tl::async::with_timeout(5ms, std::move(early));
  auto first = co_await std::move(short_wait);
  *first_timed_out = !first;
  std::thread later([ring] {
    std::this_thread::sleep_for(20ms);
    const std::int16_t samples[10] = {};
    ring->push(samples);
  });
  auto again = ring->readable(10);
  auto long_wait = tl::async::with_timeout(10s, std::move(again));
  auto second = co_await std::move(long_wait);
  *second_woke = second.has_value();
  later.join();
}

// A wait given up (the cycle's deadline) leaves nothing behind that would
// keep the next wait from being woken.
TEST(CaptureRing, AWaitGivenUpDoesNotSpoilTheNext) {
  CaptureRing ring(64);
  bool first_timed_out = false, second_woke = false;
  run_local(wait_after_a_timeout(&ring, &first_timed_out, &second_woke));
  EXPECT_TRUE(first_timed_out);
  EXPECT_TRUE(second_woke);
}

}  // namespace
