#pragma once
// Feeds a sine wave into an audio source in real time from its own thread,
// one frame every frame_ms, until the object ends (which joins the thread).

#include "platform/rtc/audio_source.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace tl::test {

class ToneFeeder {
 public:
  ToneFeeder(std::shared_ptr<tl::rtc::AudioSource> source, double freq, int frame_ms = 10)
      : source_(std::move(source)) {
    thread_ = std::thread([this, freq, frame_ms] {
      const std::uint32_t rate = source_->sample_rate(), ch = source_->num_channels(), n = rate * frame_ms / 1000;
      // One second of the tone, computed once: a whole number of periods for
      // whole-hertz tones, so it loops without a seam.
      std::vector<std::int16_t> table(rate);
      for (std::uint32_t i = 0; i < rate; ++i)
        table[i] = std::int16_t(std::lround(std::sin(2 * M_PI * freq * i / rate) * 12000));
      std::vector<std::int16_t> buf(std::size_t(n) * ch);
      std::size_t pos = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop_) {
        for (std::uint32_t i = 0; i < n; ++i, pos = (pos + 1) % rate)
          for (std::uint32_t c = 0; c < ch; ++c) buf[i * ch + c] = table[pos];
        (void)source_->capture_frame({buf, rate, ch, n});
        next += std::chrono::milliseconds(frame_ms);
        std::this_thread::sleep_until(next);
      }
    });
  }
  ToneFeeder(const ToneFeeder&) = delete;
  ToneFeeder& operator=(const ToneFeeder&) = delete;
  ~ToneFeeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::shared_ptr<tl::rtc::AudioSource> source_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tl::test
