#pragma once
// The capture ring: 16-bit samples from the input stream's callbacks to the
// frame pump. One producer and one consumer meet only through the two atomic
// positions; the producer end sits behind a lock that callbacks only try, so
// two streams of one capture (a failed one and its replacement) never push at
// once and no callback ever waits.
//
// Threading: push from one thread at a time (RingProducer makes sure), take
// and wait from one thread at a time (the pump). Neither push nor take
// allocates or blocks; a push that completes what the consumer waits for
// wakes it, which only posts to the consumer's executor.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "platform/async/notify.hpp"

namespace tl::audio {

class CaptureRing {
 public:
  explicit CaptureRing(std::size_t capacity);
  CaptureRing(const CaptureRing&) = delete;
  CaptureRing& operator=(const CaptureRing&) = delete;

  std::size_t capacity() const { return capacity_; }
  // Stores the leading samples that fit and answers how many; the rest is
  // lost, and nothing already stored is overwritten.
  std::size_t push(std::span<const std::int16_t> samples);
  // Reads up to `out.size()` samples, oldest first; answers how many.
  std::size_t take(std::span<std::int16_t> out);
  // Completes once at least `count` samples are stored; now and then also
  // earlier, so the caller looks again. Throws operation_aborted when
  // cancelled, and a later push then wakes nobody.
  boost::asio::awaitable<void> readable(std::size_t count);

 private:
  std::unique_ptr<std::int16_t[]> storage_;
  std::size_t capacity_;
  // Samples ever written and ever read; the difference is what is stored.
  alignas(64) std::atomic<std::size_t> written_{0};
  alignas(64) std::atomic<std::size_t> read_{0};
  // What the waiting consumer needs stored; 0 while nobody waits. Written by
  // the consumer, cleared by whichever side sees the need met first.
  alignas(64) std::atomic<std::size_t> wanted_{0};
  async::Notify readable_;
};

// The producer end shared by every data callback of one capture.
class RingProducer {
 public:
  explicit RingProducer(std::shared_ptr<CaptureRing> ring) : ring_(std::move(ring)) {}

  // Pushes under the producer lock if it is free; none when another callback
  // holds it (the chunk is then dropped).
  std::optional<std::size_t> try_push(std::span<const std::int16_t> samples);

  // For tests and the supervisor's hand-over: the lock the callbacks try.
  std::mutex& lock() { return lock_; }

 private:
  std::mutex lock_;
  std::shared_ptr<CaptureRing> ring_;
};

}  // namespace tl::audio
