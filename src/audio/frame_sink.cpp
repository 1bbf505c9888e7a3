#include "audio/frame_sink.hpp"

namespace tl::audio {
namespace {

class NativeFrameSink final : public FrameSink {
 public:
  explicit NativeFrameSink(std::shared_ptr<rtc::AudioSource> source) : source_(std::move(source)) {}
  boost::asio::awaitable<Result<>> capture_frame(const rtc::AudioFrame& frame) override {
    co_return source_->capture_frame(frame);
  }
  std::optional<Result<>> capture_frame_now(const rtc::AudioFrame& frame) override {
    return source_->capture_frame(frame);
  }

 private:
  std::shared_ptr<rtc::AudioSource> source_;
};

}  // namespace

std::shared_ptr<FrameSink> native_frame_sink(std::shared_ptr<rtc::AudioSource> source) {
  return std::make_shared<NativeFrameSink>(std::move(source));
}

}  // namespace tl::audio
