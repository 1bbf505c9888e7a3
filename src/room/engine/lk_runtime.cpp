#include "room/engine/lk_runtime.hpp"

#include <mutex>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/rtc/gstreamer.hpp"
#include "platform/rtc/log_sink.hpp"

namespace tl::engine {

namespace {

// Edge: process-wide, as the GStreamer layer under it is; any room's thread
// takes or drops the runtime.
struct RuntimeSlot {
  std::mutex mutex;
  std::weak_ptr<LkRuntime> runtime;
  bool zero_playout_delay = false;  // nothing in the agent changes it
};
RuntimeSlot& runtime_slot() {
  static RuntimeSlot slot;
  return slot;
}

Result<> install_webrtc_log_sink() {
  rtc::install_log_sink([](std::string_view message, rtc::LogSeverity) {
    // Every severity is logged at debug: WebRTC's own view of an error is a
    // diagnostic here, not a failure of the agent.
    log::write(log::Level::debug, log::target::libwebrtc, strip_one_line_break(message));
  });
  // GStreamer formats messages only when the target would show them.
  rtc::set_log_verbose(log::enabled(log::Level::debug, log::target::libwebrtc));
  return {};
}

// GStreamer's threads may log up to the process's last moment, so the sink,
// once installed, is never taken away.
const LibraryDriver& webrtc_log_sink_library() {
  static const auto* driver = new LibraryDriver{
      Library::webrtc_log_sink, "the WebRTC log sink", &install_webrtc_log_sink, {}, {&rtc::gstreamer_library()}};
  return *driver;
}

}  // namespace

std::string_view strip_one_line_break(std::string_view message) {
  if (message.ends_with("\r\n")) return message.substr(0, message.size() - 2);
  if (message.ends_with("\n")) return message.substr(0, message.size() - 1);
  return message;
}

std::string field_trials(bool zero_playout_delay) {
  std::string trials;
  if (zero_playout_delay) trials += "WebRTC-ForcePlayoutDelay/min_ms:0,max_ms:0/";
  trials += "WebRTC-IceHandshakeDtls/Enabled/";
  return trials;
}

std::shared_ptr<LkRuntime> LkRuntime::instance() {
  auto& slot = runtime_slot();
  std::lock_guard lock(slot.mutex);
  if (auto live = slot.runtime.lock()) return live;
  log::debug(log::target::lk_runtime, "LkRuntime::new()");
  bool zero = slot.zero_playout_delay;
  // Without GStreamer there is no sink to install; the factory says why.
  auto log_sink = ProcessLibraries::process().acquire(webrtc_log_sink_library());
  rtc::FactoryOptions options;
  options.field_trials = field_trials(zero);
  auto runtime = std::make_shared<LkRuntime>(rtc::PeerConnectionFactory::create(options), zero);
  if (log_sink) runtime->log_sink_ = std::move(*log_sink);
  slot.runtime = runtime;
  return runtime;
}

LkRuntime::LkRuntime(Result<std::shared_ptr<rtc::PeerConnectionFactory>> factory, bool zero_playout_delay)
    : factory_(std::move(factory)), zero_playout_delay_(zero_playout_delay) {}

LkRuntime::~LkRuntime() { log::debug(log::target::lk_runtime, "LkRuntime::drop()"); }

Result<std::shared_ptr<rtc::PeerConnectionFactory>> LkRuntime::pc_factory() const { return factory_; }

}  // namespace tl::engine
