#pragma once
// The capture ring: 16-bit samples from the input stream's callbacks to the
// frame pump. One producer and one consumer meet only through the two atomic
// positions; the producer end sits behind a lock that callbacks only try, so
// two streams of one capture (a failed one and its replacement) never push at
// once and no callback ever waits.
//
// Threading: push from one thread at a time (RingProducer makes sure), take
// from one thread at a time (the pump). Neither allocates or blocks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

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

 private:
  std::unique_ptr<std::int16_t[]> storage_;
  std::size_t capacity_;
  // Samples ever written and ever read; the difference is what is stored.
  alignas(64) std::atomic<std::size_t> written_{0};
  alignas(64) std::atomic<std::size_t> read_{0};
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
