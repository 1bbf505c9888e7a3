#include "audio/capture_ring.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>

namespace tl::audio {

CaptureRing::CaptureRing(std::size_t capacity)
    : storage_(std::make_unique<std::int16_t[]>(std::max<std::size_t>(capacity, 1))), capacity_(capacity) {}

std::size_t CaptureRing::push(std::span<const std::int16_t> samples) {
  const std::size_t written = written_.load(std::memory_order_relaxed);
  const std::size_t read = read_.load(std::memory_order_acquire);
  const std::size_t n = std::min(capacity_ - (written - read), samples.size());
  if (n == 0) return 0;
  const std::size_t at = written % capacity_;
  const std::size_t first = std::min(n, capacity_ - at);
  std::copy_n(samples.data(), first, storage_.get() + at);
  std::copy_n(samples.data() + first, n - first, storage_.get());
  // Sequentially consistent with the consumer's announcement in readable():
  // either it sees these samples or this sees its need.
  written_.store(written + n, std::memory_order_seq_cst);
  const std::size_t wanted = wanted_.load(std::memory_order_seq_cst);
  if (wanted != 0 && written + n - read >= wanted && wanted_.exchange(0) != 0) readable_.notify_one();
  return n;
}

boost::asio::awaitable<void> CaptureRing::readable(std::size_t count) {
  if (count == 0) co_return;
  wanted_.store(count, std::memory_order_seq_cst);
  const std::size_t stored = written_.load(std::memory_order_seq_cst) - read_.load(std::memory_order_relaxed);
  if (stored >= count) {
    // When the producer took the need first, its wake-up stays as a permit
    // and the next wait returns at once: the caller only looks again.
    wanted_.store(0, std::memory_order_relaxed);
    co_return;
  }
  try {
    co_await readable_.notified();
  } catch (const boost::system::system_error&) {
    wanted_.store(0, std::memory_order_relaxed);
    throw;
  }
}

std::size_t CaptureRing::take(std::span<std::int16_t> out) {
  const std::size_t read = read_.load(std::memory_order_relaxed);
  const std::size_t written = written_.load(std::memory_order_acquire);
  const std::size_t n = std::min(written - read, out.size());
  if (n == 0) return 0;
  const std::size_t at = read % capacity_;
  const std::size_t first = std::min(n, capacity_ - at);
  std::copy_n(storage_.get() + at, first, out.data());
  std::copy_n(storage_.get(), n - first, out.data() + first);
  read_.store(read + n, std::memory_order_release);
  return n;
}

std::optional<std::size_t> RingProducer::try_push(std::span<const std::int16_t> samples) {
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return std::nullopt;
  return ring_->push(samples);
}

}  // namespace tl::audio
