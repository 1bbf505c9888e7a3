#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "audio/capture_ring.hpp"

namespace {

using tl::audio::CaptureRing;
using tl::audio::RingProducer;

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
  EXPECT_EQ(out[0], 0);   // oldest first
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
// in order, with nothing but the two positions between them.
TEST(CaptureRing, KeepsOrderAcrossThreads) {
  CaptureRing ring(257);
  constexpr int kTotal = 200000;
  std::thread producer([&] {
    int next = 0;
    while (next < kTotal) {
      std::int16_t chunk[37];
      int n = std::min(37, kTotal - next);
      for (int i = 0; i < n; ++i) chunk[i] = static_cast<std::int16_t>(next + i);
      next += static_cast<int>(ring.push(std::span<const std::int16_t>(chunk, n)));
      if (next < kTotal) std::this_thread::yield();
    }
  });
  int expected = 0;
  std::int16_t out[64];
  bool in_order = true;
  while (expected < kTotal) {
    std::size_t n = ring.take(out);
    for (std::size_t i = 0; i < n; ++i) in_order &= out[i] == static_cast<std::int16_t>(expected++);
    if (n == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(in_order);
}

}  // namespace
